// SPDX-License-Identifier: MIT
// Reads and sets preferences domains for users and administrators: the
// setup program's own domain, any other of the user's, and (as root) the
// managed domains under the system root. It works through the preferences
// store itself (host/preferences.h), so its writes take the same lock,
// re-read and merge as every other writer's: it is never a second writer.
//
// A managed file that the setup program would not trust (the store's own
// rule, vfhost::prefs::managedTrust) is shown as untrusted and never read
// into a write: writing to it is refused, so that nothing a user planted
// there is ever merged into a file that root makes trusted.
//
// Exit status: 0 done, 1 no such domain or key (read, export), 2 usage or
// a value that does not parse, 3 a store that failed, a file that cannot
// be read as a property list, or an untrusted managed file (read, export,
// write, import, delete).
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base64.h"
#include "host/file_ops.h"
#include "host/places.h"
#include "host/plist.h"
#include "host/preferences.h"
#include "tools/command_line.h"
#include "tools/json.h"

namespace {

using vfhost::plist::Value;
using vfhost::prefs::DomainContents;
using vfhost::prefs::Scope;

constexpr const char* kProgram = "ambrel-defaults";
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
      "                              --int     a decimal 64-bit integer\n"
      "                              --real    a decimal number (1.5, -2e-3, inf, nan)\n"
      "                              --date    ISO 8601: 2026-12-24, 2026-12-24T18:00:00Z\n"
      "                                        or 2026-12-24T19:00:00+01:00\n"
      "                              --data    base64\n"
      "                              --plist   a whole value as an XML property list\n"
      "                            a VALUE that begins with \"-\" goes after \"--\"\n"
      "  delete DOMAIN [KEY]       remove the key, or the whole domain\n"
      "  list                      print the domains that have a file, one a line\n"
      "                            (with --managed, \" (untrusted)\" after one that the\n"
      "                            setup program ignores)\n"
      "  export DOMAIN FILE        write the domain to FILE as an XML property list\n"
      "                            (\"-\": standard output)\n"
      "  import DOMAIN FILE        merge the dictionary in FILE (\"-\": standard input)\n"
      "                            into the domain, in one atomic store\n"
      "\n"
      "Options:\n"
      "  --root DIR    resolve the system's fixed paths under DIR (default /); DIR\n"
      "                must be an existing folder\n"
      "  --managed     act on the managed domain under <root>/etc/ambrel/managed\n"
      "                (root only; files owned by root, mode 0644). A managed\n"
      "                file, or a folder above it, that is a link, writable by\n"
      "                group or others, or (at the real /) not owned by root is\n"
      "                untrusted: the setup program ignores it, and it is\n"
      "                neither read nor written here\n"
      "  --json        print values as JSON (dates as ISO 8601 text, data as base64\n"
      "                text, infinite and NaN reals as null)\n"
      "  -h, --help    print this text\n"
      "  --version     print the version\n"
      "\n"
      "DOMAIN is a reverse-domain name of letters, digits, \".\", \"_\" and \"-\", such as\n"
      "com.ostrel.Ambrel. A user's domains live in\n"
      "${XDG_CONFIG_HOME:-~/.config}/ambrel/preferences/DOMAIN.plist.\n"
      "\n"
      "Exit status: 0 done; 1 no such domain or key (read, export); 2 usage, or a\n"
      "value or file that does not parse; 3 the store failed, the domain's file\n"
      "cannot be read as a property list, or the managed file is untrusted.\n");
}

int fail(int status, const std::string& message) {
  ambrel::cli::error(kProgram, message);
  return status;
}

int usageError(const std::string& message) {
  ambrel::cli::usageError(kProgram, message);
  return kUsage;
}

// Labels of [A-Za-z0-9_-] joined by single dots, at least two of them: a
// name that can never step out of the preferences folder.
bool isReverseDomain(std::string_view name) {
  int labels = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty()) return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
      if (!ok) return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

