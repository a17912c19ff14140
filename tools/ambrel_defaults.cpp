// SPDX-License-Identifier: MIT
// Reads and sets preferences domains for users and administrators: the
// setup program's own domain, any other of the user's, and the managed
// domains under the system root (every user reads them; only root changes
// them). It works through the preferences
// store itself (host/prefs/preferences.h), so its writes take the same lock,
// re-read and merge as every other writer's: it is never a second writer.
//
// A managed file that the setup program would not trust (the store's own
// rule, vfhost::prefs::managedTrust) is shown as untrusted and never read
// into a write: writing to it is refused, so that nothing a user planted
// there is ever merged into a file that root makes trusted.
//
// The keys that the state record reads from its two domains are typed by
// the record's own key table (VFPerUserState::storedKeys): a value of
// another type never reaches such a key through this command.
//
// Exit status: 0 done, 1 no such domain or key (read, export), 2 usage, a
// value that does not parse or has another type than its key's, or an
// import file that holds no dictionary, 3 a store that failed, a file that
// cannot be read (the domain's, import's or export's), a domain file that
// is no property list, or an untrusted managed file (read, export, write,
// import, delete, describe). Every failure names the path and the system's
// reason: "ambrel-defaults: PATH: REASON".
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/prefs/base64.h"
#include "host/files/file_ops.h"
#include "host/system/places.h"
#include "host/prefs/plist.h"
#include "host/prefs/preferences.h"
#include "state/per_user_state.h"
#include "tools/command_line.h"
#include "tools/json.h"

namespace {

using vfhost::plist::Value;
using vfhost::prefs::DomainContents;
using vfhost::prefs::Scope;

// Turns one command line into one operation on a preferences domain. main parses the options,
// checks the domain name, sets the system root and dispatches through a table of functions that
// share one signature and return the exit status. Reading goes through readWhole and then to print
// or a file. Writing stages changes in the preferences store with setValue or removeValue, and
// store then commits them; removing a whole domain goes straight to deleteDomain. Input is parsed
// before anything is staged, and the root is set before a command reaches the store.
constexpr const char* kProgram = "ambrel-defaults";
// kDone must stay 0: commandRead and commandExport treat a nonzero status from readWhole as a
// reason to stop.
constexpr int kDone = 0, kMissing = 1, kUsage = 2, kFailed = 3;

void usage(FILE* to) {
  std::fprintf(
      to,
      "usage: ambrel-defaults [--root DIR] [--managed] [--json] COMMAND ...\n"
      "\n"
      "Commands:\n"
      "  read DOMAIN [KEY]         print the key's value, or the whole domain, as an XML\n"
      "                            property list (as JSON with --json)\n"
      "  write DOMAIN KEY [TYPE] VALUE\n"
      "                            set the key; TYPE is one of\n"
      "                              --string  text (the default)\n"
      "                              --bool    true, false, yes, no, 1 or 0\n"
      "                              --int     a decimal integer, -2^63 to 2^64-1\n"
      "                              --real    a decimal number (1.5, -2e-3, inf, nan)\n"
      "                              --date    ISO 8601: 2026-12-24, 2026-12-24T18:00:00Z\n"
      "                                        or 2026-12-24T19:00:00+01:00\n"
      "                              --data    base64\n"
      "                              --plist   a whole value as an XML property list\n"
      "                            a VALUE that begins with \"-\" goes after \"--\"\n"
      "  delete DOMAIN [KEY]       remove the key, or the whole domain\n"
      "  keys DOMAIN               print the keys the setup program knows in DOMAIN,\n"
      "                            then the others its file holds, one a line\n"
      "  list                      print the domains that have a file, one a line\n"
      "                            (with --managed, \" (untrusted)\" after one that the\n"
      "                            setup program ignores)\n"
      "  export DOMAIN FILE        write the domain to FILE as an XML property list\n"
      "                            (\"-\": standard output)\n"
      "  import DOMAIN FILE        merge the dictionary in FILE (\"-\": standard input)\n"
      "                            into the domain, in one atomic store\n"
      "  describe DOMAIN KEY       print the key's type, default, the user's and the\n"
      "                            managed value, the value in effect and who may\n"
      "                            change it\n"
      "\n"
      "The keys of com.ostrel.Ambrel and com.ostrel.Ambrel.managed that the setup\n"
      "program reads have its types: write reads VALUE as the key's type (an array\n"
      "as an XML property list), and write or import of another type is refused.\n"
      "Every other key takes any type.\n"
      "\n"
      "Options:\n"
      "  --root DIR    resolve the system's fixed paths under DIR (default /); DIR\n"
      "                must be an existing folder\n"
      "  --managed     act on the managed domain under <root>/etc/ambrel/managed\n"
      "                (files owned by root, mode 0644; every user may read,\n"
      "                list, export and describe, only root may change). A managed\n"
      "                file, or a folder above it, that is a link, writable by\n"
      "                group or others, or (at the real /) not owned by root is\n"
      "                untrusted: the setup program ignores it, and it is\n"
      "                neither read nor written here\n"
      "  --json        print values as JSON (dates as ISO 8601 text, data as base64\n"
      "                text, infinite and NaN reals as null)\n"
      "  -h, --help    print this text (whatever else is given)\n"
      "  --version     print the version\n"
      "\n"
      "DOMAIN is a reverse-domain name of letters, digits, \".\", \"_\" and \"-\", such as\n"
      "com.ostrel.Ambrel. A user's domains live in\n"
      "${XDG_CONFIG_HOME:-~/.config}/ambrel/preferences/DOMAIN.plist.\n"
      "\n"
      "Exit status:\n"
      "  0  done\n"
      "  1  no such domain or key (read, export)\n"
      "  2  usage, a VALUE that does not parse or has another type than the key's,\n"
      "     or an import FILE that holds no property-list dictionary\n"
      "  3  the store failed (a folder or file could not be made, locked, read or\n"
      "     written: the message names it and says why), a file cannot be read\n"
      "     (the domain's, or import's FILE), the domain's file is no property-list\n"
      "     dictionary, or the managed file is untrusted (describe still prints\n"
      "     what it could read)\n");
}

// Hands the status back so that a caller can report and leave in one statement, as in return
// fail(kMissing, ...).
int fail(int status, const std::string& message) {
  ambrel::cli::error(kProgram, message);
  return status;
}

// Used for operands too, not only for options: a value that does not parse and an import file
// without a dictionary both end with status 2.
int usageError(const std::string& message) {
  ambrel::cli::usageError(kProgram, message);
  return kUsage;
}

// Labels of [A-Za-z0-9_-] joined by single dots, at least two of them: a
// name that can never step out of the preferences folder. Empty when the
// name is one, else what is wrong with it.
std::string reverseDomainProblem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return "only letters, digits, \".\", \"_\" and \"-\" may stand in one";
  }
  if (name.find('.') == std::string_view::npos)
    return "a dot is required: at least two labels, as in com.example.App";
  if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos)
    return "a dot stands between two labels, never first, last or twice in a row";
  return {};
}

