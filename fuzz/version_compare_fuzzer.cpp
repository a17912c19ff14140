// SPDX-License-Identifier: MIT
// The numeric version comparison: compareNumericText on any texts, the
// split into components, and the record's system-version order built on
// them. The input gives three texts. Properties, for any texts a, b, c:
//
// - a result is -1, 0 or 1; every text equals itself; swapping the two sides
//   swaps the sign (antisymmetry);
// - the order is transitive, and texts that compare equal compare alike
//   with every third text;
// - a shared prefix ending in a non-digit does not change the order, and a
//   leading zero put before a run of digits changes nothing;
// - the components joined with "." give the version back, one more than
//   there are dots;
// - the system-version order has the same properties, with null below every
//   text, and components after the third never count.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "host/base/numeric_compare.h"
#include "state/per_user_state.h"

namespace {

using Version = VFPerUserState::String;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int compare(std::string_view a, std::string_view b) {
  const int order = vfhost::compareNumericText(a, b);
  VF_FUZZ_CHECK(order >= -1 && order <= 1, "compareNumericText gave %d", order);
  return order;
}

void checkText(const std::string& a, const std::string& b, const std::string& c) {
  VF_FUZZ_CHECK(compare(a, a) == 0, "a text is not equal to itself");
  const int ab = compare(a, b), bc = compare(b, c), ac = compare(a, c);
  VF_FUZZ_CHECK(compare(b, a) == -ab, "swapping the sides does not swap the order");
  if (ab <= 0 && bc <= 0) {
    VF_FUZZ_CHECK(ac <= 0 && (ac < 0 || (ab == 0 && bc == 0)), "the order is not transitive");
  }
  if (ab == 0) VF_FUZZ_CHECK(ac == bc, "equal texts compare differently with a third");

  // The prefix is a itself when it ends in a non-digit, else none.
  if (!a.empty() && !isDigit(a.back())) {
    VF_FUZZ_CHECK(compare(a + b, a + c) == bc, "a shared prefix changes the order");
  }
  // A zero before the first run of digits in b.
  std::size_t run = 0;
  while (run < b.size() && !isDigit(b[run])) ++run;
  if (run < b.size()) {
    const std::string padded = b.substr(0, run) + "0" + b.substr(run);
    VF_FUZZ_CHECK(compare(padded, b) == 0 && compare(a, padded) == ab,
                  "a leading zero changes the order");
  }
}

void checkComponents(const std::string& version) {
  const std::vector<std::string_view> components = vfhost::versionComponents(version);
  std::string joined;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) joined += '.';
    joined += components[i];
  }
  VF_FUZZ_CHECK(joined == version, "the components do not join back into the version");
  std::size_t dots = 0;
  for (char ch : version) dots += ch == '.';
  VF_FUZZ_CHECK(components.size() == dots + 1, "%zu components for %zu dots", components.size(),
                dots);
}

std::int64_t systemOrder(const Version& a, const Version& b) {
  static const VFPerUserState record;
  const std::int64_t order = record._compareSystemVersion(a, b);
  VF_FUZZ_CHECK(order >= -1 && order <= 1, "_compareSystemVersion gave %lld",
                static_cast<long long>(order));
  return order;
}

void checkSystem(const Version& a, const Version& b, const Version& c) {
  VF_FUZZ_CHECK(systemOrder(a, a) == 0, "a version is not equal to itself");
  const std::int64_t ab = systemOrder(a, b), bc = systemOrder(b, c), ac = systemOrder(a, c);
  VF_FUZZ_CHECK(systemOrder(b, a) == -ab, "swapping the versions does not swap the order");
  if (ab <= 0 && bc <= 0) {
    VF_FUZZ_CHECK(ac <= 0 && (ac < 0 || (ab == 0 && bc == 0)),
                  "the version order is not transitive");
  }
  if (ab == 0) VF_FUZZ_CHECK(ac == bc, "equal versions compare differently with a third");
  if (a) {
    VF_FUZZ_CHECK(systemOrder(std::nullopt, a) == -1, "null is not below a version");
    const std::size_t parts = vfhost::versionComponents(*a).size();
    if (parts >= 3) {
      VF_FUZZ_CHECK(systemOrder(*a + ".1", *a + ".2") == 0, "a fourth component counts");
    } else {
      VF_FUZZ_CHECK(systemOrder(*a, *a + ".0") == -1, "a missing component is not the smaller");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string a = input.ConsumeRandomLengthString(64);
  const std::string b = input.ConsumeRandomLengthString(64);
  const std::string c = input.ConsumeRandomLengthString(64);
  const std::uint8_t nulls = input.ConsumeIntegral<std::uint8_t>();
  checkText(a, b, c);
  for (const std::string* version : {&a, &b, &c}) checkComponents(*version);
  auto maybe = [&](const std::string& text, int bit) -> Version {
    return (nulls >> bit) & 1 ? std::nullopt : Version(text);
  };
  checkSystem(maybe(a, 0), maybe(b, 1), maybe(c, 2));
  return 0;
}
