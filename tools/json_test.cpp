// SPDX-License-Identifier: MIT
#include "tools/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "host/base/test_dir.h"

namespace {

using vfhost::plist::Value;
using vfhost::testing::TestDir;
using vfhost::testing::writeFile;

// Python reads the document as strict UTF-8 and strict JSON (no raw control
// character in a string), then prints each key and its text value as hex of
// the bytes that surrogateescape gives back, one "key value" line per entry
// in the document's order.
constexpr const char* kReadBack =
    "import json,sys\n"
    "d = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'))\n"
    "for k, v in d.items():\n"
    "    b = lambda s: s.encode('utf-8', 'surrogateescape').hex()\n"
    "    print(b(k), b(v) if isinstance(v, str) else json.dumps(v))\n";

// The lines Python printed, or "" when it refused the document.
std::string readBack(const std::string& document) {
  // The folder must outlive the Python process, which reads both files from it.
  TestDir dir;
  if (!writeFile(dir / "script.py", kReadBack) || !writeFile(dir / "doc.json", document)) return {};
  // The quotes keep a path with spaces in one piece for the shell that popen starts.
  const std::string command = "python3 '" + (dir / "script.py") + "' '" + (dir / "doc.json") + "'";
  FILE* python = ::popen(command.c_str(), "r");
  if (!python) return {};
  std::string out;
  char buffer[4096];
  // Read to the end before pclose, so that Python never blocks or fails on a full or closed pipe.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, python)) > 0;) out.append(buffer, n);
  // Python exits with a nonzero status when decoding or parsing raises an exception, and lines
  // already printed are then dropped.
  return ::pclose(python) == 0 ? out : std::string();
}

// Two lowercase digits per byte, the form that Python's bytes.hex() prints, so both sides compare
// as text.
std::string hex(const std::string& bytes) {
  std::string out;
  char digits[3];
  for (unsigned char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    out += digits;
  }
  return out;
}

struct TextCase {
  const char* name;
  // A std::string, so that a row can hold a NUL byte; the c0Controls row gives its length for that
  // reason.
  std::string text;
};

// Every text here must come back byte for byte, as a key and as a value.
const std::vector<TextCase> kTexts = {
    {"plain", "caches"},
    {"utf8", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"quoteAndBackslash", "a\"b\\c"},
    {"c0Controls", std::string("\x01\x02\x08\x0B\x0C\x1B\x1F", 7) + std::string(1, '\0')},
    {"tabLineFeedReturn", "a\tb\nc\rd"},
    {"del", "a\x7F" "b"},
    {"strayContinuation", "a\x80" "b"},
    {"latin1", "caf\xE9"},
    {"cutSequence", "\xE2\x82"},
    {"overlong", "\xC0\xAF"},
    {"surrogate", "\xED\xA0\x80"},
    {"aboveUnicode", "\xF4\x90\x80\x80"},
    {"invalidThenValid", "\xFF\xC3\xA4"},
};

TEST(JsonDocument, EveryTextComesBackAsTheSameBytes) {
  Value::Dictionary entries;
  std::string expected;
  // The value adds "|" and the row's name to the key's text, so a key printed in place of its
  // value would be noticed. It also puts an ASCII character right after the broken sequences.
  for (const TextCase& row : kTexts) entries.emplace(row.text, Value::string(row.text + "|" + row.name));
  // Built from the dictionary itself, so it follows the document's order, and before the move
  // below takes the entries away.
  for (const auto& [key, value] : entries) expected += hex(key) + " " + hex(*value.asString()) + "\n";
  const std::string document = ambrel::json::document(Value::dictionary(std::move(entries)));
  // expected is never empty, so a document that Python refuses fails here as well.
  EXPECT_EQ(readBack(document), expected) << document;
}

TEST(JsonDocument, ControlCharactersAndDelNeverAppearRaw) {
  for (const TextCase& row : kTexts) {
    const std::string document = ambrel::json::document(Value::string(row.text));
    // Stops before the last character, the document's own final line feed, which is the one raw
    // control character allowed.
    for (std::size_t i = 0; i + 1 < document.size(); ++i) {
      const auto c = static_cast<unsigned char>(document[i]);
      EXPECT_TRUE(c >= 0x20 && c != 0x7F) << row.name << ": raw byte " << int(c) << " in " << document;
    }
  }
  // Pins the exact escapes: DEL as its code point, a stray byte as its surrogate form.
  EXPECT_EQ(ambrel::json::document(Value::string("\x7F")), "\"\\u007f\"\n");
  EXPECT_EQ(ambrel::json::document(Value::string("\xFF")), "\"\\udcff\"\n");
}

TEST(JsonDocument, DataAsEachCommandWritesItAndRealsInTheirShortestForm) {
  // The four bytes show leading zeros kept in hex, and "/" and two padding signs in base64.
  const Value data = Value::data({0x00, 0x01, 0x02, 0xFF});
  EXPECT_EQ(ambrel::json::document(data), "\"000102ff\"\n");
  EXPECT_EQ(ambrel::json::document(data, ambrel::json::DataForm::Base64), "\"AAEC/w==\"\n");
  EXPECT_EQ(ambrel::json::document(Value::data({}), ambrel::json::DataForm::Base64), "\"\"\n");
  const std::string reals = ambrel::json::document(Value::dictionary({
      {"a", Value::real(0.1)}, {"b", Value::real(-2.5e-300)}, {"c", Value::real(std::numeric_limits<double>::infinity())}}));
  // Also fixes the layout: two spaces per level, a space after the colon and a line feed at the
  // end.
  EXPECT_EQ(reals, "{\n  \"a\": 0.1,\n  \"b\": -2.5e-300,\n  \"c\": null\n}\n");
  // json.dumps prints a float in its own shortest form, so equal text shows that the numbers came
  // through unchanged.
  EXPECT_EQ(readBack(reals), hex("a") + " 0.1\n" + hex("b") + " -2.5e-300\n" + hex("c") + " null\n");
}

// Integers over the whole range, exactly: a JSON reader that keeps big
// numbers (Python's) gets each one back, not a double near it.
TEST(JsonDocument, IntegersOverTheWholeRange) {
  const std::string numbers = ambrel::json::document(Value::dictionary({
      {"a", Value::integer(std::numeric_limits<std::int64_t>::min())},
      {"b", Value::unsignedInteger(std::uint64_t{1} << 63)},
      {"c", Value::unsignedInteger(std::numeric_limits<std::uint64_t>::max())}}));
  EXPECT_EQ(numbers,
            "{\n  \"a\": -9223372036854775808,\n  \"b\": 9223372036854775808,\n"
            "  \"c\": 18446744073709551615\n}\n");
}

// Every year in ISO 8601: four digits up to 9999, the expanded form past it.
TEST(JsonDocument, DatesOfAnyYear) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-62135596800, "0001-01-01T00:00:00Z"}, {-30610224001, "0999-12-31T23:59:59Z"},
      {-30610224000, "1000-01-01T00:00:00Z"}, {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "+10000-01-01T00:00:00Z"}, {-62198755200, "-0001-01-01T00:00:00Z"},
  };
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(ambrel::json::document(Value::date({seconds})), "\"" + std::string(text) + "\"\n");
}

}  // namespace