// "PATH: REASON" of a failure the store reported.
std::string told(const vfhost::prefs::StoreFailure& failure) {
  const std::string reason =
      failure.reason.empty() ? std::string(std::strerror(failure.error)) : failure.reason;
  return failure.path.empty() ? reason : failure.path + ": " + reason;
}

// ---- Values from the command line -----------------------------------------

enum class Type { String, Bool, Int, Real, Date, Data, Plist };

// Carries either a value or a reason. A null value is the mark of failure, and commandWrite tests
// that, not the error text.
struct Parsed {
  Value value;
  std::string error;  // why it did not parse, when value is null
};

Parsed parsed(Value value) { return {std::move(value), {}}; }
Parsed refused(std::string why) { return {Value(), std::move(why)}; }

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The property-list reader checks dates and reals strictly; the text goes
// in only after it was checked to hold nothing but the form's characters.
Value readScalar(const char* element, std::string_view text) {
  // Nothing is escaped here, so a "<" or "&" in the text would change the document. "1.5" as a
  // real becomes <plist><real>1.5</real></plist>. Callers test the result with asDate or asReal,
  // which also covers a refusal by the reader.
  std::string xml = "<plist><";
  xml += element;
  xml += '>';
  xml += text;
  xml += "</";
  xml += element;
  xml += "></plist>";
  return vfhost::plist::fromXML(xml);
}

