// SPDX-License-Identifier: MIT
#include "host/journal.h"

// sd-journal's own CODE_FILE/CODE_LINE/CODE_FUNC would name this file; an
// entry carries its caller's, when it has any, among its fields.
#define SD_JOURNAL_SUPPRESS_LOCATION 1

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <climits>
#include <new>
#include <vector>

namespace vfhost {

bool sendJournalEntry(std::span<const std::string_view> fields) noexcept {
  if (fields.empty() || fields.size() > static_cast<std::size_t>(INT_MAX)) return false;
  try {
    std::vector<iovec> vectors;
    vectors.reserve(fields.size());
    for (const std::string_view field : fields) {
      if (field.find('=') == std::string_view::npos) return false;
      // sd_journal_sendv only reads through these.
      vectors.push_back({const_cast<char*>(field.data()), field.size()});
    }
    return sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size())) >= 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace vfhost
