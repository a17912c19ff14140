#include "tools/json.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace ambrel::json {

namespace {

using vfhost::plist::Kind;
using vfhost::plist::Value;

// Length of the valid UTF-8 sequence at text[i], or 0.
std::size_t utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  std::uint32_t min = 0, code = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) length = 2, min = 0x80, code = lead & 0x1F;
  else if ((lead & 0xF0) == 0xE0) length = 3, min = 0x800, code = lead & 0x0F;
  else if ((lead & 0xF8) == 0xF0) length = 4, min = 0x10000, code = lead & 0x07;
  else return 0;
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

void writeString(std::string& out, std::string_view text) {
  out += '"';
  char escape[8];
  for (std::size_t i = 0; i < text.size();) {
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
    } else if (const std::size_t length = utf8Length(text, i); length > 0) {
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

void write(std::string& out, const Value& value, int depth) {
  char number[40];
  switch (value.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::String: writeString(out, *value.asString()); return;
    case Kind::Integer:
      std::snprintf(number, sizeof number, "%lld", static_cast<long long>(*value.asInteger()));
      out += number;
      return;
    case Kind::Real: {
      const double real = *value.asReal();
      if (!std::isfinite(real)) {
        out += "null";
        return;
      }
      std::snprintf(number, sizeof number, "%.17g", real);
      out += number;
      return;
    }
    case Kind::Boolean: out += *value.asBoolean() ? "true" : "false"; return;
    case Kind::Date: {
      const std::time_t when = static_cast<std::time_t>(value.asDate()->unixSeconds);
      std::tm utc{};
      gmtime_r(&when, &utc);
      std::strftime(number, sizeof number, "%Y-%m-%dT%H:%M:%SZ", &utc);
      writeString(out, number);
      return;
    }
    case Kind::Data: {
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
        if (i) out += ',';
        newline(out, depth + 1);
        write(out, items[i], depth + 1);
      }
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
        write(out, item, depth + 1);
      }
      newline(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string document(const Value& value) {
  std::string out;
  write(out, value, 0);
  out += '\n';
  return out;
}

}  // namespace ambrel::json