// Empty text passes, since there is no character to object to; callers that need content test for
// it themselves.
bool onlyCharacters(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

// Checks the shape by position, has the reader parse the clock time as if it were UTC, then takes
// the offset off. 2026-12-24T19:00:00+01:00 is read as 19:00:00Z with an offset of 3600 and ends
// as 18:00:00Z.
Parsed parseDate(std::string_view text) {
  // YYYY-MM-DD, optionally THH:MM:SS and then Z or an offset +HH:MM / -HH:MM.
  constexpr std::string_view kDigits = "0123456789";
  // The length is compared before substr is called, because substr throws when its start lies past
  // the end.
  auto digitsAt = [&](std::size_t at, std::size_t count) {
    return text.size() >= at + count && onlyCharacters(text.substr(at, count), kDigits);
  };
  // The size test has to come before text[4] and text[7] are read.
  const bool dateOk = digitsAt(0, 4) && text.size() >= 10 && text[4] == '-' && digitsAt(5, 2) &&
                      text[7] == '-' && digitsAt(8, 2);
  if (!dateOk) return refused("not an ISO 8601 date: " + std::string(text));
  std::string utc(text.substr(0, 10));
  std::int64_t offset = 0;
  // A date alone means midnight UTC, not midnight in the user's time zone.
  if (text.size() == 10) {
    utc += "T00:00:00Z";
  } else {
    const bool timeOk = text.size() >= 19 && text[10] == 'T' && digitsAt(11, 2) &&
                        text[13] == ':' && digitsAt(14, 2) && text[16] == ':' && digitsAt(17, 2);
    // Everything after the seconds counts as the zone, so a fraction is refused: "18:00:00.5Z"
    // leaves ".5Z". Positions 20 and 23 of the text are positions 1 and 4 of the zone.
    const std::string_view zone = text.size() >= 19 ? text.substr(19) : std::string_view();
    const bool zoneOk =
        zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                        digitsAt(20, 2) && zone[3] == ':' && digitsAt(23, 2));
    if (!timeOk || !zoneOk) return refused("not an ISO 8601 date and time: " + std::string(text));
    utc += text.substr(10, 9);
    utc += 'Z';
    if (zone != "Z") {
      const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
      const int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
      // The shape check lets any two digits through, so +99:99 gets this far.
      if (hours > 23 || minutes > 59) return refused("not a time-zone offset: " + std::string(zone));
      // The offset is local time minus UTC, in seconds: -05:30 gives -(18000 + 1800) = -19800.
      offset = (zone[0] == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
    }
  }
  // 2026-02-30 has the right shape; whether the day exists is left to the reader.
  Value local = readScalar("date", utc);
  if (!local.asDate()) return refused("not a date that exists: " + std::string(text));
  // Subtracting brings local time to UTC: a positive offset moves the moment back, a negative one
  // forward.
  Value when = Value::date({local.asDate()->unixSeconds - offset});
  // The shift can carry a date over the end of a year, and 9999-12-31T23:30:00-01:00 lands in the
  // year 10000. toXML is asked whether the result can still be written, before it gets near the
  // store.
  if (!vfhost::plist::toXML(when)) return refused("date out of range: " + std::string(text));
  return parsed(when);
}

Parsed parseValue(Type type, const std::string& text) {
  switch (type) {
    case Type::String:
      if (!vfhost::plist::toXML(Value::string(text)))
        return refused("the text is not UTF-8 or holds a control character");
      return parsed(Value::string(text));
    case Type::Bool:
      for (const char* yes : {"true", "yes", "1"})
        if (equalsIgnoringCase(text, yes)) return parsed(Value::boolean(true));
      for (const char* no : {"false", "no", "0"})
        if (equalsIgnoringCase(text, no)) return parsed(Value::boolean(false));
      return refused("not a boolean (true, false, yes, no, 1, 0): " + text);
    case Type::Int: {
      // The reader's own rule, without the blanks it allows around a number.
      Value number = onlyCharacters(text, "0123456789+-") ? readScalar("integer", text) : Value();
      if (number.isNull()) return refused("not a 64-bit decimal integer: " + text);
      return parsed(number);
    }
    case Type::Real: {
      if (!onlyCharacters(text, "0123456789+-.eEinfatyINFATY") || text.empty())
        return refused("not a real number: " + text);
      Value number = readScalar("real", text);
      if (!number.asReal()) return refused("not a real number: " + text);
      return parsed(number);
    }
    case Type::Date: return parseDate(text);
    case Type::Data: {
      std::optional<Value::Data> bytes = vfhost::base64Decode(text);
      if (!bytes) return refused("not base64: " + text);
      return parsed(Value::data(std::move(*bytes)));
    }
    case Type::Plist: {
      Value value = vfhost::plist::fromXML(text);
      if (value.isNull()) return refused("not an XML property list");
      return parsed(value);
    }
  }
  return refused("unknown type");
}

// ---- Typed keys -----------------------------------------------------------------
// The keys that the state record reads from its two domains have the type of
// the record's field; every other key is free-form.

using KeyInfo = VFPerUserState::KeyInfo;
using KeyType = VFPerUserState::KeyType;

const char* typeName(KeyType type) {
  switch (type) {
    case KeyType::String: return "string";
    case KeyType::Boolean: return "boolean";
    case KeyType::Array: return "array";
    case KeyType::Integer: return "integer";
  }
  return "string";
}

std::string mistyped(const KeyInfo& row) {
  const bool an = row.type == KeyType::Array || row.type == KeyType::Integer;
  return std::string(row.key) + (an ? " is an " : " is a ") +
         typeName(row.type);
}

bool holdsType(const Value& value, KeyType type) {
  switch (type) {
    case KeyType::String: return value.asString() != nullptr;
    case KeyType::Boolean: return value.asBoolean().has_value();
    case KeyType::Array: return value.asArray() != nullptr;
    case KeyType::Integer: return value.asInteger().has_value();  // within int64, as the record reads
  }
  return false;
}

// A typed key's VALUE without a type option is read as its type: an array
// in the --plist form, the one way to give one.
Type optionFor(KeyType type) {
  switch (type) {
    case KeyType::String: return Type::String;
    case KeyType::Boolean: return Type::Bool;
    case KeyType::Array: return Type::Plist;
    case KeyType::Integer: return Type::Int;
  }
  return Type::String;
}

// VALUE as the key takes it: a free-form key as the option says (text
// without one), a typed key as its type, with an option that makes another
// type refused before anything is parsed and a --plist value of another
// type after. kDone with value set, or the exit status with the message
// given.
int valueForKey(const std::string& domain, const std::string& key, std::optional<Type> option,
                const std::string& text, Value& value) {
  const KeyInfo* row = VFPerUserState::storedKey(domain, key);
  const Type type = option.value_or(row ? optionFor(row->type) : Type::String);
  if (row && type != Type::Plist && type != optionFor(row->type))
    return fail(kUsage, mistyped(*row));
  Parsed parsed = parseValue(type, text);
  if (parsed.value.isNull() && row && !option && row->type == KeyType::Array)
    return usageError(mistyped(*row) + ": give it as an XML property list");
  if (parsed.value.isNull()) return usageError(parsed.error);
  if (row && !holdsType(parsed.value, row->type)) return fail(kUsage, mistyped(*row));
  value = std::move(parsed.value);
  return kDone;
}

// An import into one of the record's domains holds its typed keys with
// their types, or is refused whole (the first such key in key order named).
int refuseMistyped(const std::string& domain, const Value::Dictionary& entries) {
  for (const auto& [key, value] : entries) {
    const KeyInfo* row = VFPerUserState::storedKey(domain, key);
    if (row && !holdsType(value, row->type)) return fail(kUsage, mistyped(*row));
  }
  return kDone;
}

// ---- Output ------------------------------------------------------------------

// The text on standard output: kDone, or the exit status with the reason given.
int writeOut(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
    return kDone;
  return fail(kFailed, std::string("standard output: ") + std::strerror(errno));
}

int print(const Value& value, bool json) {
  std::string text;
  if (json) {
    text = ambrel::json::document(value, ambrel::json::DataForm::Base64);
  } else {
    text = vfhost::plist::toXML(value).value_or(std::string());  // "": cannot print
  }
  if (text.empty()) return fail(kFailed, "cannot print the value (no memory)");
  return writeOut(text);
}

// ---- Commands -----------------------------------------------------------------

struct Options {
  Scope scope = Scope::User;
  bool json = false;
  // Unset means no type option was given: commandWrite then uses String, and main can tell that
  // apart from an explicit --string.
  std::optional<Type> type;
};

// Keeps messages clear about which of two domains of the same name is meant, the user's or the
// managed one.
std::string domainLabel(const std::string& domain, Scope scope) {
  return (scope == Scope::Managed ? "managed domain " : "domain ") + domain;
}

std::string untrustedMessage(const std::string& domain, const std::string& reason) {
  return "managed domain " + domain + " is untrusted: " + reason +
         "; the setup program ignores it";
}

// Before a change of a managed domain: one that does not count is not
// touched (the store refuses it too; this says why). kDone when it may go on.
int refuseUntrusted(const std::string& domain, Scope scope) {
  if (scope != Scope::Managed) return kDone;
  const vfhost::prefs::ManagedTrust trust = vfhost::prefs::managedTrust(domain);
  if (trust.status != vfhost::prefs::ManagedTrust::Untrusted) return kDone;
  return fail(kFailed, untrustedMessage(domain, trust.reason) +
                           "; nothing was changed (check the file, then fix its owner and mode "
                           "or remove it)");
}

// The domain as its file holds it now; status kDone with entries filled, or
// the exit status with the message already given.
int readWhole(const std::string& domain, Scope scope, Value::Dictionary& entries) {
  DomainContents contents = vfhost::prefs::readDomain(domain, scope);
  switch (contents.status) {
    case DomainContents::Untrusted:
      return fail(kFailed, untrustedMessage(domain, contents.reason));
    case DomainContents::Missing:
      return fail(kMissing, domainLabel(domain, scope) + " does not exist");
    case DomainContents::Unparseable:
    case DomainContents::Failed:
      return fail(kFailed, told(contents.failure));
    case DomainContents::Read:
      break;
  }
  entries = std::move(contents.entries);
  return kDone;
}

int commandRead(const std::vector<std::string>& args, const Options& options) {
  if (args.size() < 1 || args.size() > 2) return usageError("read needs DOMAIN and at most one KEY");
  Value::Dictionary entries;
  // The message has already been printed, so the status is passed on without another.
  if (int status = readWhole(args[0], options.scope, entries)) return status;
  if (args.size() == 1) return print(Value::dictionary(std::move(entries)), options.json);
  auto found = entries.find(args[1]);
  // A missing key gives the same status 1 as a missing domain; only the message tells them apart.
  if (found == entries.end())
    return fail(kMissing, "key " + args[1] + " does not exist in " + domainLabel(args[0], options.scope));
  return print(found->second, options.json);
}

int store(const std::string& domain, Scope scope) {
  vfhost::prefs::StoreFailure failure;
  if (!vfhost::prefs::synchronize(domain, scope, failure))
    return fail(kFailed, told(failure) + "; " + domainLabel(domain, scope) + " was not stored");
  return kDone;
}

int commandWrite(const std::vector<std::string>& args, const Options& options) {
  if (args.size() != 3) return usageError("write needs DOMAIN, KEY and VALUE");
  const std::string& key = args[1];
  if (!vfhost::plist::toXML(Value::string(key)))
    return usageError("the key is not UTF-8 or holds a control character");
  Value value;
  if (int status = valueForKey(args[0], key, options.type, args[2], value)) return status;
  if (int status = refuseUntrusted(args[0], options.scope)) return status;
  vfhost::prefs::setValue(key, value, args[0], options.scope);
  return store(args[0], options.scope);
}

int commandDelete(const std::vector<std::string>& args, const Options& options) {
  if (args.size() < 1 || args.size() > 2) return usageError("delete needs DOMAIN and at most one KEY");
  if (int status = refuseUntrusted(args[0], options.scope)) return status;
  if (args.size() == 1) {
    vfhost::prefs::StoreFailure failure;
    if (!vfhost::prefs::deleteDomain(args[0], options.scope, failure))
      return fail(kFailed, told(failure) + "; " + domainLabel(args[0], options.scope) +
                               " was not removed");
    return kDone;
  }
  vfhost::prefs::removeValue(args[1], args[0], options.scope);
  return store(args[0], options.scope);
}

int commandList(const std::vector<std::string>& args, const Options& options) {
  if (!args.empty()) return usageError("list takes no arguments");
  std::string text;
  for (const std::string& domain : vfhost::prefs::domains(options.scope)) {
    text += domain;
    if (options.scope == Scope::Managed) {
      const vfhost::prefs::ManagedTrust trust = vfhost::prefs::managedTrust(domain);
      if (trust.status == vfhost::prefs::ManagedTrust::Untrusted) {
        ambrel::cli::error(kProgram, untrustedMessage(domain, trust.reason));
        text += " (untrusted)";
      }
    }
    text += "\n";
  }
  return writeOut(text);
}

int commandExport(const std::vector<std::string>& args, const Options& options) {
  if (args.size() != 2) return usageError("export needs DOMAIN and FILE");
  Value::Dictionary entries;
  if (int status = readWhole(args[0], options.scope, entries)) return status;
  const Value dictionary = Value::dictionary(std::move(entries));
  if (args[1] == "-") return print(dictionary, false);
  const std::optional<std::string> xml = vfhost::plist::toXML(dictionary);
  if (!xml) return fail(kFailed, args[1] + ": the domain cannot be written as a property list");
  if (const vfhost::FileResult written = vfhost::writeFileAtomically(args[1], *xml, 0600); !written)
    return fail(kFailed, args[1] + ": " + std::strerror(written.error));
  return kDone;
}

// Standard input whole, as readWholeFile reads a file: error EFBIG past
// the cap, or the read's errno.
vfhost::FileRead readStandardInput() {
  vfhost::FileRead read;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, {}};
    if (n == 0) return read;
    read.bytes.append(buffer, static_cast<std::size_t>(n));
    if (read.bytes.size() > vfhost::plist::kMaxFileSize) return {EFBIG, {}};
  }
}

