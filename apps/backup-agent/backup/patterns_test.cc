#include "patterns.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace ombrix {
namespace {

TEST(ExcludedTest, Patterns) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool excluded;
  } cases[] = {
      {{"node_modules"}, "C:/src/Node_Modules", true},
      {{"node_modules"}, "C:/src/node_modules2", false},
      {{"*.TMP"}, "C:/x/a.tmp", true},
      {{"*.tmp"}, "C:/x/a.tmp.txt", false},
      {{"C:\\Temp\\"}, "C:/Temp", true},
      {{"C:\\Temp\\"}, "C:/Temp/sub/file", true},
      {{"C:\\Temp\\"}, "C:/Temporary", false},
      {{"c:/users/*/appdata"}, "C:/Users/Ann/AppData", true},
      {{"c:/users/*/appdata"}, "C:/Users/Ann/Docs/AppData", false},
      {{"c:/users/*/appdata"}, "C:/Users/Ann/AppData/Local", false},  // the walk never gets below the folder
      {{"c:/data/**"}, "C:/Data", true},
      {{"c:/data/**"}, "C:/Data/a/b", true},
      {{"c:/data/*"}, "C:/Data/x", true},
      {{"[abc"}, "C:/x/[abc", false},
      {{"  ", ""}, "C:/x/a", false},
      {{"  *.log  "}, "/var/a.LOG", true},
      {{"file?.txt"}, "/d/file1.txt", true},
      {{"file?.txt"}, "/d/file10.txt", false},
      {{"[a-c]*.doc"}, "/d/b-report.doc", true},
      {{"[^a-c]*.doc"}, "/d/b-report.doc", false},
      {{"/home/*/.cache"}, "/home/ann/.cache", true},
      {{"/home/*"}, "/home/ann/x", true},  // "/*" only widens the prefix
      {{"/home/*"}, "/homestead", false},
      {{"ÉTÉ"}, "/d/été", true},
      {{"a*b"}, "/d/a/b", false},
      {{"/d/a[/]b"}, "/d/a/b", true},
      {{"\u00a0\u3000*.log\u2003"}, "/var/a.log", true},  // Unicode white space is trimmed too
      {{"\u2028"}, "/var/a.log", false},
  };
  for (const Case& c : cases) {
    std::string name = c.path.substr(c.path.find_last_of('/') + 1);
    EXPECT_EQ(Exclusions(c.patterns).excludes(c.path, name), c.excluded) << c.patterns[0] << " on " << c.path;
  }
}

TEST(ExclusionMistakeTest, PatternsThatCannotDoWhatTheySeemToSay) {
  struct Case {
    std::string pattern, mistake;
    std::string meant;  // a path the person wanted left out; "" when the pattern is fine
  } cases[] = {
      {"node_modules/", "never matches: write it without the separator (node_modules) to skip every item of that name",
       "/home/u/proj/node_modules"},
      {" Cache\\ ", "never matches: write it without the separator (Cache) to skip every item of that name",
       "C:/Users/u/Cache"},
      {"proj/build",
       "never matches: a pattern with a separator is a whole path from the top (such as /home/me/proj/build or "
       "C:/Users/me/proj/build)",
       "/home/u/proj/build"},
      {"**/node_modules", "does not reach into subfolders: \"**\" matches within one name, as \"*\" does",
       "/home/u/proj/node_modules"},
      {"/home/**/build", "does not reach into subfolders: \"**\" matches within one name, as \"*\" does",
       "/home/u/proj/build"},
      {"node_modules", "", ""},
      {"*.tmp", "", ""},
      {"/home/u/proj/build/", "", ""},
      {"C:\\Temp\\", "", ""},
      {"c:/data/**", "", ""},
      {"/home/*/.cache", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exclusionMistake(c.pattern), c.mistake) << c.pattern;
    // The judgement holds under the rules the walk applies.
    if (!c.meant.empty()) {
      std::string name = c.meant.substr(c.meant.find_last_of('/') + 1);
      EXPECT_FALSE(Exclusions({c.pattern}).excludes(c.meant, name)) << c.pattern;
    }
  }
}

TEST(GlobTest, Classes) {
  struct Case {
    std::string pattern, text;
    bool match;
  } cases[] = {
      {"a[/]b", "a/b", true},  // a class may match "/" like any character
      {"a[^x]b", "a/b", true},
      {"a[.-0]b", "a/b", true},
      {"*[/]*", "x/y", true},
      {"[]]", "]", true},  // a leading "]" is listed, not the end
      {"[]a]", "a", true},
      {"[^]]", "]", false},
      {"[^]]", "x", true},
      {"[a-]", "a", true},  // a "-" before "]" is itself
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[-a]", "-", true},
      {"[a-c]", "b", true},
      {"[a-c]", "-", false},
      {"[é-ë]", "ê", true},
      {"[]", "]", false},  // unclosed
      {"[a-", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(globMatch(c.pattern, c.text), c.match) << c.pattern << " on " << c.text;
}

TEST(GlobTest, WildcardsNeverCrossSlashes) {
  EXPECT_TRUE(globMatch("a*", "abc"));
  EXPECT_FALSE(globMatch("a*", "ab/c"));
  EXPECT_FALSE(globMatch("a?c", "a/c"));
  EXPECT_TRUE(globMatch("*/*", "a/b"));
  EXPECT_TRUE(globMatch("日?", "日本"));
  EXPECT_FALSE(globMatch("a[", "a["));
  EXPECT_TRUE(globMatch("[]]x", "]x"));
}

TEST(ExpandPathTest, Variables) {
  ScopedEnv profile("USERPROFILE", "C:\\Users\\Ann");
  ScopedEnv self("LOOP", "%LOOP%");
  ScopedEnv unset("NOSUCHVAR", std::nullopt);
  ScopedEnv data("Data", std::nullopt);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  %USERPROFILE%\\Documents ", "C:\\Users\\Ann\\Documents"},
      {"%NOSUCHVAR%\\x", "\\x"},
      {"D:\\$Data", "D:\\"},
      {"$USERPROFILE/x", "C:\\Users\\Ann/x"},
      {"${USERPROFILE}x", "C:\\Users\\Annx"},
      {"a${}b", "ab"},
      {"a${b", "ab"},
      {"cost$", "cost$"},
      {"a$/b", "a$/b"},
      {"50%%", "50"},
      {"%LOOP%", "%LOOP%"},  // a variable naming itself stops expanding
      {"100%", "100%"},
      {"\u00a0\u3000%USERPROFILE%\u2009\u0085", "C:\\Users\\Ann"},
      {"\u200b%USERPROFILE%", "\u200bC:\\Users\\Ann"},  // a zero-width space is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(expandPath(c.in), c.out) << c.in;
  ScopedEnv grow("GROW", "a%GROW%");
  EXPECT_TRUE(expandPath("%GROW%").starts_with("aaa"));  // bounded, not endless

  // The variables that are not set, by name, as the references give them.
  struct Unset {
    std::string in;
    std::vector<std::string> names;
  } unsetCases[] = {
      {"%USERPROFILE%\\Documents", {}},
      {"%NOSUCHVAR%\\x", {"NOSUCHVAR"}},
      {"D:\\$Data\\${NOSUCHVAR}", {"Data", "NOSUCHVAR"}},
      {"50%% a${}b cost$", {}},
  };
  for (const Unset& c : unsetCases) {
    std::vector<std::string> names;
    expandPath(c.in, &names);
    EXPECT_EQ(names, c.names) << c.in;
  }
}

}  // namespace
}  // namespace ombrix
