#include "common/qor_jsonpath.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/qor_json.hpp"

namespace qor {
namespace {

struct FindCase {
  const char* path;
  const char* document;
  const char* values;  // the found values as a JSON array, in order
};

// A cue-like document: the pseudo-event the prefilter evaluates.
constexpr const char* kEvent =
    R"({"Hostname": "mac-01", "Data": {"name": "curl", "cmd": ["curl", "-k", "x"],)"
    R"( "parent": {"name": "bash", "pid": 7, "parent": {"name": "launchd", "pid": 1}},)"
    R"( "odd key": {"a.b": 1, "it's": 2, "q\"t": 3, "é": 4}}})";

class JsonPathFindTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(JsonPathFindTest, FindsValuesInDocumentOrder) {
  const FindCase& c = GetParam();
  const Json document = json_loads(c.document);
  const JsonPath path = JsonPath::parse(c.path);
  Json found = Json::array();
  for (const Json* v : path.find(document)) found.push_back(*v);
  EXPECT_EQ(found, json_loads(c.values)) << c.path;
  EXPECT_EQ(path.text(), c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonPathFindTest,
    ::testing::Values(
        FindCase{"$", R"({"a": 1})", R"([{"a": 1}])"},
        FindCase{"$.Hostname", kEvent, R"(["mac-01"])"},
        FindCase{"$.Data.name", kEvent, R"(["curl"])"},
        FindCase{"$['Data']['name']", kEvent, R"(["curl"])"},
        FindCase{R"($["Data"]["parent"]["pid"])", kEvent, "[7]"},
        FindCase{"$.Data.missing", kEvent, "[]"},
        FindCase{"$.Hostname.deeper", kEvent, "[]"},
        FindCase{"$.Data.cmd[0]", kEvent, R"(["curl"])"},
        FindCase{"$.Data.cmd[-1]", kEvent, R"(["x"])"},
        FindCase{"$.Data.cmd[3]", kEvent, "[]"},
        FindCase{"$.Data.cmd[-4]", kEvent, "[]"},
        FindCase{"$.Data.name[0]", kEvent, "[]"},
        FindCase{"$.Data.cmd[*]", kEvent, R"(["curl", "-k", "x"])"},
        FindCase{"$.Data.cmd.*", kEvent, R"(["curl", "-k", "x"])"},
        FindCase{"$.Data.parent.*", kEvent,
                 R"(["bash", 7, {"name": "launchd", "pid": 1}])"},
        FindCase{"$.Data.name.*", kEvent, "[]"},
        // Descent: the node's own members and everything below, in document
        // order (an outer member after a nested one comes later).
        FindCase{"$..pid", kEvent, "[7, 1]"},
        FindCase{"$.Data..name", kEvent, R"(["curl", "bash", "launchd"])"},
        FindCase{"$..a", R"({"x": {"a": 1}, "a": 2})", "[1, 2]"},
        FindCase{"$..*", R"({"a": [1, {"b": 2}], "c": 3})", R"([[1, {"b": 2}], 1, {"b": 2}, 2, 3])"},
        FindCase{"$..[0]", R"({"a": [[1, 2], 3]})", "[[1, 2], 1]"},
        FindCase{"$..['b']", R"({"a": [1, {"b": 2}]})", "[2]"},
        FindCase{"$..*", "5", "[]"},
        // Bracketed keys take any text, with escapes.
        FindCase{"$.Data['odd key']['a.b']", kEvent, "[1]"},
        FindCase{R"($.Data['odd key']['it\'s'])", kEvent, "[2]"},
        FindCase{R"($.Data['odd key']["q\"t"])", kEvent, "[3]"},
        FindCase{R"($.Data['odd key']['\u00e9'])", kEvent, "[4]"},
        FindCase{"$.Data['odd key'].é", kEvent, "[4]"},
        FindCase{R"($['\ud83d\ude00'])", R"({"😀": 1})", "[1]"},
        FindCase{"$[ 'Data' ][ 'name' ]", kEvent, R"(["curl"])"},
        FindCase{"$.a-b_c", R"({"a-b_c": true})", "[true]"},
        FindCase{"$.*", R"({"b": 1, "a": 2})", "[1, 2]"}));

class JsonPathParseErrorTest : public ::testing::TestWithParam<const char*> {};

TEST_P(JsonPathParseErrorTest, IsRefused) { EXPECT_THROW(JsonPath::parse(GetParam()), JsonPathError); }

INSTANTIATE_TEST_SUITE_P(Table, JsonPathParseErrorTest,
                         ::testing::Values("", "Data.name", "@.name", "$.", "$..", "$.Data.", "$[", "$['a'",
                                           "$['a]", "$[a]", "$[?(@.a == 1)]", "$[1:2]", "$[0,1]", "$['a','b']",
                                           "$[(@.length-1)]", "$.a b", R"($['\q'])", R"($['\u12'])", "$[--1]",
                                           "$[99999999999999999999]", "$.a]", "$ x"));

TEST(JsonPathTest, ParsedPathIsReusedAcrossDocuments) {
  const JsonPath path = JsonPath::parse("$.Data.name");
  EXPECT_EQ(path.find(json_loads(R"({"Data": {"name": "a"}})")).size(), 1u);
  EXPECT_TRUE(path.find(json_loads(R"({"Data": []})")).empty());
}

TEST(JsonPathTest, RunawayEvaluationIsAnError) {
  // Each descent over a deep chain multiplies the working set by its depth.
  Json chain = 1;
  for (int i = 0; i < 300; ++i) chain = Json::array({chain, i});
  EXPECT_NO_THROW(JsonPath::parse("$..*").find(chain));
  EXPECT_THROW(JsonPath::parse("$..*..*..*").find(chain), JsonPathError);
}

TEST(JsonPathTest, DeepDocumentDoesNotExhaustTheStack) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "[";
  text += "1";
  for (int i = 0; i < 5000; ++i) text += "]";
  const Json deep = Json::parse(text);
  const auto found = JsonPath::parse("$..[0]").find(deep);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(*found.back(), 1);
}

}  // namespace
}  // namespace qor