int commandImport(const std::vector<std::string>& args, const Options& options) {
  if (args.size() != 2) return usageError("import needs DOMAIN and FILE");
  // A file that cannot be had is no usage error: it fails as a domain's
  // file that cannot be read does.
  const std::string shown = args[1] == "-" ? "standard input" : args[1];
  vfhost::FileRead read = args[1] == "-" ? readStandardInput()
                                         : vfhost::readWholeFile(args[1], vfhost::plist::kMaxFileSize);
  if (read.error == EFBIG) return fail(kFailed, shown + ": over 16 MiB, the most a domain may hold");
  if (!read) return fail(kFailed, shown + ": " + std::strerror(read.error));
  const std::string text = std::move(read.bytes);
  // Read as the store reads a domain file: a repeated key keeps its last value.
  const Value dictionary =
      vfhost::plist::parse(text, vfhost::plist::DuplicateKeys::KeepLast).value;
  if (!dictionary.asDictionary())
    return usageError(shown + ": holds no property-list dictionary");
  if (int status = refuseMistyped(args[0], *dictionary.asDictionary())) return status;
  if (int status = refuseUntrusted(args[0], options.scope)) return status;
  // Every key is pending before the one synchronize: the merge is a single
  // atomic replacement under the lock.
  for (const auto& [key, value] : *dictionary.asDictionary())
    vfhost::prefs::setValue(key, value, args[0], options.scope);
  return store(args[0], options.scope);
}