// ---- Values from the command line -----------------------------------------

enum class Type { String, Bool, Int, Real, Date, Data, Plist };

struct Parsed {
  Value value;
  std::string error;  // why it did not parse, when value is null
};

Parsed parsed(Value value) { return {std::move(value), {}}; }
Parsed refused(std::string why) { return {Value(), std::move(why)}; }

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
  std::string xml = "<plist><";
  xml += element;
  xml += '>';
  xml += text;
  xml += "</";
  xml += element;
  xml += "></plist>";
  return vfhost::plist::fromXML(xml);
}

bool onlyCharacters(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

Parsed parseDate(std::string_view text) {
  // YYYY-MM-DD, optionally THH:MM:SS and then Z or an offset +HH:MM / -HH:MM.
  constexpr std::string_view kDigits = "0123456789";
  auto digitsAt = [&](std::size_t at, std::size_t count) {
    return text.size() >= at + count && onlyCharacters(text.substr(at, count), kDigits);
  };
  const bool dateOk = digitsAt(0, 4) && text.size() >= 10 && text[4] == '-' && digitsAt(5, 2) &&
                      text[7] == '-' && digitsAt(8, 2);
  if (!dateOk) return refused("not an ISO 8601 date: " + std::string(text));
  std::string utc(text.substr(0, 10));
  std::int64_t offset = 0;
  if (text.size() == 10) {
    utc += "T00:00:00Z";
  } else {
    const bool timeOk = text.size() >= 19 && text[10] == 'T' && digitsAt(11, 2) &&
                        text[13] == ':' && digitsAt(14, 2) && text[16] == ':' && digitsAt(17, 2);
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
      if (hours > 23 || minutes > 59) return refused("not a time-zone offset: " + std::string(zone));
      offset = (zone[0] == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
    }
  }
  Value local = readScalar("date", utc);
  if (!local.asDate()) return refused("not a date that exists: " + std::string(text));
  Value when = Value::date({local.asDate()->unixSeconds - offset});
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
      std::int64_t number = 0;
      std::string_view digits = text;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
          digits.starts_with('+'))
        return refused("not a 64-bit decimal integer: " + text);
      return parsed(Value::integer(number));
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

// ---- Output ------------------------------------------------------------------

bool writeOut(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

int print(const Value& value, bool json) {
  std::string text;
  if (json) {
    text = ambrel::json::document(value, ambrel::json::DataForm::Base64);
  } else {
    text = vfhost::plist::toXML(value).value_or(std::string());  // "": cannot print
  }
  if (text.empty() || !writeOut(text)) return fail(kFailed, "cannot print the value");
  return kDone;
}

// ---- Commands -----------------------------------------------------------------

struct Options {
  Scope scope = Scope::User;
  bool json = false;
  std::optional<Type> type;
};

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
      return fail(kFailed, "the file of " + domainLabel(domain, scope) +
                               " is not a property-list dictionary (corrupt or over 16 MiB)");
    case DomainContents::Failed:
      return fail(kFailed, "cannot read the file of " + domainLabel(domain, scope));
    case DomainContents::Read:
      break;
  }
  entries = std::move(contents.entries);
  return kDone;
}

int commandRead(const std::vector<std::string>& args, const Options& options) {
  if (args.size() < 1 || args.size() > 2) return usageError("read needs DOMAIN and at most one KEY");
  Value::Dictionary entries;
  if (int status = readWhole(args[0], options.scope, entries)) return status;
  if (args.size() == 1) return print(Value::dictionary(std::move(entries)), options.json);
  auto found = entries.find(args[1]);
  if (found == entries.end())
    return fail(kMissing, "key " + args[1] + " does not exist in " + domainLabel(args[0], options.scope));
  return print(found->second, options.json);
}

