/*
 * Runs argument lists through small flag sets and checks the targets, the leftover words, the
 * printed text and the exit status. The parse helper builds a new set for each call and packs the
 * outcomes into one Parsed, so table rows can't affect one another. The last test builds its own
 * set, since the helper registers no list flag.
 */
#include "flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ombrix {
namespace {

struct Parsed {
  std::string code, server;
  bool force = false;
  std::vector<std::string> rest;
  int exit = -1;  // -1: parsed without an exit request
  std::string err;
};

enum class Words { afterFlags, refused };  // parse or parseAll

Parsed parse(std::vector<std::string> args, Words words = Words::afterFlags) {
  Parsed p;
  // The set keeps pointers into p, which is declared first and so outlives it.
  FlagSet flags("enroll");
  flags.stringFlag("code", &p.code, "", "setup code from the Backups page");
  flags.stringFlag("server", &p.server, "https://example.test", "Ombrix address");
  flags.boolFlag("force", &p.force, false, "replace an existing setup of this machine");
  std::ostringstream err;
  auto s = words == Words::afterFlags ? flags.parse(args, err) : flags.parseAll(args, err);
  // Dereferenced without a check: failures from parse and parseAll are built by failUsage or help,
  // and both attach an ExitRequest.
  if (!s) p.exit = s.error().find<ExitRequest>()->status;
  p.rest = flags.rest();
  p.err = err.str();
  return p;
}

// The less obvious rows: "-code=" counts as a given empty value, so "x" is left over; "-code"
// takes "-force" as its value despite the dash; "--" is dropped from the rest, while "-" stays in
// it.
TEST(FlagsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string code;
    bool force;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-code", "A"}, "A", false, {}},
      {{"--code=A", "--force"}, "A", true, {}},
      {{"-force=false", "-code=", "x"}, "", false, {"x"}},
      {{"--force=true", "then", "-code", "B"}, "", true, {"then", "-code", "B"}},
      {{"-code", "-force"}, "-force", false, {}},
      {{"--", "-code", "C"}, "", false, {"-code", "C"}},
      {{"-", "-code"}, "", false, {"-", "-code"}},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.exit, -1) << p.err;
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.force, c.force);
    EXPECT_EQ(p.rest, c.rest);
  }
  EXPECT_EQ(parse({}).server, "https://example.test");
}

TEST(FlagsTest, ErrorsPrintTheFlagListAndEndWithStatusTwo) {
  // The flags are listed in name order because they live in a std::map. Only server shows a
  // default, as an empty string and false leave no default text.
  const std::string list =
      "Usage of enroll:\n"
      "  -code string\n    \tsetup code from the Backups page\n"
      "  -force\n    \treplace an existing setup of this machine\n"
      "  -server string\n    \tOmbrix address (default \"https://example.test\")\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--code"}, "flag needs an argument: -code"},
      {{"-force=maybe"}, "invalid boolean value \"maybe\" for -force: parse error"},
      {{"---code"}, "bad flag syntax: ---code"},
      {{"-code", "A", "--code=B"}, "flag given twice: -code"},
      {{"--force", "-code", "A", "-force=false"}, "flag given twice: -force"},
      {{"-server=", "-server", "x"}, "flag given twice: -server"},
  };
  // Repeats are counted by name, not by value, so "-server=" already uses up the flag although its
  // value is empty.
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.exit, 2);
    // Compares the whole output, so a message printed twice or a changed list fails too.
    EXPECT_EQ(p.err, c.message + "\n" + list);
  }
  // No flag has these names, so the lookup fails first and parse then treats them as help, with no
  // message before the list.
  for (const char* help : {"-h", "--help", "-help"}) {
    Parsed p = parse({help});
    EXPECT_EQ(p.exit, 0);
    EXPECT_EQ(p.err, list);
  }
}

// After the flags a help word anywhere gets the flag list, as the flags'
// own -h does; any other word is refused. A flag's value is never either.
TEST(FlagsTest, WordsAfterTheFlagsOfACommandThatTakesNone) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string message;  // before the flag list
  } cases[] = {
      {{"/?"}, 0, ""},
      {{"--force", "x", "/?"}, 0, ""},
      {{"-code", "A", "--help"}, 0, ""},
      {{"-code", "/?"}, -1, ""},
      {{"x"}, 2, "unexpected argument \"x\"\n"},
      {{"--force", "--", "-h"}, 0, ""},
      {{"--hlep", "/?"}, 2, "flag provided but not defined: -hlep\n"},
  };
  // In the "--hlep" row parse fails before parseAll looks for help words, so the wrong flag wins
  // over "/?". In the "-code" row "/?" is consumed as a value and never reaches the rest.
  for (const Case& c : cases) {
    Parsed p = parse(c.args, Words::refused);
    std::string args = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.exit, c.exit) << args;
    // The start of the output is enough here, since the test above compares the full list.
    if (c.exit != -1) EXPECT_TRUE(p.err.starts_with(c.message + "Usage of enroll:\n")) << args << p.err;
  }
  EXPECT_EQ(parse({"-code", "/?"}, Words::refused).code, "/?");
}

// A list flag gathers each of its values in order, in every form a value
// takes; the flags beside it are still given once.
TEST(FlagsTest, AListFlagTakesEveryValue) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> paths;
    int exit;
  } cases[] = {
      {{}, {}, -1},
      {{"-path", "/a"}, {"/a"}, -1},
      {{"--path", "/a", "--path=/b", "-path", "/a"}, {"/a", "/b", "/a"}, -1},
      {{"-path", "/a", "-job", "J", "-path", "/b"}, {"/a", "/b"}, -1},
      {{"-path", "/a", "-job", "J", "-job", "K"}, {"/a"}, 2},
  };
  for (const Case& c : cases) {
    // Starts filled to show that listFlag empties the target even when the flag is never given.
    std::vector<std::string> paths = {"left over"};
    std::string job;
    FlagSet flags("files");
    flags.listFlag("path", &paths, "list only this");
    flags.stringFlag("job", &job, "", "job name or id");
    std::ostringstream err;
    auto s = flags.parseAll(c.args, err);
    std::string args = ::testing::PrintToString(c.args);
    EXPECT_EQ(s ? -1 : s.error().find<ExitRequest>()->status, c.exit) << args << err.str();
    // Checked after failures as well: the repeated "-job" ends with status 2, yet paths still
    // holds the "/a" gathered before it.
    EXPECT_EQ(paths, c.paths) << args;
  }
}

}  // namespace
}  // namespace ombrix
