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
// are reported (naming the option as it was written) with a pointer to
// --help, and give false. longOptions ends with the all-zero entry.
bool parse(const char* program, int argc, char** argv, const char* shortOptions,
           const std::vector<option>& longOptions,
           const std::function<void(int val, const char* value)>& onOption);

// The --root value as an absolute path without links, or false (reported)
// when it is no existing folder.
bool resolveRoot(const char* program, const std::string& root, std::string& resolved);

// "program VERSION" on standard output; the version is the build's.
void printVersion(const char* program);

}  // namespace ambrel::cli
