// SPDX-License-Identifier: MIT
#pragma once

// What the probe logs, in this order, and how it logs it.
namespace vfsupport::probe {

inline constexpr char kType0[] = "type 0: 100% %s %n %{public}s";
inline constexpr char kType1[] = "type 1: two\nlines";
inline constexpr char kType2[] = "type 2: structured only";
inline constexpr char kFormat[] = "formatted %d%%";  // with 5
inline constexpr char kFormatted[] = "formatted 5%";
inline constexpr char kFields[] = "with fields of its own";  // with the fields below
inline constexpr char kFieldName[] = "VF_PROBE_COUNT";
inline constexpr char kFieldValue[] = "two\nlines";

// Exit codes of "probe warranty ROOT".
inline constexpr int kWarrantyYes = 10;
inline constexpr int kWarrantyNo = 20;

}  // namespace vfsupport::probe