// The keys the setup program reads from a domain of its own (the state
// record's key table), then those the domain's file holds: what completion
// offers after a domain. A file that cannot be read adds nothing.
int commandKeys(const std::vector<std::string>& args, const Options& options) {
  if (args.size() != 1) return usageError("keys needs DOMAIN");
  std::vector<std::string> keys;
  for (const VFPerUserState::KeyInfo& row : VFPerUserState::storedKeys()) {
    if (VFPerUserState::storedKey(args[0], row.key) == &row) keys.emplace_back(row.key);
  }
  const DomainContents contents = vfhost::prefs::readDomain(args[0], options.scope);
  for (const auto& [key, value] : contents.entries)
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  std::string text;
  for (const std::string& key : keys) {
    // One a line: a key that holds a line feed cannot be told apart, so it is left out.
    if (key.find('\n') == std::string::npos) text += key + "\n";
  }
  return writeOut(text);
}

// ---- describe ---------------------------------------------------------------------

// One of the key's two files as describe shows it: its value (null when the
// file or the key is not there, or the file cannot be read) and, for a file
// that cannot be read, why.
struct Side {
  Value value;
  std::string problem;
};

Side sideOf(const std::string& domain, const std::string& key, Scope scope) {
  DomainContents contents = vfhost::prefs::readDomain(domain, scope);
  Side side;
  switch (contents.status) {
    case DomainContents::Read:
      if (auto found = contents.entries.find(key); found != contents.entries.end())
        side.value = found->second;
      break;
    case DomainContents::Missing: break;
    case DomainContents::Untrusted: side.problem = untrustedMessage(domain, contents.reason); break;
    case DomainContents::Unparseable:
    case DomainContents::Failed: side.problem = told(contents.failure); break;
  }
  return side;
}

