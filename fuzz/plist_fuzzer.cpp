// SPDX-License-Identifier: MIT
// The property-list XML form. The first byte picks what the rest is:
//
// even: a document. The reader gives null or a value; a value it gives, the
//   writer writes, and the written text reads back equal and writes again
//   the same text.
// odd: a description of a value, built here from the bytes. The writer
//   refuses exactly what the XML form cannot carry (null, text that is not
//   strict UTF-8 or holds a character XML 1.0 forbids, a date outside the
//   years 1 to 9999, more than kMaxDepth nested containers), worked out here
//   independently; what it writes reads back equal.
//
// The C interface's reader and writer agree with the C++ ones on every
// document. Under AddressSanitizer and LeakSanitizer: no crash, no leak, any
// bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fuzz/fuzz_check.h"
#include "host/prefs/plist.h"
#include "support/vfsupport.h"

namespace {

using vfhost::plist::Value;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z in seconds since 1970.
constexpr std::int64_t kFirstSecond = -62135596800;
constexpr std::int64_t kLastSecond = 253402300799;

// depth: the containers around the value. carries turns false when the
// value holds anything the XML form cannot carry.
Value build(FuzzedDataProvider& input, int depth, bool& carries) {
  switch (input.ConsumeIntegralInRange(0, 9)) {
    case 0: carries = false; return Value();
    case 1: {
      std::string text = input.ConsumeRandomLengthString(48);
      carries = carries && vffuzz::xmlCarries(text);
      return Value::string(std::move(text));
    }
    case 2:
      // Both halves of the range, a number up to INT64_MAX made either way:
      // what reads back must equal it however it was made.
      return input.ConsumeBool() ? Value::integer(input.ConsumeIntegral<std::int64_t>())
                                 : Value::unsignedInteger(input.ConsumeIntegral<std::uint64_t>());
    case 3: {
      // Any bit pattern: NaNs with payloads, infinities, -0, subnormals.
      std::uint64_t bits = input.ConsumeIntegral<std::uint64_t>();
      double number;
      std::memcpy(&number, &bits, sizeof number);
      return Value::real(number);
    }
    case 4: return Value::boolean(input.ConsumeBool());
    case 5: {
      std::int64_t seconds = input.ConsumeBool()
                                 ? input.ConsumeIntegralInRange(kFirstSecond, kLastSecond)
                                 : input.ConsumeIntegral<std::int64_t>();
      carries = carries && seconds >= kFirstSecond && seconds <= kLastSecond;
      return Value::date({seconds});
    }
    case 6:
      return Value::data(input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 120)));
    case 7: {
      carries = carries && depth + 1 <= vfhost::plist::kMaxDepth;
      Value::Array items;
      for (int n = input.ConsumeIntegralInRange(0, 4); n > 0 && input.remaining_bytes(); --n)
        items.push_back(build(input, depth + 1, carries));
      return Value::array(std::move(items));
    }
    case 8: {
      carries = carries && depth + 1 <= vfhost::plist::kMaxDepth;
      Value::Dictionary entries;
      // A repeated key replaces the earlier entry, and with it whatever that
      // entry could not carry.
      std::map<std::string, bool> entryCarries;
      for (int n = input.ConsumeIntegralInRange(0, 4); n > 0 && input.remaining_bytes(); --n) {
        std::string key = input.ConsumeRandomLengthString(24);
        bool carried = vffuzz::xmlCarries(key);
        Value value = build(input, depth + 1, carried);
        entryCarries[key] = carried;
        entries.insert_or_assign(std::move(key), std::move(value));
      }
      for (const auto& [key, carried] : entryCarries) carries = carries && carried;
      return Value::dictionary(std::move(entries));
    }
    default: {
      // A chain of arrays, to reach the depth bound without a long input.
      const int links = input.ConsumeIntegralInRange(1, vfhost::plist::kMaxDepth + 8);
      Value inner = build(input, depth + links, carries);
      carries = carries && depth + links <= vfhost::plist::kMaxDepth;
      for (int i = 0; i < links; ++i) inner = Value::array({inner});
      return inner;
    }
  }
}

void checkWrittenReadsBack(const Value& value, const std::string& written) {
  Value back = vfhost::plist::fromXML(written);
  VF_FUZZ_CHECK(!back.isNull(), "the reader refuses what the writer wrote:\n%s", written.c_str());
  VF_FUZZ_CHECK(back == value, "the written value reads back different:\n%s", written.c_str());
  VF_FUZZ_CHECK(vfhost::plist::toXML(back) == std::optional<std::string>(written),
                "the value read back is written differently:\n%s", written.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    const char* document = reinterpret_cast<const char*>(data) + 1;
    Value value = vfhost::plist::fromXML(std::string_view(document, size - 1));
    // The C interface reads and writes the same, and owns what it gives.
    VFPlistRef ref = VFPlistCreateFromXML(document, size - 1);
    VF_FUZZ_CHECK((ref != nullptr) == !value.isNull(), "the C reader and the reader disagree");
    if (value.isNull()) return 0;
    const std::optional<std::string> made = vfhost::plist::toXML(value);
    VF_FUZZ_CHECK(made.has_value(), "the writer refuses a value the reader gave");
    const std::string written = *made;
    char* cWritten = VFPlistCopyXML(ref);
    VF_FUZZ_CHECK(cWritten && written == cWritten, "the C writer and the writer disagree");
    std::free(cWritten);
    VFPlistRelease(ref);
    checkWrittenReadsBack(value, written);
    return 0;
  }
  FuzzedDataProvider input(data + 1, size - 1);
  bool carries = true;
  Value value = build(input, 0, carries);
  const std::optional<std::string> written = vfhost::plist::toXML(value);
  VF_FUZZ_CHECK(written.has_value() == carries, "the writer %s a value it %s carry",
                carries ? "refuses" : "writes", carries ? "can" : "cannot");
  if (carries) checkWrittenReadsBack(value, *written);
  return 0;
}
