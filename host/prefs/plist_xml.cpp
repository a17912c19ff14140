// SPDX-License-Identifier: MIT
// The XML codec of property lists: toXML, fromXML and parseXML. Files are
// read and written in plist_file.cpp.

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <charconv>
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "host/prefs/base64.h"
#include "host/files/fs.h"
#include "host/prefs/plist.h"

namespace vfhost::plist {
namespace {


// ---- Dates ----------------------------------------------------------------

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

// The first year that common readers accept; four digits carry none after 9999.
constexpr std::int64_t kFirstYear = 1;

bool isLeapYear(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned daysInMonth(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

std::optional<std::int64_t> parseDate(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ, nothing shorter or longer.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length) {
    unsigned n = 0;
    for (std::size_t i = at; i < at + length; ++i) n = n * 10 + static_cast<unsigned>(text[i] - '0');
    return n;
  };
  const std::int64_t year = number(0, 4);
  const unsigned month = number(5, 2), day = number(8, 2);
  const unsigned hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (year < kFirstYear || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

bool formatDate(std::int64_t seconds, std::string& out) {
  // Outside these bounds the year has more than four digits or a sign, which
  // the XML form does not carry.
  constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  if (seconds < kFirst || seconds > kLast) return false;
  out += dateText(Date{seconds});
  return true;
}

// ---- Numbers --------------------------------------------------------------

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal with an optional sign, -2^63 .. 2^64-1 (the signed range and the
// unsigned one together); no hexadecimal, no octal reading of "010".
Value parseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return Value();
  }
  const bool negative = !text.empty() && text.front() == '-';
  const std::size_t digitsAt = negative ? 1 : 0;
  if (text.size() <= digitsAt || text[digitsAt] < '0' || text[digitsAt] > '9') return Value();
  const char* const end = text.data() + text.size();
  if (negative) {
    std::int64_t number = 0;
    auto [stop, error] = std::from_chars(text.data(), end, number);
    if (error != std::errc() || stop != end) return Value();
    return Value::integer(number);
  }
  std::uint64_t number = 0;
  auto [stop, error] = std::from_chars(text.data(), end, number);
  if (error != std::errc() || stop != end) return Value();
  return Value::unsignedInteger(number);
}

// Decimal or exponent form, "inf", "infinity" and "nan" in any case, with an
// optional sign. Overflow to infinity, hexadecimal forms and a NaN with a
// payload ("nan(1)", which from_chars takes) are rejected.
std::optional<double> parseReal(std::string_view text) {
  if (text.find('(') != std::string_view::npos) return std::nullopt;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

void formatReal(double number, std::string& out) {
  if (std::isnan(number)) {
    out += "nan";
    return;
  }
  if (std::isinf(number)) {
    out += number < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest text that reads back as the same double.
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, error == std::errc() ? end : buffer);
}

// ---- Base64 ---------------------------------------------------------------

// Long data goes on lines of 76 characters, each on a line of its own.
void encodeBase64(const Value::Data& bytes, std::string& out, const std::string& indent) {
  constexpr std::size_t kLine = 76;
  const std::string encoded = base64Encode(bytes);
  if (encoded.size() <= kLine) {
    out += encoded;
    return;
  }
  for (std::size_t i = 0; i < encoded.size(); i += kLine) {
    out += '\n';
    out += indent;
    out.append(encoded, i, kLine);
  }
  out += '\n';
  out += indent;
}

// ---- Writing --------------------------------------------------------------

// Appends text escaped for XML; false when it is no valid UTF-8 or holds a
// character that XML 1.0 cannot carry (controls other than tab, line feed
// and carriage return, U+FFFE, U+FFFF).
bool appendEscaped(std::string_view text, std::string& out) {
  if (!isValidUtf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      // A literal carriage return would be read back as a line feed.
      case '\r': out += "&#13;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') return false;
        // In valid UTF-8, 0xEF only leads a three-byte form: these two are
        // U+FFFE and U+FFFF.
        if (c == '\xEF' && (text.compare(i, 3, "\xEF\xBF\xBE") == 0 ||
                            text.compare(i, 3, "\xEF\xBF\xBF") == 0))
          return false;
        out += c;
    }
  }
  return true;
}

bool appendScalar(const Value& value, std::string& out, const std::string& indent) {
  switch (value.kind()) {
    case Kind::String:
      out += "<string>";
      if (!appendEscaped(*value.asString(), out)) return false;
      out += "</string>";
      return true;
    case Kind::Integer:
      out += "<integer>";
      if (auto number = value.asInteger())
        out += std::to_string(*number);
      else
        out += std::to_string(*value.asUnsignedInteger());
      out += "</integer>";
      return true;
    case Kind::Real:
      out += "<real>";
      formatReal(*value.asReal(), out);
      out += "</real>";
      return true;
    case Kind::Boolean:
      out += *value.asBoolean() ? "<true/>" : "<false/>";
      return true;
    case Kind::Date:
      out += "<date>";
      if (!formatDate(value.asDate()->unixSeconds, out)) return false;
      out += "</date>";
      return true;
    case Kind::Data:
      out += "<data>";
      encodeBase64(*value.asData(), out, indent);
      out += "</data>";
      return true;
    default:
      return false;
  }
}

// One step of the writer's explicit stack: a value to write at a depth (the
// number of containers around it), or a closing tag.
struct WriteStep {
  const Value* value;
  const std::string* key;  // for a dictionary entry, its key
  const char* closing;     // when set, the step only writes this tag
  int depth;
};

bool writeValue(const Value& root, std::string& out) {
  std::vector<WriteStep> steps{{&root, nullptr, nullptr, 0}};
  std::string indent;
  while (!steps.empty()) {
    const WriteStep step = steps.back();
    steps.pop_back();
    indent.assign(static_cast<std::size_t>(step.depth), '\t');
    if (step.closing) {
      out += indent;
      out += step.closing;
      out += '\n';
      continue;
    }
    if (step.key) {
      out += indent;
      out += "<key>";
      if (!appendEscaped(*step.key, out)) return false;
      out += "</key>\n";
    }
    out += indent;
    const Value& value = *step.value;
    if (const Value::Array* items = value.asArray()) {
      if (step.depth + 1 > kMaxDepth) return false;
      if (items->empty()) {
        out += "<array/>\n";
        continue;
      }
      out += "<array>\n";
      steps.push_back({nullptr, nullptr, "</array>", step.depth});
      for (auto item = items->rbegin(); item != items->rend(); ++item)
        steps.push_back({&*item, nullptr, nullptr, step.depth + 1});
    } else if (const Value::Dictionary* entries = value.asDictionary()) {
      if (step.depth + 1 > kMaxDepth) return false;
      if (entries->empty()) {
        out += "<dict/>\n";
        continue;
      }
      out += "<dict>\n";
      steps.push_back({nullptr, nullptr, "</dict>", step.depth});
      for (auto entry = entries->rbegin(); entry != entries->rend(); ++entry)
        steps.push_back({&entry->second, &entry->first, nullptr, step.depth + 1});
    } else {
      if (!appendScalar(value, out, indent)) return false;
      out += '\n';
    }
  }
  return true;
}

// ---- Reading --------------------------------------------------------------

// libxml2 does not tell a failed allocation apart reliably (a parse that
// runs out of memory may end with no error code, or with a syntax error at
// the point where it stopped). Its allocations go through these, which pass
// straight on to the C library and note a failure for the calling thread, so
// that a file too large for the memory left is never taken for a corrupt one.
thread_local bool allocationFailed = false;

void* noteMalloc(std::size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr && size != 0) allocationFailed = true;
  return block;
}

void* noteRealloc(void* block, std::size_t size) {
  void* moved = std::realloc(block, size);
  if (moved == nullptr && size != 0) allocationFailed = true;
  return moved;
}

char* noteStrdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(noteMalloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void freeBlock(void* block) { std::free(block); }

void initializeParser() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only over libxml2's own defaults, which are the C library's: blocks
    // that another user of libxml2 in this process allocated through its own
    // functions must still be freed by those.
    xmlFreeFunc currentFree = nullptr;
    xmlMallocFunc currentMalloc = nullptr;
    xmlReallocFunc currentRealloc = nullptr;
    xmlStrdupFunc currentStrdup = nullptr;
    if (xmlMemGet(&currentFree, &currentMalloc, &currentRealloc, &currentStrdup) == 0 &&
        currentFree == &std::free && currentMalloc == &std::malloc &&
        currentRealloc == &std::realloc)
      // Fails only for a null function: the counting allocators are none.
      (void)xmlMemSetup(freeBlock, noteMalloc, noteRealloc, noteStrdup);
    xmlInitParser();
  });
}

// Takes libxml2's reports for one parse instead of letting them reach
// stderr. Each report is also kept as the context's last error, which is
// what the reader checks.
void swallowError(void*, xmlErrorPtr) {}

bool nameIs(const xmlNode* node, const char* name) {
  return node->ns == nullptr && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

bool isBlank(const xmlChar* content) {
  if (!content) return true;
  for (; *content; ++content)
    if (!isXmlSpace(static_cast<char>(*content))) return false;
  return true;
}

// The text content of a scalar element: text and CDATA pieces joined,
// comments and processing instructions skipped; anything else (an element,
// an entity reference) makes it malformed.
std::optional<std::string> textOf(const xmlNode* element) {
  std::string text;
  for (const xmlNode* child = element->children; child; child = child->next) {
    switch (child->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (child->content) text += reinterpret_cast<const char*>(child->content);
        break;
      case XML_COMMENT_NODE:
      case XML_PI_NODE:
        break;
      default:
        return std::nullopt;
    }
  }
  return text;
}

// The next element among a container's children, or null at the end; sets
// `bad` for non-blank text, an entity reference or any other node.
const xmlNode* nextElement(const xmlNode*& cursor, bool& bad) {
  for (; cursor; cursor = cursor->next) {
    switch (cursor->type) {
      case XML_ELEMENT_NODE: {
        const xmlNode* element = cursor;
        cursor = cursor->next;
        return element;
      }
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (!isBlank(cursor->content)) {
          bad = true;
          return nullptr;
        }
        break;
      case XML_COMMENT_NODE:
      case XML_PI_NODE:
        break;
      default:
        bad = true;
        return nullptr;
    }
  }
  return nullptr;
}

Value scalarFrom(const xmlNode* element) {
  std::optional<std::string> text = textOf(element);
  if (!text) return Value();
  if (nameIs(element, "string")) return Value::string(std::move(*text));
  if (nameIs(element, "integer")) return parseInteger(trimmed(*text));
  if (nameIs(element, "real")) {
    auto number = parseReal(trimmed(*text));
    return number ? Value::real(*number) : Value();
  }
  if (nameIs(element, "true") || nameIs(element, "false"))
    return isBlank(reinterpret_cast<const xmlChar*>(text->c_str()))
               ? Value::boolean(nameIs(element, "true"))
               : Value();
  if (nameIs(element, "date")) {
    auto seconds = parseDate(trimmed(*text));
    return seconds ? Value::date(Date{*seconds}) : Value();
  }
  if (nameIs(element, "data")) {
    auto bytes = base64Decode(*text);
    return bytes ? Value::data(std::move(*bytes)) : Value();
  }
  return Value();
}

// An array or dictionary being read: its element, the position among its
// children, and what was read so far.
struct ReadFrame {
  const xmlNode* cursor;
  bool isDictionary;
  Value::Array items;
  Value::Dictionary entries;
  std::optional<std::string> key;
};

// Walks the tree with an explicit stack; no recursion on the C++ stack.
Value valueFrom(const xmlNode* top, DuplicateKeys duplicates, bool& sawDuplicate) {
  std::vector<ReadFrame> stack;
  Value result;
  bool done = false;

  auto deliver = [&](Value value) {
    if (stack.empty()) {
      result = std::move(value);
      done = true;
      return;
    }
    ReadFrame& frame = stack.back();
    if (frame.isDictionary) {
      // A repeated key (only allowed when the last one wins) replaces the earlier value.
      frame.entries.insert_or_assign(std::move(*frame.key), std::move(value));
      frame.key.reset();
    } else {
      frame.items.push_back(std::move(value));
    }
  };
  // Starts reading a value element; false when it is malformed.
  auto open = [&](const xmlNode* element) {
    const bool isArray = nameIs(element, "array");
    if (isArray || nameIs(element, "dict")) {
      if (stack.size() + 1 > static_cast<std::size_t>(kMaxDepth)) return false;
      stack.push_back({element->children, !isArray, {}, {}, std::nullopt});
      return true;
    }
    Value scalar = scalarFrom(element);
    if (scalar.isNull()) return false;
    deliver(std::move(scalar));
    return true;
  };

  if (!open(top)) return Value();
  while (!stack.empty()) {
    bool bad = false;
    ReadFrame& frame = stack.back();
    const xmlNode* child = nextElement(frame.cursor, bad);
    if (bad) return Value();
    if (!child) {
      if (frame.key) return Value();  // a key without its value
      Value finished = frame.isDictionary ? Value::dictionary(std::move(frame.entries))
                                          : Value::array(std::move(frame.items));
      stack.pop_back();
      deliver(std::move(finished));
      continue;
    }
    if (nameIs(child, "key")) {
      if (!frame.isDictionary || frame.key) return Value();
      std::optional<std::string> key = textOf(child);
      if (!key) return Value();
      if (frame.entries.count(*key)) {
        if (duplicates == DuplicateKeys::Reject) return Value();
        sawDuplicate = true;
      }
      frame.key = std::move(*key);
      continue;
    }
    if (frame.isDictionary && !frame.key) return Value();  // a value without a key
    if (!open(child)) return Value();
  }
  return done ? result : Value();
}

// Some reports (failed character conversion, say) reach no parser context
// and go to libxml2's generic handler, which prints to stderr. That handler
// is per thread; it is swapped out only while this thread parses.
class QuietGenericErrors {
 public:
  QuietGenericErrors() : handler_(xmlGenericError), context_(xmlGenericErrorContext) {
    xmlSetGenericErrorFunc(nullptr, ignore);
  }
  ~QuietGenericErrors() { xmlSetGenericErrorFunc(context_, handler_); }
  QuietGenericErrors(const QuietGenericErrors&) = delete;
  QuietGenericErrors& operator=(const QuietGenericErrors&) = delete;

 private:
  static void ignore(void*, const char*, ...) {}
  xmlGenericErrorFunc handler_;
  void* context_;
};

struct ParserContext {
  xmlParserCtxtPtr context = xmlNewParserCtxt();
  xmlDocPtr document = nullptr;
  ~ParserContext() {
    if (document) xmlFreeDoc(document);
    if (context) xmlFreeParserCtxt(context);
  }
};

}  // namespace

std::string dateText(Date when) {
  // Floor division: a second before the epoch lies on the day before it.
  std::int64_t days = when.unixSeconds / 86400, rest = when.unixSeconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  const Civil civil = civilFromDays(days);
  const bool plain = civil.year >= kFirstYear && civil.year <= 9999;
  const std::uint64_t magnitude = civil.year < 0 ? 0 - static_cast<std::uint64_t>(civil.year)
                                                 : static_cast<std::uint64_t>(civil.year);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%s%04llu-%02u-%02uT%02lld:%02lld:%02lldZ",
                plain ? "" : civil.year < 0 ? "-" : "+", static_cast<unsigned long long>(magnitude),
                civil.month, civil.day, static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return buffer;
}

std::optional<std::string> toXML(const Value& value) {
  if (value.isNull()) return std::nullopt;
  try {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\">\n";
    if (!writeValue(value, out)) return std::nullopt;
    out += "</plist>\n";
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

namespace {

Value parseDocument(std::string_view document, DuplicateKeys duplicates, ParseResult& result);

Value parse(std::string_view document, DuplicateKeys duplicates, ParseResult& result) {
  if (document.empty() || document.size() > static_cast<std::size_t>(INT_MAX)) return Value();
  initializeParser();
  allocationFailed = false;
  Value value = parseDocument(document, duplicates, result);
  if (allocationFailed) {
    result.outOfMemory = true;
    return Value();
  }
  return value;
}

Value parseDocument(std::string_view document, DuplicateKeys duplicates, ParseResult& result) {
  QuietGenericErrors quiet;
  ParserContext parser;
  if (!parser.context || !parser.context->sax) {
    result.outOfMemory = true;
    return Value();
  }
  parser.context->sax->serror = swallowError;
  // Without XML_PARSE_NOENT entities stay reference nodes, which are
  // rejected; without XML_PARSE_DTDLOAD no external DTD is read.
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  parser.document = xmlCtxtReadMemory(parser.context, document.data(),
                                      static_cast<int>(document.size()), nullptr, nullptr, kOptions);
  if (parser.context->lastError.code == XML_ERR_NO_MEMORY ||
      parser.context->errNo == XML_ERR_NO_MEMORY) {
    result.outOfMemory = true;
    return Value();
  }
  // Even a warning (an undeclared entity, say) makes the document unacceptable.
  if (!parser.document || !parser.context->wellFormed ||
      parser.context->lastError.code != XML_ERR_OK)
    return Value();
  // Any internal DTD subset (entity, element or attribute declarations) is
  // refused; the plain DOCTYPE line has none.
  if (parser.document->intSubset && parser.document->intSubset->children) return Value();

  const xmlNode* root = xmlDocGetRootElement(parser.document);
  if (!root || !nameIs(root, "plist")) return Value();
  bool bad = false;
  const xmlNode* cursor = root->children;
  const xmlNode* top = nextElement(cursor, bad);
  if (bad || !top) return Value();
  if (nextElement(cursor, bad) || bad) return Value();  // exactly one value
  return valueFrom(top, duplicates, result.duplicateKeys);
}

}  // namespace

ParseResult parseXML(std::string_view document, DuplicateKeys duplicates) {
  ParseResult result;
  try {
    result.value = parse(document, duplicates, result);
  } catch (const std::bad_alloc&) {
    result = ParseResult{};
    result.outOfMemory = true;
  }
  return result;
}

Value fromXML(std::string_view document) { return parseXML(document, DuplicateKeys::Reject).value; }

}  // namespace vfhost::plist