// Who may change the value in effect, as --json names it and as the text
// says it.
struct ChangedBy {
  const char* name;
  const char* text;
};
constexpr ChangedBy kByUser{"user", "the user"};
constexpr ChangedBy kByAdministrator{"administrator", "only the administrator (--managed)"};
constexpr ChangedBy kByBoth{"both", "the user, or the administrator (--managed), whose value wins"};

struct Description {
  const char* type;  // "boolean", "string", "array", "integer", "free-form"
  Value defaultValue, effective;
  ChangedBy changedBy;
};

// What the record makes of the key: a user-load key is the user's value when
// it has the key's type (else the default), whatever the managed file says;
// a managed-load key is the application boolean lookup, the managed file's
// value over the user's; an integer setting is the managed domain's managed
// integer over the setup domain's. A key the record does not read has no default and
// follows the same rule as a managed lookup, without a type: the managed
// value when the administrator set one, else the user's. A managed file that
// cannot be read counts as holding nothing, as for the lookup.
Description describe(const std::string& domain, const std::string& key, const Side& user,
                     const Side& managed) {
  Description d{"free-form", Value(), Value(), kByBoth};
  const bool managedSet = managed.problem.empty() && !managed.value.isNull();
  const KeyInfo* row = VFPerUserState::storedKey(domain, key);
  if (row) {
    d.type = typeName(row->type);
    d.defaultValue = VFPerUserState::defaultValue(*row);
  }
  if (row && row->type == KeyType::Integer) {
    // A setting read from both domains, as the record reads it: the managed
    // file of the managed domain when it holds an integer, else the setup
    // domain's integer, else the default.
    const std::string managedDomain = VFPerUserState::kManagedDomain;
    const Side imposed = domain == managedDomain ? managed : sideOf(managedDomain, key, Scope::Managed);
    const Side own = domain == managedDomain ? sideOf(VFPerUserState::kDomain, key, Scope::User) : user;
    const bool byAdministrator = imposed.problem.empty() && holdsType(imposed.value, row->type);
    d.effective = byAdministrator             ? imposed.value
                  : holdsType(own.value, row->type) ? own.value
                                                    : d.defaultValue;
    d.changedBy = byAdministrator ? kByAdministrator : kByBoth;
    return d;
  }
  if (row && row->userLoad) {
    d.effective = holdsType(user.value, row->type) ? user.value : d.defaultValue;
    d.changedBy = kByUser;
    return d;
  }
  if (row && row->managedLoad) {
    d.effective = Value::boolean(vfhost::prefs::appBooleanLookup(key, domain));
  } else {
    d.effective = managedSet ? managed.value : user.value;
  }
  if (managedSet) d.changedBy = kByAdministrator;
  return d;
}

