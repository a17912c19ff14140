// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/export.h"

// Property lists: the value type, its XML form (plist_xml.cpp), the binary
// form, which is only read (plist_binary.cpp), and the dictionary files,
// read in either form and written in the XML one (plist_file.cpp).
//
// Failure rule: a value that is absent, malformed or could not be had is the
// null Value (ParseResult tells the reasons apart for a caller that acts on
// them), a text that cannot be made is nullopt, a file that cannot be written
// gives false and stays as it was. The codec and the file functions never
// throw, running out of memory included; building a Value allocates and may
// throw std::bad_alloc, as a std::string does. Every function may be called
// from any thread; a Value may be shared between threads, being immutable.
namespace vfhost::plist {

enum class Kind { Null, String, Integer, Real, Boolean, Date, Data, Array, Dictionary };

// A point in time with the resolution of the XML form: whole seconds since
// 1970-01-01T00:00:00Z.
struct Date {
  std::int64_t unixSeconds = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// An immutable property-list value. Copies share one node; the default value
// is null (absent). Equality is deep.
class VF_EXPORT Value {
 public:
  using Array = std::vector<Value>;
  using Dictionary = std::map<std::string, Value, std::less<>>;
  using Data = std::vector<std::uint8_t>;

  Value() = default;
  [[nodiscard]] static Value string(std::string text);
  [[nodiscard]] static Value integer(std::int64_t number);
  // The same Integer kind for the whole range the format allows, up to
  // 2^64-1; a number up to INT64_MAX gives the value integer() gives.
  [[nodiscard]] static Value unsignedInteger(std::uint64_t number);
  [[nodiscard]] static Value real(double number);
  [[nodiscard]] static Value boolean(bool flag);
  [[nodiscard]] static Value date(Date when);
  [[nodiscard]] static Value data(Data bytes);
  [[nodiscard]] static Value array(Array items);
  [[nodiscard]] static Value dictionary(Dictionary entries);

  [[nodiscard]] Kind kind() const;
  [[nodiscard]] bool isNull() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // Typed views: null / nullopt when the value is of another kind. Pointers
  // stay valid as long as this value (or a copy of it) lives.
  [[nodiscard]] const std::string* asString() const;
  // An integer in -2^63 .. 2^63-1; nullopt for one past INT64_MAX.
  [[nodiscard]] std::optional<std::int64_t> asInteger() const;
  // A non-negative integer, 0 .. 2^64-1; nullopt for a negative one.
  [[nodiscard]] std::optional<std::uint64_t> asUnsignedInteger() const;
  [[nodiscard]] std::optional<double> asReal() const;
  [[nodiscard]] std::optional<bool> asBoolean() const;
  [[nodiscard]] std::optional<Date> asDate() const;
  [[nodiscard]] const Data* asData() const;
  [[nodiscard]] const Array* asArray() const;
  [[nodiscard]] const Dictionary* asDictionary() const;

  // Dictionary lookup; null when this is no dictionary or has no such key.
  [[nodiscard]] Value find(std::string_view key) const;

  // A boolean gives itself, an integer or real is true when not zero;
  // nullopt for every other kind (text included) and for null.
  [[nodiscard]] std::optional<bool> boolReading() const;

  friend VF_EXPORT bool operator==(const Value& a, const Value& b);

 private:
  struct Node;
  explicit Value(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Deepest nesting of arrays and dictionaries that the reader accepts (and the
// writer produces); anything deeper is rejected as malformed.
inline constexpr int kMaxDepth = 128;

// The XML property-list form. fromXML gives null for anything malformed: bad
// XML, bad UTF-8, an entity reference, an internal DTD subset, an unknown
// element, a malformed integer, real, date or base64, a dictionary key
// without a value, a duplicate key, nesting deeper than kMaxDepth. toXML
// gives nullopt for null and for a value that the XML form cannot carry
// (text that is no valid UTF-8 or holds a control character other than tab,
// line feed and carriage return; a date outside the years 1 to 9999; nesting
// deeper than kMaxDepth).
// Neither throws: running out of memory gives nullopt / null too.
[[nodiscard]] VF_EXPORT std::optional<std::string> toXML(const Value& value);
[[nodiscard]] VF_EXPORT Value fromXML(std::string_view document);

// A date as ISO 8601 text in UTC, for every date a Value can hold: years 1
// to 9999 as four digits ("0999-01-01T00:00:00Z", the form toXML writes),
// any other year in the expanded form, signed and of at least four digits,
// year 0 being the year before 1 ("+10000-01-01T00:00:00Z",
// "+0000-12-31T23:59:59Z", "-0001-01-01T00:00:00Z"). Allocates the text as a
// std::string does (std::bad_alloc); nothing else fails.
[[nodiscard]] VF_EXPORT std::string dateText(Date when);

// Whether a dictionary may hold a key twice. Reject is the strict reading
// (fromXML, the bundle's metadata); KeepLast reads as other writers' files
// need: the later value of a repeated key replaces the earlier one, at every
// level.
enum class DuplicateKeys { Reject, KeepLast };

struct ParseResult {
  Value value;                 // null when nothing could be read
  bool duplicateKeys = false;  // a repeated key was met (and resolved)
  bool outOfMemory = false;    // null because memory ran out, not because of the text
};

// fromXML with the duplicate rule chosen and the reason for a null told
// apart: a caller must not take a file that could not be read for lack of
// memory for a corrupt one. Never throws.
[[nodiscard]] VF_EXPORT ParseResult parseXML(std::string_view document, DuplicateKeys duplicates);

// The largest property-list file that is read, and written, at all.
inline constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

// The binary form ("bplist00"), read with the limits of the XML form: at
// most kMaxFileSize bytes and kMaxDepth nested containers. Null for a
// document that is malformed (a header, trailer, offset, reference or count
// that leads outside the document; a container that holds itself; a
// dictionary key that is no string; an ASCII string with a byte over 0x7F,
// a UTF-16 string with a lone surrogate), holds a kind the value model has
// not (null, fill, UID, sets, an integer outside -2^63 .. 2^64-1, a date
// outside the years 1 to 9999, which the XML form cannot write back), or whose value, every shared object counted
// each time it is referred to, weighs over kMaxFileSize (one per element
// plus the bytes of its text or data: less than its XML form takes). A date
// keeps the whole seconds at or before its moment. Duplicate keys are
// handled as by parseXML. Never throws; outOfMemory tells a lack of memory
// apart.
[[nodiscard]] VF_EXPORT ParseResult parseBinary(std::string_view document, DuplicateKeys duplicates);

// Either form: a document that starts with "bplist" is read by
// parseBinary, any other by parseXML. Never throws.
[[nodiscard]] VF_EXPORT ParseResult parse(std::string_view document, DuplicateKeys duplicates);

// Read dictionary file: the dictionary at the top of the file, in either
// form (parse, duplicate keys rejected), or null when the file is missing,
// unreadable, no regular file, larger than 16 MiB, malformed or has no
// dictionary at its top.
[[nodiscard]] VF_EXPORT Value readDictionaryFile(const std::string& path);

// Write dictionary file, atomically (vfhost::writeFileAtomically of
// host/files/file_ops.h: a temporary file in the same folder, fsync, rename over
// the target, fsync of the folder). On failure the target is unchanged and
// no temporary file is left. Gives false on failure, when the value is no
// dictionary, and when its XML form is larger than the 16 MiB that
// readDictionaryFile reads.
[[nodiscard]] VF_EXPORT bool writeDictionaryFile(const Value& dictionary, const std::string& path,
                                                 unsigned mode = 0644);

}  // namespace vfhost::plist
