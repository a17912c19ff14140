// SPDX-License-Identifier: MIT
#pragma once

// What the commands share on their command lines: getopt_long parsing with
// messages of our own, the check of --root, and errors on standard error as
// "program: message". Failure rule: a refused command line is reported here
// and the caller exits with the usage status (2) before it reads or writes
// anything else.

#include <getopt.h>

#include <functional>
#include <string>
#include <vector>

namespace ambrel::cli {

// Writes "program: message" and a line feed to standard error.
void error(const char* program, const std::string& message);

// Runs getopt_long over the arguments and hands each option (its val and its
// value, or null) to onOption. A missing value, an unknown option, a value
// given to an option that takes none, and any argument that is no option
// are reported (the first of them, naming the option as it was written)
// with a pointer to --help, and give false; but when "--help" (the entry of
// longOptions named "help", or its short form) stands anywhere before "--",
// nothing is reported and the answer is true, so that the caller prints its
// help. Either way every good option has gone to onOption. longOptions ends
// with the all-zero entry. Main thread, once per process or after the last
// parse has returned.
[[nodiscard]] bool parse(const char* program, int argc, char** argv, const char* shortOptions,
                         const std::vector<option>& longOptions,
                         const std::function<void(int val, const char* value)>& onOption);

// As parse, for a command line of options and operands (a subcommand and
// its arguments): options may come before, between and after the operands,
// each operand goes to onOperand in the order given, and everything after
// "--" is an operand ("-" always is one).
[[nodiscard]] bool parse(const char* program, int argc, char** argv, const char* shortOptions,
                         const std::vector<option>& longOptions,
                         const std::function<void(int val, const char* value)>& onOption,
                         const std::function<void(const char* operand)>& onOperand);

// Reports a command line refused after parsing: "program: message" and the
// pointer to --help that parse gives.
void usageError(const char* program, const std::string& message);

// The --root value as an absolute path without links, or false (reported)
// when it is no existing folder.
[[nodiscard]] bool resolveRoot(const char* program, const std::string& root, std::string& resolved);

// What each of this package's commands that runs a cleanup does before its
// first thread: the stop signals (SIGTERM, SIGINT, SIGHUP) are taken by a
// thread of their own (vfhost::startStopSignalThread). Main thread, before
// any other thread starts.
void takeStopSignals();

// The exit status of a command stopped by a signal: 128 + its number.
[[nodiscard]] inline constexpr int stoppedExitStatus(int signal) { return 128 + signal; }

// When a stop was asked for: "program: stopped by SIGTERM; the next run
// finishes the work" on standard error, and stoppedExitStatus of the
// signal; 0 when none was. Any thread.
[[nodiscard]] int reportStop(const char* program);

// "program VERSION" on standard output; the version is the build's.
void printVersion(const char* program);

}  // namespace ambrel::cli
