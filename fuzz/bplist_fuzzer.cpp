// SPDX-License-Identifier: MIT
// The binary property-list form. The input is a document; the reader gives
// null or a value, never a crash, a leak or a wait that grows with the
// sharing of objects. A value it gives keeps the reader's limits, checked
// here on the value itself: every text (keys too) strict UTF-8, dates in the
// years 1 to 9999, at most kMaxDepth nested containers, an expanded weight
// of at most kMaxFileSize. The XML writer writes it exactly when all its
// text is text XML can carry, and that reads back equal. parse() picks the
// binary reader for it; the strict reading gives the same value as the one
// that keeps the last of a repeated key, or null when there was one.

#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "host/prefs/plist.h"

namespace {

using vfhost::plist::Kind;
using vfhost::plist::Value;

constexpr std::int64_t kFirstSecond = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z

// Walks the expanded value (each shared object as often as it is reached):
// its weight is capped, so the walk is too.
void checkLimits(const Value& top, bool& carries) {
  struct Step {
    const Value* value;
    int depth;  // containers around it
  };
  std::vector<Step> pending{{&top, 0}};
  std::uint64_t weight = 0;
  while (!pending.empty()) {
    const Step step = pending.back();
    pending.pop_back();
    const Value& value = *step.value;
    ++weight;
    switch (value.kind()) {
      case Kind::Null: vffuzz::fail("a null inside a value read");
      case Kind::String:
        VF_FUZZ_CHECK(vffuzz::isStrictUtf8(*value.asString()), "text read is no UTF-8");
        carries = carries && vffuzz::xmlCarries(*value.asString());
        weight += value.asString()->size();
        break;
      case Kind::Date: {
        const std::int64_t seconds = value.asDate()->unixSeconds;
        VF_FUZZ_CHECK(seconds >= kFirstSecond && seconds <= kLastSecond,
                      "a date read outside the years 1 to 9999: %lld", static_cast<long long>(seconds));
        break;
      }
      case Kind::Data: weight += value.asData()->size(); break;
      case Kind::Array:
        VF_FUZZ_CHECK(step.depth + 1 <= vfhost::plist::kMaxDepth, "nesting read past kMaxDepth");
        for (const Value& item : *value.asArray()) pending.push_back({&item, step.depth + 1});
        break;
      case Kind::Dictionary:
        VF_FUZZ_CHECK(step.depth + 1 <= vfhost::plist::kMaxDepth, "nesting read past kMaxDepth");
        for (const auto& [key, item] : *value.asDictionary()) {
          VF_FUZZ_CHECK(vffuzz::isStrictUtf8(key), "a key read is no UTF-8");
          carries = carries && vffuzz::xmlCarries(key);
          weight += 1 + key.size();
          pending.push_back({&item, step.depth + 1});
        }
        break;
      default: break;
    }
  }
  VF_FUZZ_CHECK(weight <= vfhost::plist::kMaxFileSize, "a value read weighs %llu",
                static_cast<unsigned long long>(weight));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  using vfhost::plist::DuplicateKeys;
  const auto lenient = vfhost::plist::parseBinary(document, DuplicateKeys::KeepLast);
  const auto strict = vfhost::plist::parseBinary(document, DuplicateKeys::Reject);
  VF_FUZZ_CHECK(!lenient.outOfMemory && !strict.outOfMemory, "out of memory on a small input");
  if (lenient.duplicateKeys)
    VF_FUZZ_CHECK(strict.value.isNull(), "a repeated key read strictly");
  else
    VF_FUZZ_CHECK(strict.value == lenient.value, "the strict reading differs without a repeat");
  if (document.starts_with("bplist"))
    VF_FUZZ_CHECK(vfhost::plist::parse(document, DuplicateKeys::KeepLast).value == lenient.value,
                  "parse() reads a binary document differently");
  if (lenient.value.isNull()) return 0;

  bool carries = true;
  checkLimits(lenient.value, carries);
  const std::optional<std::string> written = vfhost::plist::toXML(lenient.value);
  VF_FUZZ_CHECK(written.has_value() == carries, "the XML writer %s a value read",
                carries ? "refuses" : "writes");
  if (written)
    VF_FUZZ_CHECK(vfhost::plist::fromXML(*written) == lenient.value,
                  "a value read does not come back from its XML form:\n%s", written->c_str());
  return 0;
}
