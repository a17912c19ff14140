// SPDX-License-Identifier: MIT
// The binary property-list form, read only: parseBinary, and parse, which
// takes either form. Nothing here writes it; files are written as XML.
//
// Layout: "bplist00", the objects, a table of their offsets, and a trailer
// of 32 bytes at the very end that sizes the table and names the top
// object. Every container refers to its children by index into the table,
// so one object may be referred to many times, and a reference may lead
// back up: containers are built once each and shared, a container met again
// while it is being built is a cycle, and the value's expanded size (every
// reference counted) is capped so that sharing cannot blow it up.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/prefs/plist.h"

namespace vfhost::plist {
namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;
// Seconds from 1970-01-01 to 2001-01-01, the binary form's epoch.
constexpr std::int64_t kEpochOffset = 978307200;
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z, in seconds since 1970:
// exact in a double.
constexpr double kFirstSecond = -62135596800.0;
constexpr double kLastSecond = 253402300799.0;

// The expanded weight of a value: each array, dictionary, entry and scalar
// counts one, plus the bytes of its text (keys included) or data. Every
// element of the XML form is longer than its weight, so a value over the cap
// could not be written back within kMaxFileSize anyway.
constexpr std::uint64_t kMaxWeight = kMaxFileSize;

std::uint64_t bigEndian(const unsigned char* bytes, std::size_t size) {
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < size; ++i) number = number << 8 | bytes[i];
  return number;
}

void appendUtf8(char32_t point, std::string& out) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | point >> 6);
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | point >> 12);
    out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | point >> 18);
    out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

class Reader {
 public:
  Reader(std::string_view document, DuplicateKeys duplicates, bool& sawDuplicate)
      : bytes_(reinterpret_cast<const unsigned char*>(document.data())),
        size_(document.size()),
        duplicates_(duplicates),
        sawDuplicate_(sawDuplicate) {}

  Value read() {
    if (!readTrailer()) return Value();
    return build(topObject_);
  }

 private:
  // A container under construction; its children are read from the
  // reference list one at a time.
  struct Frame {
    std::uint64_t offset = 0;  // the container's own offset, its key in built_
    bool isDictionary = false;
    std::uint64_t count = 0;
    std::uint64_t refsAt = 0;  // where its reference list starts
    std::uint64_t next = 0;
    std::uint64_t weight = 1;
    int height = 1;  // containers on the longest way down, itself included
    std::string key;
    Value::Array items;
    Value::Dictionary entries;
  };
  struct Built {
    bool done = false;  // false while its frame is open: meeting it again is a cycle
    Value value;
    std::uint64_t weight = 0;
    int height = 0;
  };
  // An object's marker, decoded: its kind nibble and where its payload
  // starts and how many units it holds (bytes, code units or references).
  struct Object {
    unsigned kind, info;
    std::uint64_t payloadAt, count;
  };

