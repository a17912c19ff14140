// SPDX-License-Identifier: MIT
#pragma once

// The structured system log: one entry of the systemd journal per call,
// through its native protocol, beside the legacy lines of
// host/syslog_line.h. Failure rule: nothing throws; an entry the journal
// did not take gives false, and nothing is retried. Where no journal runs
// at all the entry is dropped and the answer is true: logging without a
// journal is no failure of the caller.

#include <span>
#include <string_view>

#include "host/export.h"

namespace vfhost {

// Sends one entry made of fields, each the bytes "NAME=value". The value may
// hold any bytes, newlines and zeros included (they go in the protocol's
// length-prefixed form), so nothing of it is ever read as a format. Field
// names are the caller's to check (1 to 64 of A-Z, 0-9 and "_", no leading
// digit; journald drops other names in silence). An entry without
// SYSLOG_IDENTIFIER gets the program's short name. False for no fields, a
// field without "=", or a journal that refuses the entry or is gone while
// its socket stays (ECONNREFUSED). Any thread.
[[nodiscard]] VF_EXPORT bool sendJournalEntry(std::span<const std::string_view> fields) noexcept;

}  // namespace vfhost
