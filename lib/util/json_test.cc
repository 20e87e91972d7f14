#include "util/json.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(JsonWriteTest, EscapesAndLayout) {
  OrderedJson j;
  j["z"] = "a<b>&c\xe2\x80\xa8\x01\t";
  j["a"] = Json::array({1, "x"});
  EXPECT_EQ(writeJson(j), "{\"z\":\"a<b>&c\\u2028\\u0001\\t\",\"a\":[1,\"x\"]}");
  EXPECT_EQ(writeJson(j, {.escapeHtml = true}), "{\"z\":\"a\\u003cb\\u003e\\u0026c\\u2028\\u0001\\t\",\"a\":[1,\"x\"]}");
  EXPECT_EQ(writeJson(j, {.indent = 2}), "{\n  \"z\": \"a<b>&c\\u2028\\u0001\\t\",\n  \"a\": [\n    1,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(writeJson(Json::object(), {.indent = 2}), "{}");
}

TEST(JsonWriteTest, InvalidUtf8BecomesReplacementCharacter) {
  Json j = std::string("ok\xff\xc3");
  EXPECT_EQ(writeJson(j), "\"ok\xef\xbf\xbd\xef\xbf\xbd\"");
}

struct Rec {
  std::string name;
  int64_t count = 0;
  bool flag = false;
  std::vector<std::string> list;
  static void readFrom(JsonFields& f, Rec& r) {
    f.get("name", r.name);
    f.get("count", r.count);
    f.get("flag", r.flag);
    f.get("list", r.list);
  }
};

TEST(JsonReadTest, LenientFieldMatching) {
  Rec r;
  ASSERT_TRUE(decodeRecord(R"({"NAME":"upper","name":"exact","Count":3,"flag":null,"unknown":[1],"list":["a"]})", r));
  EXPECT_EQ(r.name, "exact");
  EXPECT_EQ(r.count, 3);
  EXPECT_FALSE(r.flag);
  EXPECT_EQ(r.list, std::vector<std::string>{"a"});
  Rec only;
  ASSERT_TRUE(decodeRecord(R"({"Name":"folded"})", only));
  EXPECT_EQ(only.name, "folded");
}

TEST(JsonReadTest, WrongTypesAndBadTextFail) {
  Rec r;
  EXPECT_FALSE(decodeRecord(R"({"count":"3"})", r));
  EXPECT_FALSE(decodeRecord(R"({"list":[1]})", r));
  EXPECT_FALSE(decodeRecord("[1]", r));
  EXPECT_FALSE(decodeRecord("{", r));
  EXPECT_TRUE(decodeRecord("null", r));
}

struct Numbers {
  int64_t wide = 0;
  int narrow = 0;
  std::vector<int> list;
  static void readFrom(JsonFields& f, Numbers& n) {
    f.get("wide", n.wide);
    f.get("narrow", n.narrow);
    f.get("list", n.list);
  }
};

// A count or span too large for its field stays as large as the field
// allows: wrapped round, 2^32 minutes would become 0 and a job would run at
// every poll.
TEST(JsonReadTest, IntegersBeyondTheirRangeStopAtItsEnd) {
  struct Case {
    const char* json;
    int64_t wide;
    int narrow;
    std::vector<int> list;
  } cases[] = {
      {R"({"wide":5,"narrow":-5,"list":[0,6]})", 5, -5, {0, 6}},
      {R"({"wide":18446744073709551615,"narrow":4294967296,"list":[4294967296,-4294967296]})", INT64_MAX, INT32_MAX,
       {INT32_MAX, INT32_MIN}},
      {R"({"wide":-9223372036854775808,"narrow":-2147483649})", INT64_MIN, INT32_MIN, {}},
  };
  for (const Case& c : cases) {
    Numbers n;
    ASSERT_TRUE(decodeRecord(c.json, n)) << c.json;
    EXPECT_EQ(n.wide, c.wide) << c.json;
    EXPECT_EQ(n.narrow, c.narrow) << c.json;
    EXPECT_EQ(n.list, c.list) << c.json;
  }
}

std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(JsonReadTest, NestingIsBounded) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(kMaxJsonDepth, "[", "1", "]"), true},
      {nested(kMaxJsonDepth, "{\"a\":", "1", "}"), true},
      {nested(kMaxJsonDepth + 1, "[", "", "]"), false},
      {nested(kMaxJsonDepth + 1, "{\"a\":", "{}", "}"), false},
      {nested(200000, "[", "", "]"), false},
      {nested(200000, "[", "", ""), false},
      {"{\"a\":\"" + std::string(1000, '[') + "\\\"{\"}", true},  // brackets inside texts do not nest
  };
  for (const Case& c : cases) {
    auto parsed = parseJson(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(writeJson(*parsed), c.text);  // whatever is read can be written back
    } else {
      EXPECT_EQ(parsed.error().message(), "json: nesting deeper than 256 levels");
    }
  }
  Rec r;
  EXPECT_FALSE(decodeRecord("{\"list\":" + nested(200000, "[", "", "]") + "}", r));
}

TEST(JsonReadTest, InvalidUtf8InTextsBecomesReplacementCharacter) {
  Rec r;
  ASSERT_TRUE(decodeRecord("{\"name\":\"a\xff\xc3(\xed\xa0\x80\",\"list\":[\"\xe2\x82\"]}", r));
  EXPECT_EQ(r.name, "a\uFFFD\uFFFD(\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(r.list, std::vector<std::string>{"\uFFFD\uFFFD"});
  ASSERT_TRUE(decodeRecord("{\"name\":\"\xef\xbf\xbd ok \u00e9\"}", r));  // valid text stays as it is
  EXPECT_EQ(r.name, "\uFFFD ok \u00e9");
  EXPECT_FALSE(decodeRecord("{\"name\":\"x\"\xff}", r));  // outside a text it is still damage
}

}  // namespace
}  // namespace ombrix