  bool readTrailer() {
    if (size_ < kMagic.size() + 1 + 1 + kTrailerSize || size_ > kMaxFileSize) return false;
    if (std::memcmp(bytes_, kMagic.data(), kMagic.size()) != 0) return false;
    const unsigned char* trailer = bytes_ + size_ - kTrailerSize;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    const std::uint64_t objects = bigEndian(trailer + 8, 8);
    topObject_ = bigEndian(trailer + 16, 8);
    tableAt_ = bigEndian(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    // The objects lie between the header and the table, the table between
    // them and the trailer.
    const std::uint64_t tableEnd = size_ - kTrailerSize;
    if (tableAt_ <= kMagic.size() || tableAt_ > tableEnd) return false;
    if (objects == 0 || objects > (tableEnd - tableAt_) / offsetSize_) return false;
    if (topObject_ >= objects) return false;
    objectCount_ = objects;
    return true;
  }

  // The offset of object `index`, or nullopt when it lies outside the objects.
  std::optional<std::uint64_t> offsetOf(std::uint64_t index) const {
    if (index >= objectCount_) return std::nullopt;
    const std::uint64_t offset = bigEndian(bytes_ + tableAt_ + index * offsetSize_, offsetSize_);
    if (offset < kMagic.size() || offset >= tableAt_) return std::nullopt;
    return offset;
  }

  // The bytes [at, at + length) all lie among the objects.
  bool fits(std::uint64_t at, std::uint64_t length) const {
    return at <= tableAt_ && length <= tableAt_ - at;
  }

  std::optional<Object> objectAt(std::uint64_t offset) const {
    const unsigned marker = bytes_[offset];
    Object object{marker >> 4, marker & 0xFu, offset + 1, marker & 0xFu};
    const bool counted = object.kind == 0x4 || object.kind == 0x5 || object.kind == 0x6 ||
                         object.kind == 0xA || object.kind == 0xD;
    if (counted && object.info == 0xF) {
      // The count follows as an integer object of 1, 2, 4 or 8 bytes.
      if (!fits(object.payloadAt, 1)) return std::nullopt;
      const unsigned lengthMarker = bytes_[object.payloadAt];
      if (lengthMarker >> 4 != 0x1 || (lengthMarker & 0xF) > 3) return std::nullopt;
      const std::size_t width = std::size_t{1} << (lengthMarker & 0xF);
      if (!fits(object.payloadAt + 1, width)) return std::nullopt;
      object.count = bigEndian(bytes_ + object.payloadAt + 1, width);
      object.payloadAt += 1 + width;
    }
    return object;
  }

  // A reference list's i-th entry, as an object index.
  std::uint64_t refAt(const Frame& frame, std::uint64_t i) const {
    return bigEndian(bytes_ + frame.refsAt + i * refSize_, refSize_);
  }

  // A scalar object (anything but an array or dictionary): null when it is
  // malformed or of a kind the value model does not hold.
  Value scalar(const Object& object, std::uint64_t& weight) const {
    const unsigned char* payload = bytes_ + object.payloadAt;
    weight = 1;
    switch (object.kind) {
      case 0x0:
        // 8 false, 9 true; null (0) and fill (15) have no place in a value.
        if (object.info == 0x8 || object.info == 0x9) return Value::boolean(object.info == 0x9);
        return Value();
      case 0x1: {
        if (object.info > 4) return Value();
        const std::size_t width = std::size_t{1} << object.info;
        if (!fits(object.payloadAt, width)) return Value();
        if (width < 8) return Value::integer(static_cast<std::int64_t>(bigEndian(payload, width)));
        if (width == 8) return Value::integer(static_cast<std::int64_t>(bigEndian(payload, 8)));
        // Sixteen bytes, two's complement: kept when within -2^63 .. 2^64-1.
        const std::uint64_t high = bigEndian(payload, 8), low = bigEndian(payload + 8, 8);
        if (high == 0) return Value::unsignedInteger(low);
        if (high == ~std::uint64_t{0} && (low >> 63) != 0)
          return Value::integer(static_cast<std::int64_t>(low));
        return Value();
      }
      case 0x2: {
        if (object.info == 2 && fits(object.payloadAt, 4)) {
          const auto bits = static_cast<std::uint32_t>(bigEndian(payload, 4));
          float number;
          std::memcpy(&number, &bits, sizeof number);
          return Value::real(number);
        }
        if (object.info == 3 && fits(object.payloadAt, 8)) {
          const std::uint64_t bits = bigEndian(payload, 8);
          double number;
          std::memcpy(&number, &bits, sizeof number);
          return Value::real(number);
        }
        return Value();
      }
      case 0x3: {
        if (object.info != 3 || !fits(object.payloadAt, 8)) return Value();
        const std::uint64_t bits = bigEndian(payload, 8);
        double seconds;
        std::memcpy(&seconds, &bits, sizeof seconds);
        // Whole seconds, as the XML form keeps them: a fraction is dropped
        // towards the past, so a date never moves past the moment it names.
        // Only the years the XML form carries, 1 to 9999, so that whatever
        // is read can be written back.
        const double whole = std::floor(seconds) + static_cast<double>(kEpochOffset);
        if (!(whole >= kFirstSecond && whole <= kLastSecond)) return Value();
        return Value::date(Date{static_cast<std::int64_t>(whole)});
      }
      case 0x4: {
        if (!fits(object.payloadAt, object.count)) return Value();
        weight += object.count;
        return Value::data(Value::Data(payload, payload + object.count));
      }
      case 0x5: {
        if (!fits(object.payloadAt, object.count)) return Value();
        for (std::uint64_t i = 0; i < object.count; ++i)
          if (payload[i] >= 0x80) return Value();
        weight += object.count;
        return Value::string(
            std::string(reinterpret_cast<const char*>(payload), static_cast<std::size_t>(object.count)));
      }
      case 0x6: {
        if (object.count > tableAt_ / 2 || !fits(object.payloadAt, object.count * 2)) return Value();
        std::string text;
        text.reserve(static_cast<std::size_t>(object.count));
        for (std::uint64_t i = 0; i < object.count; ++i) {
          char32_t unit = static_cast<char32_t>(bigEndian(payload + 2 * i, 2));
          if (unit >= 0xDC00 && unit <= 0xDFFF) return Value();  // a trail without its lead
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == object.count) return Value();
            const auto trail = static_cast<char32_t>(bigEndian(payload + 2 * (i + 1), 2));
            if (trail < 0xDC00 || trail > 0xDFFF) return Value();
            unit = 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
            ++i;
          }
          appendUtf8(unit, text);
        }
        weight += text.size();
        return Value::string(std::move(text));
      }
      default:
        // UID (8), sets (11, 12) and the unassigned kinds.
        return Value();
    }
  }

  // Opens the frame of a container object; false when its reference list
  // does not fit or it would nest past kMaxDepth.
  bool openFrame(std::uint64_t offset, const Object& object, std::vector<Frame>& stack) {
    const std::uint64_t lists = object.kind == 0xD ? 2 : 1;
    // Checked before anything is sized by the count.
    if (object.count > tableAt_ / lists / refSize_ ||
        !fits(object.payloadAt, object.count * lists * refSize_))
      return false;
    if (stack.size() + 1 > static_cast<std::size_t>(kMaxDepth)) return false;
    Frame& frame = stack.emplace_back();
    frame.offset = offset;
    frame.isDictionary = object.kind == 0xD;
    frame.count = object.count;
    frame.refsAt = object.payloadAt;
    built_[offset] = Built{};
    return true;
  }

  // Adds a finished child to the open frame; false past the limits.
  bool deliver(Frame& frame, Value value, std::uint64_t weight, int height,
               std::size_t depth) {
    // depth: the containers open above the child, this frame included.
    if (depth + static_cast<std::size_t>(height) > static_cast<std::size_t>(kMaxDepth)) return false;
    frame.weight += weight;
    if (frame.weight > kMaxWeight) return false;
    frame.height = std::max(frame.height, height + 1);
    if (frame.isDictionary)
      frame.entries.insert_or_assign(std::move(frame.key), std::move(value));
    else
      frame.items.push_back(std::move(value));
    ++frame.next;
    return true;
  }

  Value build(std::uint64_t top) {
    std::vector<Frame> stack;
    const std::optional<std::uint64_t> topOffset = offsetOf(top);
    if (!topOffset) return Value();
    const std::optional<Object> topObject = objectAt(*topOffset);
    if (!topObject) return Value();
    if (topObject->kind != 0xA && topObject->kind != 0xD) {
      std::uint64_t weight = 0;
      Value value = scalar(*topObject, weight);
      return weight > kMaxWeight ? Value() : value;
    }
    if (!openFrame(*topOffset, *topObject, stack)) return Value();

    while (true) {
      Frame& frame = stack.back();
      if (frame.next == frame.count) {
        Built& done = built_[frame.offset];
        done.done = true;
        done.value = frame.isDictionary ? Value::dictionary(std::move(frame.entries))
                                        : Value::array(std::move(frame.items));
        done.weight = frame.weight;
        done.height = frame.height;
        stack.pop_back();
        if (stack.empty()) return done.value;
        if (!deliver(stack.back(), done.value, done.weight, done.height, stack.size()))
          return Value();
        continue;
      }
      if (frame.isDictionary) {
        // A key is a string, never shared in a way that matters: read anew.
        const std::optional<std::uint64_t> keyOffset = offsetOf(refAt(frame, frame.next));
        if (!keyOffset) return Value();
        const std::optional<Object> keyObject = objectAt(*keyOffset);
        if (!keyObject || (keyObject->kind != 0x5 && keyObject->kind != 0x6)) return Value();
        std::uint64_t keyWeight = 0;
        Value key = scalar(*keyObject, keyWeight);
        if (key.isNull()) return Value();
        frame.weight += keyWeight;
        if (frame.weight > kMaxWeight) return Value();
        frame.key = *key.asString();
        if (frame.entries.count(frame.key)) {
          if (duplicates_ == DuplicateKeys::Reject) return Value();
          sawDuplicate_ = true;
        }
      }
      const std::uint64_t childRef = refAt(frame, frame.isDictionary ? frame.count + frame.next : frame.next);
      const std::optional<std::uint64_t> childOffset = offsetOf(childRef);
      if (!childOffset) return Value();
      if (auto found = built_.find(*childOffset); found != built_.end()) {
        if (!found->second.done) return Value();  // a container that holds itself
        const Built& shared = found->second;
        if (!deliver(frame, shared.value, shared.weight, shared.height, stack.size()))
          return Value();
        continue;
      }
      const std::optional<Object> child = objectAt(*childOffset);
      if (!child) return Value();
      if (child->kind == 0xA || child->kind == 0xD) {
        if (!openFrame(*childOffset, *child, stack)) return Value();
        continue;
      }
      std::uint64_t weight = 0;
      Value value = scalar(*child, weight);
      if (value.isNull() || !deliver(frame, std::move(value), weight, 0, stack.size()))
        return Value();
    }
  }

  const unsigned char* bytes_;
  std::size_t size_;
  DuplicateKeys duplicates_;
  bool& sawDuplicate_;
  unsigned offsetSize_ = 0, refSize_ = 0;
  std::uint64_t objectCount_ = 0, topObject_ = 0, tableAt_ = 0;
  // Containers by offset: one object is built once however often it is referred to.
  std::unordered_map<std::uint64_t, Built> built_;
};

}  // namespace

ParseResult parseBinary(std::string_view document, DuplicateKeys duplicates) {
  ParseResult result;
  try {
    Reader reader(document, duplicates, result.duplicateKeys);
    result.value = reader.read();
  } catch (const std::bad_alloc&) {
    result = ParseResult{};
    result.outOfMemory = true;
  }
  if (result.value.isNull()) result.duplicateKeys = false;
  return result;
}

ParseResult parse(std::string_view document, DuplicateKeys duplicates) {
  // Any "bplist" header is the binary form's; only its version 00 is read.
  if (document.starts_with("bplist")) return parseBinary(document, duplicates);
  return parseXML(document, duplicates);
}

}  // namespace vfhost::plist
