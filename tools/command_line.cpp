// SPDX-License-Identifier: MIT
#include "tools/command_line.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/bus/stop_signals.h"

namespace ambrel::cli {

namespace {

// The option as the user wrote it: "--root" of "--root=x", or "-r".
std::string writtenOption(const char* argument, int shortOption) {
  // The argument is null when getopt had already passed the last one; it then counts as empty
  // text.
  std::string_view written = argument ? argument : "";
  // Without a '=' find gives npos, and substr then keeps the whole argument.
  if (written.starts_with("--")) return std::string(written.substr(0, written.find('=')));
  // In a cluster the argument names several options, so the letter getopt stopped at is used: for
  // "-qx" with x unknown this gives "-x". The range test keeps out long-only options, whose val
  // may be a number such as 1000.
  if (shortOption > 0 && shortOption < 128) return std::string("-") + static_cast<char>(shortOption);
  return std::string(written);
}

}  // namespace

void error(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
}

void takeStopSignals() {
  // Without the thread the signals keep their default action: the process
  // ends at once, which the next run copes with as with a kill.
  (void)vfhost::startStopSignalThread();
}

int reportStop(const char* program) {
  const int signal = vfhost::stopSignal();
  if (signal == 0) return 0;
  error(program, "stopped by " + vfhost::stopSignalName(signal) + "; the next run finishes the work");
  return stoppedExitStatus(signal);
}

namespace {

void pointToHelp(const char* program) {
  std::fprintf(stderr, "Try '%s --help' for more information.\n", program);
}

// The val of the "--help" entry, or 0 when there is none.
int helpOption(const std::vector<option>& longOptions) {
  for (const option& entry : longOptions)
    if (entry.name != nullptr && std::string_view(entry.name) == "help") return entry.val;
  return 0;
}

bool parseArguments(const char* program, int argc, char** argv, const char* shortOptions,
                    const std::vector<option>& longOptions,
                    const std::function<void(int val, const char* value)>& onOption,
                    const std::function<void(const char* operand)>* onOperand) {
  // No reordering, so the argument being looked at is argv[optind] as it
  // was before the call: '-' hands each operand over as the value of option
  // 1. ':' makes a missing value ':' and keeps getopt's own messages off.
  const std::string optionString = std::string("-:") + shortOptions;
  opterr = 0;
  optind = 0;  // glibc: start over, reading the ordering from optionString again
  // The whole line is read before anything is refused: --help anywhere
  // before "--" wins over every fault, as it does for the system's own tools.
  const int help = helpOption(longOptions);
  bool helpAsked = false;
  std::string refusal;  // the first fault
  auto refuse = [&](std::string message) {
    if (refusal.empty()) refusal = std::move(message);
  };
  auto operand = [&](const char* text) {
    if (onOperand) {
      (*onOperand)(text);
    } else {
      refuse(std::string("unexpected argument '") + text + "'");
    }
  };
  for (;;) {
    const int previous = optind == 0 ? 1 : optind;
    const int c = getopt_long(argc, argv, optionString.c_str(), longOptions.data(), nullptr);
    if (c == -1) break;
    const char* argument = previous < argc ? argv[previous] : nullptr;
    if (c == 1) {
      operand(optarg);
    } else if (c == ':') {
      refuse("option '" + writtenOption(argument, optopt) + "' needs a value");
    } else if (c == '?') {
      const std::string written = writtenOption(argument, optopt);
      const bool valueGiven = std::string_view(argument ? argument : "").starts_with("--") &&
                              std::strchr(argument, '=') != nullptr && optopt != 0;
      refuse(valueGiven ? "option '" + written + "' takes no value"
                        : "unknown option '" + written + "'");
    } else {
      if (help != 0 && c == help) helpAsked = true;
      onOption(c, optarg);
    }
  }
  // What follows "--".
  for (; optind < argc; ++optind) operand(argv[optind]);
  if (helpAsked || refusal.empty()) return true;
  error(program, refusal);
  pointToHelp(program);
  return false;
}

}  // namespace

bool parse(const char* program, int argc, char** argv, const char* shortOptions,
           const std::vector<option>& longOptions,
           const std::function<void(int val, const char* value)>& onOption) {
  return parseArguments(program, argc, argv, shortOptions, longOptions, onOption, nullptr);
}

// The callback's address is used only during the call, so a temporary will do.
bool parse(const char* program, int argc, char** argv, const char* shortOptions,
           const std::vector<option>& longOptions,
           const std::function<void(int val, const char* value)>& onOption,
           const std::function<void(const char* operand)>& onOperand) {
  return parseArguments(program, argc, argv, shortOptions, longOptions, onOption, &onOperand);
}

void usageError(const char* program, const std::string& message) {
  error(program, message);
  pointToHelp(program);
}

// Leaves resolved untouched on failure. The stat comes before realpath because realpath would also
// accept a plain file; stat follows links, so a link to a folder is accepted.
bool resolveRoot(const char* program, const std::string& root, std::string& resolved) {
  if (root.empty()) {
    error(program, "--root: an empty path is no folder");
    return false;
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    error(program, "--root '" + root + "': " + std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error(program, "--root '" + root + "': not a folder");
    return false;
  }
  // realpath with a caller's buffer needs room for PATH_MAX bytes.
  char buffer[PATH_MAX];
  if (!::realpath(root.c_str(), buffer)) {
    error(program, "--root '" + root + "': " + std::strerror(errno));
    return false;
  }
  resolved = buffer;
  return true;
}

void printVersion(const char* program) { std::printf("%s %s\n", program, VF_PROJECT_VERSION); }

}  // namespace ambrel::cli