// A value on one line: its JSON text without the line breaks and indents
// (a JSON text holds no line break of its own: texts escape theirs).
std::string oneLine(const Value& value) {
  const std::string text = ambrel::json::document(value, ambrel::json::DataForm::Base64);
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      line += text[i];
      continue;
    }
    while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
    if (!line.empty() && line.back() == ',' && i + 1 < text.size()) line += ' ';
  }
  return line;
}

int commandDescribe(const std::vector<std::string>& args, const Options& options) {
  if (args.size() != 2) return usageError("describe needs DOMAIN and KEY");
  const std::string& domain = args[0];
  const std::string& key = args[1];
  // Printed as it is below: no key a file can hold has a control character.
  if (!vfhost::plist::toXML(Value::string(key)))
    return usageError("the key is not UTF-8 or holds a control character");
  const Side user = sideOf(domain, key, Scope::User);
  const Side managed = sideOf(domain, key, Scope::Managed);
  const Description d = describe(domain, key, user, managed);
  std::string text;
  if (options.json) {
    Value::Dictionary fields{{"domain", Value::string(domain)},
                             {"key", Value::string(key)},
                             {"type", Value::string(d.type)},
                             {"default", d.defaultValue},
                             {"user", user.value},
                             {"managed", managed.value},
                             {"effective", d.effective},
                             {"changedBy", Value::string(d.changedBy.name)}};
    text = ambrel::json::document(Value::dictionary(std::move(fields)),
                                  ambrel::json::DataForm::Base64);
  } else {
    auto shown = [](const Side& side) {
      if (!side.problem.empty()) return std::string("cannot be read");
      return side.value.isNull() ? std::string("not set") : oneLine(side.value);
    };
    auto orNone = [](const Value& value) {
      return value.isNull() ? std::string("none") : oneLine(value);
    };
    text = "key: " + key + "\ndomain: " + domain + "\ntype: " + d.type +
           "\ndefault: " + orNone(d.defaultValue) + "\nuser: " + shown(user) +
           "\nmanaged: " + shown(managed) + "\neffective: " + orNone(d.effective) +
           "\nchanged by: " + d.changedBy.text + "\n";
  }
  if (int status = writeOut(text)) return status;
  int status = kDone;
  for (const Side* side : {&user, &managed})
    if (!side->problem.empty()) status = fail(kFailed, side->problem);
  return status;
}

