// SPDX-License-Identifier: MIT
#include "tools/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "host/prefs/base64.h"
#include "host/base/utf8.h"

namespace ambrel::json {

namespace {

using vfhost::plist::Kind;
using vfhost::plist::Value;

// Builds indented JSON by walking a property-list value recursively, with each step appending to
// one shared string. The walk starts at depth 0 and picks the form by the value's kind; depth
// affects only the indentation. Dictionary keys, dates and data all pass through the same string
// writer as plain texts, so quoting and escaping are decided in one place.
void writeString(std::string& out, std::string_view text) {
  out += '"';
  char escape[8];
  for (std::size_t i = 0; i < text.size();) {
    // Unsigned, since where char is signed a byte such as 0xFF would be negative and pass the test
    // for control characters below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n", ++i;
    } else if (c == '\t') {
      out += "\\t", ++i;
    } else if (c == '\r') {
      out += "\\r", ++i;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      ++i;
    } else if (const std::size_t length = vfhost::utf8SequenceLength(text, i); length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      std::snprintf(escape, sizeof escape, "\\udc%02x", c);
      out += escape;
      ++i;
    }
  }
  out += '"';
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write(std::string& out, const Value& value, DataForm data, int depth) {
  char number[40];
  switch (value.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::String: writeString(out, *value.asString()); return;
    case Kind::Integer:
      // The signed reading is tried first, which keeps negative numbers; a value beyond its range,
      // such as 9223372036854775808, is taken as unsigned, so no digit is lost.
      if (auto signedNumber = value.asInteger())
        std::snprintf(number, sizeof number, "%lld", static_cast<long long>(*signedNumber));
      else
        std::snprintf(number, sizeof number, "%llu",
                      static_cast<unsigned long long>(*value.asUnsignedInteger()));
      out += number;
      return;
    case Kind::Real: {
      const double real = *value.asReal();
      // JSON has no notation for infinity or NaN.
      if (!std::isfinite(real)) {
        out += "null";
        return;
      }
      // std::to_chars ignores the locale, so the decimal point stays a point even after a program
      // calls setlocale. It writes no terminating null, hence the append by range.
      auto [end, error] = std::to_chars(number, number + sizeof number, real);
      out.append(number, error == std::errc() ? end : number);
      return;
    }
    case Kind::Boolean: out += *value.asBoolean() ? "true" : "false"; return;
    case Kind::Date: writeString(out, vfhost::plist::dateText(*value.asDate())); return;
    case Kind::Data: {
      if (data == DataForm::Base64) {
        writeString(out, vfhost::base64Encode(*value.asData()));
        return;
      }
      std::string hex;
      for (std::uint8_t byte : *value.asData()) {
        std::snprintf(number, sizeof number, "%02x", byte);
        hex += number;
      }
      writeString(out, hex);
      return;
    }
    case Kind::Array: {
      const Value::Array& items = *value.asArray();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        // The comma goes before each item but the first, because JSON allows none after the last.
        if (i) out += ',';
        newline(out, depth + 1);
        write(out, items[i], data, depth + 1);
      }
      // The closing bracket lines up with the line that opened the array, one level less than its
      // items.
      newline(out, depth);
      out += ']';
      return;
    }
    case Kind::Dictionary: {
      const Value::Dictionary& entries = *value.asDictionary();
      if (entries.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : entries) {
        if (!first) out += ',';
        first = false;
        newline(out, depth + 1);
        writeString(out, key);
        out += ": ";
        write(out, item, data, depth + 1);
      }
      newline(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string document(const Value& value, DataForm data) {
  std::string out;
  write(out, value, data, 0);
  out += '\n';
  return out;
}

}  // namespace ambrel::json
