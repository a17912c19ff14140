// SPDX-License-Identifier: MIT
#include "tools/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs tables of argument lists through both overloads of parse and checks the answer together
// with what reached the callbacks. The first table joins options and operands into one string as
// they arrive, so their order is tested along with their values; the second only notes whether the
// help option was delivered. Both tests put a program name in front of the arguments and build the
// null-terminated pointer array that main would get.
struct ParseCase {
  const char* name;
  std::vector<std::string> arguments;
  bool withOperands;
  bool ok;
  std::string seen;  // options as "-x" or "-x=value", operands as they are, space separated
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages;
// otherwise it would fall back to dumping the struct's bytes.
void PrintTo(const ParseCase& row, std::ostream* out) { *out << row.name; }

class Parse : public ::testing::TestWithParam<ParseCase> {};

// Each row runs in the same process as the rows before it: a parse must
// start over whatever the last one left in getopt's state.
TEST_P(Parse, OptionsAndOperandsInTheirOrder) {
  const ParseCase& row = GetParam();
  std::vector<std::string> storage = row.arguments;
  // getopt_long starts reading at index 1, so without a program name the first real argument would
  // be skipped.
  storage.insert(storage.begin(), "prog");
  std::vector<char*> argv;
  // The pointers are taken only after the insert above, which may move the strings, and they stay
  // good as long as storage is left alone. getopt_long may reorder the pointers, not the strings.
  for (std::string& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The two option lists overlap only in 'r': --json has no short form here, and -q has no long
  // one.
  const std::vector<option> options = {{"root", required_argument, nullptr, 'r'},
                                       {"json", no_argument, nullptr, 'j'},
                                       {nullptr, 0, nullptr, 0}};
  std::string seen;
  auto onOption = [&](int val, const char* value) {
    // A null value adds no "=", which keeps a flag ("-j") distinct from an option with a value
    // ("-r=/r").
    seen += std::string(seen.empty() ? "" : " ") + "-" + static_cast<char>(val) +
            (value ? std::string("=") + value : std::string());
  };
  auto onOperand = [&](const char* operand) { seen += (seen.empty() ? "" : " ") + std::string(operand); };
  const int argc = static_cast<int>(storage.size());
  const bool ok = row.withOperands
                      ? ambrel::cli::parse("prog", argc, argv.data(), "r:q", options, onOption, onOperand)
                      : ambrel::cli::parse("prog", argc, argv.data(), "r:q", options, onOption);
  EXPECT_EQ(ok, row.ok);
  // A refused row's text is not compared, because good options still arrive: {"--json", "read"}
  // without operands leaves "-j" here while its row holds "".
  if (row.ok) EXPECT_EQ(seen, row.seen);
}

// In the "shortCluster" row, q takes no value, so reading goes on to r within the same word;
// nothing follows r there, so it takes the next argument, giving "-q -r=/r".
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Parse,
    ::testing::Values(
        ParseCase{"optionsOnly", {"--root", "/r", "--json", "-q"}, false, true, "-r=/r -j -q"},
        ParseCase{"valueAfterEquals", {"--root=/r"}, false, true, "-r=/r"},
        ParseCase{"abbreviated", {"--ro=/r", "--js"}, false, true, "-r=/r -j"},
        ParseCase{"operandRefusedWithoutOperands", {"--json", "read"}, false, false, ""},
        ParseCase{"missingValue", {"--root"}, true, false, ""},
        ParseCase{"valueForAFlag", {"--json=1", "read"}, true, false, ""},
        ParseCase{"unknownOption", {"read", "--bogus"}, true, false, ""},
        ParseCase{"operandsBetweenOptions", {"--json", "write", "d", "--root", "/r", "k", "v"}, true,
                  true, "-j write d -r=/r k v"},
        ParseCase{"shortCluster", {"-qr", "/r", "x"}, true, true, "-q -r=/r x"},
        ParseCase{"dashIsAnOperand", {"export", "d", "-"}, true, true, "export d -"},
        ParseCase{"afterDoubleDashAllOperands", {"write", "k", "--", "-5", "--json"}, true, true,
                  "write k -5 --json"},
        ParseCase{"doubleDashLast", {"list", "--"}, true, true, "list"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// --help anywhere before "--" wins over every fault of the line; after it,
// or absent, the first fault is refused as before.
TEST(Parse, HelpWinsOverEveryFault) {
  struct Row {
    std::vector<std::string> arguments;
    bool withOperands;
    bool ok;
    bool help;
  };
  // The same {"--", "--help"} appears twice: without operands it is refused as a stray argument,
  // with operands it is accepted, and in neither case does it count as a request for help.
  const Row rows[] = {
      {{"--help", "--bogus"}, false, true, true},   {{"--bogus", "--help"}, true, true, true},
      {{"--json=1", "-h"}, false, true, true},      {{"stray", "--he"}, false, true, true},
      {{"-qh"}, false, true, true},                 {{"--root"}, false, false, false},
      {{"--", "--help"}, false, false, false},      {{"--bogus", "--", "--help"}, true, false, false},
      {{"--", "--help"}, true, true, false},        {{"stray", "--json"}, false, false, false},
  };
  const std::vector<option> options = {{"root", required_argument, nullptr, 'r'},
                                       {"json", no_argument, nullptr, 'j'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
  for (const Row& row : rows) {
    std::vector<std::string> storage = row.arguments;
    storage.insert(storage.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    bool help = false;
    // Once set, help stays set, whatever options follow it.
    auto onOption = [&](int val, const char*) { help = help || val == 'h'; };
    auto onOperand = [](const char*) {};
    const int argc = static_cast<int>(storage.size());
    const bool ok = row.withOperands
                        ? ambrel::cli::parse("prog", argc, argv.data(), "r:qh", options, onOption, onOperand)
                        : ambrel::cli::parse("prog", argc, argv.data(), "r:qh", options, onOption);
    EXPECT_EQ(ok, row.ok) << ::testing::PrintToString(row.arguments);
    // Checked apart from the answer: true alone would not make a caller print its help, the option
    // must also have been delivered.
    EXPECT_EQ(help, row.help) << ::testing::PrintToString(row.arguments);
  }
}

}  // namespace