// Ties a command word to its function. takesDomain makes main check the first operand as a domain
// name; run gets the operands without the command word, must check their number itself and returns
// the exit status.
struct Command {
  const char* name;
  bool takesDomain;
  bool changes;
  int (*run)(const std::vector<std::string>&, const Options&);
};

constexpr Command kCommands[] = {
    {"read", true, false, commandRead},     {"write", true, true, commandWrite},
    {"delete", true, true, commandDelete},  {"list", false, false, commandList},
    {"export", true, false, commandExport}, {"import", true, true, commandImport},
    {"describe", true, false, commandDescribe}, {"keys", true, false, commandKeys},
};

}  // namespace

int main(int argc, char** argv) {
  enum : int { kRoot = 256, kManaged, kJson, kVersion, kTypeBase };
  const std::vector<option> kLong = {
      {"root", required_argument, nullptr, kRoot},
      {"managed", no_argument, nullptr, kManaged},
      {"json", no_argument, nullptr, kJson},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {"string", no_argument, nullptr, kTypeBase + static_cast<int>(Type::String)},
      {"bool", no_argument, nullptr, kTypeBase + static_cast<int>(Type::Bool)},
      {"int", no_argument, nullptr, kTypeBase + static_cast<int>(Type::Int)},
      {"real", no_argument, nullptr, kTypeBase + static_cast<int>(Type::Real)},
      {"date", no_argument, nullptr, kTypeBase + static_cast<int>(Type::Date)},
      {"data", no_argument, nullptr, kTypeBase + static_cast<int>(Type::Data)},
      {"plist", no_argument, nullptr, kTypeBase + static_cast<int>(Type::Plist)},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  std::optional<std::string> root;
  bool help = false, version = false, twoTypes = false;
  std::vector<std::string> args;
  const bool parsed = ambrel::cli::parse(
      kProgram, argc, argv, "h", kLong,
      [&](int opt, const char* value) {
        switch (opt) {
          case kRoot: root = value; break;
          case kManaged: options.scope = Scope::Managed; break;
          case kJson: options.json = true; break;
          case 'h': help = true; break;
          case kVersion: version = true; break;
          default:
            if (opt >= kTypeBase) {
              const Type type = static_cast<Type>(opt - kTypeBase);
              if (options.type && *options.type != type) twoTypes = true;
              options.type = type;
            }
            break;
        }
      },
      [&](const char* operand) { args.emplace_back(operand); });
  if (!parsed) return kUsage;
  if (help) {
    usage(stdout);
    return kDone;
  }
  if (version) {
    ambrel::cli::printVersion(kProgram);
    return kDone;
  }
  if (twoTypes) return usageError("give one value type only");
  if (args.empty()) return usageError("no command given");
  const Command* command = nullptr;
  for (const Command& candidate : kCommands)
    if (args[0] == candidate.name) command = &candidate;
  if (command == nullptr) return usageError("unknown command " + args[0]);
  args.erase(args.begin());
  if (options.type && std::strcmp(command->name, "write") != 0)
    return usageError("a value type goes with write only");
  if (command->takesDomain && !args.empty()) {
    if (std::string why = reverseDomainProblem(args[0]); !why.empty())
      return usageError(args[0] + ": not a reverse-domain name (" + why + ")");
  }

  if (root) {
    std::string resolved;
    if (!ambrel::cli::resolveRoot(kProgram, *root, resolved)) return kUsage;
    vfhost::setSystemRoot(resolved);
  }
  // Every user may look at the managed files (mode 0644); only root changes them.
  if (options.scope == Scope::Managed && command->changes && ::geteuid() != 0)
    return usageError(std::string("--managed ") + command->name +
                      " is for root only: other users may only read the managed domains");
  return command->run(args, options);
}
