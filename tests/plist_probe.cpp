// SPDX-License-Identifier: MIT
// Prints what the property-list reader makes of documents, for the tests
// that hold it against other readers. Each argument is a file; for each, one
// line: the value as JSON in a tagged form that keeps every detail, or
// "null" when the reader refuses it (duplicate keys: the last one wins).
//   ["s", text] ["i", "decimal"] ["r", "hexadecimal bits"] ["b", true]
//   ["d", unix seconds] ["x", "hexadecimal bytes"] ["a", [...]]
//   ["k", [[key, value], ...]]
// Exit status 0, or 2 for a file that cannot be read, 3 when memory ran out.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/files/file_ops.h"
#include "host/prefs/plist.h"

namespace {

using vfhost::plist::Kind;
using vfhost::plist::Value;

void appendText(const std::string& text, std::string& out) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);  // UTF-8 passes as it is
    }
  }
  out += '"';
}

// Recursive: the reader's depth bound keeps it shallow.
void appendValue(const Value& value, std::string& out) {
  char buffer[64];
  switch (value.kind()) {
    case Kind::String:
      out += "[\"s\",";
      appendText(*value.asString(), out);
      break;
    case Kind::Integer:
      if (auto number = value.asInteger())
        std::snprintf(buffer, sizeof buffer, "[\"i\",\"%" PRId64 "\"", *number);
      else
        std::snprintf(buffer, sizeof buffer, "[\"i\",\"%" PRIu64 "\"", *value.asUnsignedInteger());
      out += buffer;
      break;
    case Kind::Real: {
      const double number = *value.asReal();
      std::uint64_t bits;
      std::memcpy(&bits, &number, sizeof bits);
      std::snprintf(buffer, sizeof buffer, "[\"r\",\"%016" PRIx64 "\"", bits);
      out += buffer;
      break;
    }
    case Kind::Boolean:
      out += *value.asBoolean() ? "[\"b\",true" : "[\"b\",false";
      break;
    case Kind::Date:
      std::snprintf(buffer, sizeof buffer, "[\"d\",%" PRId64, value.asDate()->unixSeconds);
      out += buffer;
      break;
    case Kind::Data:
      out += "[\"x\",\"";
      for (std::uint8_t byte : *value.asData()) {
        std::snprintf(buffer, sizeof buffer, "%02x", byte);
        out += buffer;
      }
      out += '"';
      break;
    case Kind::Array: {
      out += "[\"a\",[";
      const char* comma = "";
      for (const Value& item : *value.asArray()) {
        out += comma;
        appendValue(item, out);
        comma = ",";
      }
      out += ']';
      break;
    }
    case Kind::Dictionary: {
      out += "[\"k\",[";
      const char* comma = "";
      for (const auto& [key, item] : *value.asDictionary()) {
        out += comma;
        out += '[';
        appendText(key, out);
        out += ',';
        appendValue(item, out);
        out += ']';
        comma = ",";
      }
      out += ']';
      break;
    }
    case Kind::Null:
      out += "null";
      return;
  }
  out += ']';
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const vfhost::FileRead read = vfhost::readWholeFile(argv[i], vfhost::plist::kMaxFileSize * 2);
    if (!read) {
      std::fprintf(stderr, "plist_probe: %s: cannot be read\n", argv[i]);
      return 2;
    }
    const vfhost::plist::ParseResult result =
        vfhost::plist::parse(read.bytes, vfhost::plist::DuplicateKeys::KeepLast);
    if (result.outOfMemory) return 3;
    std::string line;
    appendValue(result.value, line);
    std::puts(line.c_str());
  }
  return 0;
}