int store(const std::string& domain, Scope scope) {
  if (!vfhost::prefs::synchronize(domain, scope))
    return fail(kFailed, "cannot store " + domainLabel(domain, scope) +
                             " (its folder or file cannot be made, locked, read or written)");
  return kDone;
}

int commandWrite(const std::vector<std::string>& args, const Options& options) {
  if (args.size() != 3) return usageError("write needs DOMAIN, KEY and VALUE");
  const std::string& key = args[1];
  if (!vfhost::plist::toXML(Value::string(key)))
    return usageError("the key is not UTF-8 or holds a control character");
  Parsed value = parseValue(options.type.value_or(Type::String), args[2]);
  if (value.value.isNull()) return usageError(value.error);
  if (int status = refuseUntrusted(args[0], options.scope)) return status;
  vfhost::prefs::setValue(key, value.value, args[0], options.scope);
  return store(args[0], options.scope);
}

int commandDelete(const std::vector<std::string>& args, const Options& options) {
  if (args.size() < 1 || args.size() > 2) return usageError("delete needs DOMAIN and at most one KEY");
  if (int status = refuseUntrusted(args[0], options.scope)) return status;
  if (args.size() == 1) {
    if (!vfhost::prefs::deleteDomain(args[0], options.scope))
      return fail(kFailed, "cannot remove " + domainLabel(args[0], options.scope));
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
  return writeOut(text) ? kDone : fail(kFailed, "cannot print the list");
}

int commandExport(const std::vector<std::string>& args, const Options& options) {
  if (args.size() != 2) return usageError("export needs DOMAIN and FILE");
  Value::Dictionary entries;
  if (int status = readWhole(args[0], options.scope, entries)) return status;
  const Value dictionary = Value::dictionary(std::move(entries));
  if (args[1] == "-") return print(dictionary, false);
  if (!vfhost::plist::writeDictionaryFile(dictionary, args[1], 0600))
    return fail(kFailed, "cannot write " + args[1]);
  return kDone;
}

std::optional<std::string> readStandardInput() {
  std::string text;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    text.append(buffer, n);
    if (text.size() > vfhost::plist::kMaxFileSize) return std::nullopt;
    if (n < sizeof buffer) return std::ferror(stdin) ? std::nullopt : std::optional(text);
  }
}

int commandImport(const std::vector<std::string>& args, const Options& options) {
  if (args.size() != 2) return usageError("import needs DOMAIN and FILE");
  std::string text;
  if (args[1] == "-") {
    std::optional<std::string> input = readStandardInput();
    if (!input) return usageError("cannot read standard input (or it is over 16 MiB)");
    text = std::move(*input);
  } else if (vfhost::FileRead read = vfhost::readWholeFile(args[1], vfhost::plist::kMaxFileSize)) {
    text = std::move(read.bytes);
  }
  // Read as the store reads a domain file: a repeated key keeps its last value.
  const Value dictionary =
      vfhost::plist::parse(text, vfhost::plist::DuplicateKeys::KeepLast).value;
  if (!dictionary.asDictionary())
    return usageError(args[1] + " holds no property-list dictionary (or cannot be read)");
  if (int status = refuseUntrusted(args[0], options.scope)) return status;
  // Every key is pending before the one synchronize: the merge is a single
  // atomic replacement under the lock.
  for (const auto& [key, value] : *dictionary.asDictionary())
    vfhost::prefs::setValue(key, value, args[0], options.scope);
  return store(args[0], options.scope);
}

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
  if (command->takesDomain && !args.empty() && !isReverseDomain(args[0]))
    return usageError("not a reverse-domain name of [A-Za-z0-9._-]: " + args[0]);

  if (root) {
    std::string resolved;
    if (!ambrel::cli::resolveRoot(kProgram, *root, resolved)) return kUsage;
    vfhost::setSystemRoot(resolved);
  }
  if (options.scope == Scope::Managed && ::geteuid() != 0)
    return usageError("--managed is for root only");
  return command->run(args, options);
}
