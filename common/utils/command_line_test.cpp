/*
 * Exercises CommandLineArgs through ParseArgs, which prepends a program path as argv[0] and passes
 * the strings' c_str pointers. The store is process-wide, so each test parses its own command line
 * first, and each parse replaces the one before. ErrorOf turns a throwing call into its message so
 * that exact texts can be compared.
 */
#include "common/utils/command_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void ParseArgs(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/norvane/bin/norvane");
  std::vector<const char*> argv;
  // The pointers stay valid while args lives, which covers the Parse call.
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  CommandLineArgs::Parse(static_cast<int>(argv.size()), argv.data());
}

std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // An empty result means nothing was thrown; no expected message in these tests is empty.
  return "";
}

TEST(CommandLineArgsTest, ParsesOptionsAndTheirValues) {
  // Covers multi-value, single-value and valueless options, the empty-named option "--", and "-"
  // and "" as values.
  ParseArgs({"--datadir", "/a", "/b", "--user", "root", "--console", "--", "x", "--level", "-", ""});

  EXPECT_TRUE(CommandLineArgs::IsSet("datadir"));
  EXPECT_EQ("/a", CommandLineArgs::GetValue("datadir", 0));
  EXPECT_EQ("/b", CommandLineArgs::GetValue("datadir", 1));
  EXPECT_EQ("root", CommandLineArgs::GetValue("user"));
  EXPECT_TRUE(CommandLineArgs::IsSet("console"));
  EXPECT_FALSE(CommandLineArgs::HasValue("console"));
  // "--" alone is the option with the empty name; "-" and "" are values.
  EXPECT_EQ("x", CommandLineArgs::GetValue(""));
  EXPECT_EQ("-", CommandLineArgs::GetValue("level", 0));
  EXPECT_EQ("", CommandLineArgs::GetValue("level", 1));
  EXPECT_FALSE(CommandLineArgs::IsSet("logdir"));
  // Stored names have their two dashes removed, so "-datadir" is a different, unset name.
  EXPECT_FALSE(CommandLineArgs::IsSet("-datadir"));

  // Parsing only argv[0] replaces the store with an empty one.
  ParseArgs({});
  EXPECT_FALSE(CommandLineArgs::IsSet("datadir"));
  EXPECT_FALSE(CommandLineArgs::IsSet(""));
}

TEST(CommandLineArgsTest, QueryErrors) {
  ParseArgs({"--datadir", "/a", "/b", "--console"});

  EXPECT_EQ("The specified option is not set: logdir", ErrorOf([] { CommandLineArgs::HasValue("logdir"); }));
  EXPECT_EQ("The specified option is not set: logdir", ErrorOf([] { CommandLineArgs::GetValue("logdir"); }));
  EXPECT_EQ("Value not found for the specified option: console",
            ErrorOf([] { CommandLineArgs::GetValue("console", 0); }));
  // Index 2 of a two-value option is past its end.
  EXPECT_EQ("\"datadir\" option does not have 2-th value.",
            ErrorOf([] { CommandLineArgs::GetValue("datadir", 2); }));
  // Invalid UTF-8 in a name is dropped from the message.
  EXPECT_EQ("The specified option is not set: ab", ErrorOf([] {
              // The bytes between a and b are not valid UTF-8, so Clean drops them and the message
              // shows "ab".
              CommandLineArgs::HasValue(
                  "a\xff\xfe"
                  "b");
            }));
}

TEST(CommandLineArgsTest, SyntaxErrorsKeepThePreviousStore) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // In the last case the byte after the dash is not valid UTF-8 on its own, so only "-" shows in
  // the message.
  const Case cases[] = {
      {{"daemon"}, "-- expected before \"daemon\"."},
      {{"--user", "-x"}, "-- expected before \"-x\"."},
      {{"--user", "-5"}, "-- expected before \"-5\"."},
      {{"-"}, "-- expected before \"-\"."},
      {{""}, "-- expected before \"\"."},
      {{"--daemon", "--daemon"}, "Duplicated parameter."},
      {{"--a", "1", "--b", "--a"}, "Duplicated parameter."},
      {{"--x", "-\xc3"}, "-- expected before \"-\"."},
  };
  for (const Case& c : cases) {
    // Setting "--console" each round shows that a failed parse keeps it set and stores none of the
    // failing line's options.
    ParseArgs({"--console"});
    EXPECT_EQ(c.error, ErrorOf([&] { ParseArgs(c.args); })) << c.args[0];
    EXPECT_TRUE(CommandLineArgs::IsSet("console"));
    EXPECT_FALSE(CommandLineArgs::IsSet("daemon"));
    EXPECT_FALSE(CommandLineArgs::IsSet("user"));
  }
}

}  // namespace
