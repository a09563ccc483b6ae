// The JSON writer and reader: every expected text is what Python's json
// module gives for the same value and options.
#include "common/qor_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/qor_errors.hpp"

using namespace std::string_literals;
using qor::Json;
using qor::JsonDumpOptions;

namespace {

Json heartbeat_cue_list() {
  Json cue = Json::object();
  cue["id"] = "0b5e6f2a-9c1d-4f3e-8a27-5d4c3b2a1908";
  cue["timestamp"] = "2021-06-01T12:00:00.250000+00:00";
  cue["data"] = "Beat.";
  cue["version"] = 2;
  cue["facility"] = "qor.Heartbeat";
  return Json::array({cue});
}

JsonDumpOptions pretty() {
  JsonDumpOptions o;
  o.indent = 4;
  o.sort_keys = true;
  return o;
}

TEST(JsonDumps, CuePlainAndPrettyForms) {
  EXPECT_EQ(qor::json_dumps(heartbeat_cue_list()),
            "[{\"id\": \"0b5e6f2a-9c1d-4f3e-8a27-5d4c3b2a1908\", \"timestamp\": "
            "\"2021-06-01T12:00:00.250000+00:00\", \"data\": \"Beat.\", \"version\": 2, "
            "\"facility\": \"qor.Heartbeat\"}]");
  EXPECT_EQ(qor::json_dumps(heartbeat_cue_list(), pretty()),
            "[\n"
            "    {\n"
            "        \"data\": \"Beat.\",\n"
            "        \"facility\": \"qor.Heartbeat\",\n"
            "        \"id\": \"0b5e6f2a-9c1d-4f3e-8a27-5d4c3b2a1908\",\n"
            "        \"timestamp\": \"2021-06-01T12:00:00.250000+00:00\",\n"
            "        \"version\": 2\n"
            "    }\n"
            "]");
}

TEST(JsonDumps, SeparatorsAndIndentation) {
  Json v = Json::object();
  v["a"] = Json::array({1, 2.5, nullptr, true, false});
  v["b"] = Json::object();
  v["c"] = Json::array();
  v["d"] = {{"e", Json::array({Json::array()})}};

  JsonDumpOptions indent0;
  indent0.indent = 0;
  JsonDumpOptions indent2;
  indent2.indent = 2;
  JsonDumpOptions indent2_explicit = indent2;
  indent2_explicit.item_separator = ", ";

  struct Case {
    const char* name;
    Json value;
    JsonDumpOptions options;
    std::string expected;
  };
  const Case cases[] = {
      {"default", v, {}, R"({"a": [1, 2.5, null, true, false], "b": {}, "c": [], "d": {"e": [[]]}})"},
      {"compact", v, qor::json_compact_options(), R"({"a":[1,2.5,null,true,false],"b":{},"c":[],"d":{"e":[[]]}})"},
      {"indent 0", v, indent0,
       "{\n\"a\": [\n1,\n2.5,\nnull,\ntrue,\nfalse\n],\n\"b\": {},\n\"c\": [],\n\"d\": {\n\"e\": [\n[]\n]\n}\n}"},
      {"indent 2", v, indent2,
       "{\n  \"a\": [\n    1,\n    2.5,\n    null,\n    true,\n    false\n  ],\n  \"b\": {},\n  \"c\": [],\n"
       "  \"d\": {\n    \"e\": [\n      []\n    ]\n  }\n}"},
      // An explicit item separator is kept with an indent, trailing blank included.
      {"indent with separator", Json::array({1, Json::array({2})}), indent2_explicit, "[\n  1, \n  [\n    2\n  ]\n]"},
      {"empty top level", Json::object(), indent2, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(qor::json_dumps(c.value, c.options), c.expected) << c.name;
}

TEST(JsonDumps, SortKeysByCodePointAtEveryDepth) {
  Json keys = Json::object();
  for (const auto& [k, n] : {std::pair{"b", 1}, {"\xc3\xa9", 2}, {"a", 3}, {"Z", 4},
                            {"\xf0\x9f\x98\x80", 5}, {"\xef\xbf\xbf", 6}, {"aa", 7}, {"", 8}})
    keys[k] = n;
  EXPECT_EQ(qor::json_dumps(keys, qor::json_compact_options(true)),
            R"({"":8,"Z":4,"a":3,"aa":7,"b":1,"\u00e9":2,"\uffff":6,"\ud83d\ude00":5})");
  // An undecodable byte sorts as its surrogate escape U+DCA1: after U+2068.
  Json escaped = Json::object();
  escaped["\xa1"] = 1;
  escaped["\xe2\x81\xa8"] = 2;
  EXPECT_EQ(qor::json_dumps(escaped, qor::json_compact_options(true)), R"({"\u2068":2,"\udca1":1})");
  Json nested = {{"z", {{"y", 1}, {"x", 2}}}, {"a", Json::array({{{"q", 1}, {"p", 2}}})}};
  EXPECT_EQ(qor::json_dumps(nested, qor::json_compact_options(true)), R"({"a":[{"p":2,"q":1}],"z":{"x":2,"y":1}})");
  // Without sort_keys, insertion order.
  EXPECT_EQ(qor::json_dumps(nested, qor::json_compact_options()), R"({"z":{"y":1,"x":2},"a":[{"q":1,"p":2}]})");
}

TEST(JsonDumps, StringEscapes) {
  JsonDumpOptions raw;
  raw.ensure_ascii = false;
  struct Case {
    std::string text;
    bool ensure_ascii;
    std::string expected;
  };
  const std::string mixed = "\xc3\xa9\xf0\x9f\x98\x80\x00\x01\x1f\x7f\b\f\n\r\t\"\\/ \xe2\x80\xa8"s;
  const Case cases[] = {
      {mixed, true, R"("\u00e9\ud83d\ude00\u0000\u0001\u001f\u007f\b\f\n\r\t\"\\/ \u2028")"},
      {mixed, false, "\"\xc3\xa9\xf0\x9f\x98\x80\\u0000\\u0001\\u001f\x7f\\b\\f\\n\\r\\t\\\"\\\\/ \xe2\x80\xa8\""},
      // Undecodable bytes come out as their surrogate escapes in both modes.
      {"a\xff\xc3" "b", true, R"("a\udcff\udcc3b")"},
      {"a\xff\xc3" "b", false, R"("a\udcff\udcc3b")"},
      {"\xed\xa0\x80", false, R"("\udced\udca0\udc80")"},
      {"plain text", true, R"("plain text")"},
      {"", true, R"("")"},
  };
  for (const auto& c : cases) {
    JsonDumpOptions o;
    o.ensure_ascii = c.ensure_ascii;
    EXPECT_EQ(qor::json_dumps(Json(c.text), o), c.expected) << c.expected;
  }
  // Keys are escaped the same way.
  EXPECT_EQ(qor::json_dumps(Json{{"k\"\n\xc3\xa9", "v"}}), R"({"k\"\n\u00e9": "v"})");
}

// Strings are scanned several bytes at a time; a byte that needs writing
// out of the plain run must be found wherever it falls: first, last and
// every place between in a block, and across the edge of two blocks (a
// multi-byte character split by the edge). Each special text goes at every
// offset of a 40-byte filler, in both ensure_ascii modes.
TEST(JsonDumps, EscapesAtEveryPlaceOfTheBulkScan) {
  struct Special {
    std::string text;
    std::string ascii;  // ensure_ascii=True
    std::string raw;    // ensure_ascii=False
  };
  const Special specials[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {"\t", "\\t", "\\t"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\x1f", "\\u001f", "\\u001f"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x7f", "\\u007f", "\x7f"},
      {" ", " ", " "},            // 0x20: the first plain byte
      {"~", "~", "~"},            // 0x7e: the last plain ASCII byte
      {"!#[]", "!#[]", "!#[]"},   // neighbours of '"' and '\\'
      {"\xc3\xa9", "\\u00e9", "\xc3\xa9"},                        // two bytes
      {"\xe2\x80\x94", "\\u2014", "\xe2\x80\x94"},                // three bytes
      {"\xf0\x9f\x98\x80", "\\ud83d\\ude00", "\xf0\x9f\x98\x80"},  // a surrogate pair
      {"\xff", "\\udcff", "\\udcff"},                            // undecodable
      {"\xc3", "\\udcc3", "\\udcc3"},                            // a cut character
      {"\"\\\n\"", "\\\"\\\\\\n\\\"", "\\\"\\\\\\n\\\""},      // escapes in a row
  };
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'a');
      const std::string after(40 - at, 'z');
      for (const bool ascii : {true, false}) {
        JsonDumpOptions o;
        o.ensure_ascii = ascii;
        const std::string expected = "\"" + before + (ascii ? special.ascii : special.raw) + after + "\"";
        EXPECT_EQ(qor::json_dumps(Json(before + special.text + after), o), expected)
            << "at " << at << (ascii ? " ascii" : " raw") << ": " << expected;
      }
    }
  }
  // Every byte of a block needing an escape, and plain blocks of every length.
  std::string newlines;
  for (int i = 0; i < 17; ++i) newlines += "\\n";
  EXPECT_EQ(qor::json_dumps(Json(std::string(17, '\n'))), "\"" + newlines + "\"");
  for (std::size_t n = 0; n <= 33; ++n) {
    const std::string plain(n, 'p');
    EXPECT_EQ(qor::json_dumps(Json(plain)), "\"" + plain + "\"");
  }
}

TEST(JsonDumps, NumbersAndNonFiniteFloats) {
  Json numbers = Json::array({1e16, 3600.0, -0.0, 1e-05, 0.1, std::numeric_limits<std::uint64_t>::max(),
                              std::numeric_limits<std::int64_t>::min(), 0, 1,
                              std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(qor::json_dumps(numbers),
            "[1e+16, 3600.0, -0.0, 1e-05, 0.1, 18446744073709551615, -9223372036854775808, 0, 1, "
            "NaN, Infinity, -Infinity]");

  JsonDumpOptions strict;
  strict.allow_nan = false;
  EXPECT_EQ(qor::json_dumps(Json::array({1.5}), strict), "[1.5]");
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
    try {
      qor::json_dumps(Json{{"x", Json::array({bad})}}, strict);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const qor::ValueError& e) {
      EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
    }
  }
}

TEST(JsonDumps, BytesAreNotSerializable) {
  try {
    qor::json_dumps(Json{{"payload", Json::binary({1, 2})}});
    ADD_FAILURE() << "no error";
  } catch (const qor::TypeError& e) {
    EXPECT_STREQ(e.what(), "Object of type bytes is not JSON serializable");
  }
}

TEST(JsonLoads, ValuesAsPython) {
  Json v = qor::json_loads(R"( {"a": [1, -2, 1.5E+3, "x\u00e9\ud83d\ude00\/", true, false, null],
                               "n": [NaN, Infinity, -Infinity], "big": [18446744073709551615,
                               -9223372036854775808, 1e400, -1e400, 1e-400]} )");
  EXPECT_EQ(v["a"], Json::parse(R"([1, -2, 1500.0, "x\u00e9\ud83d\ude00/", true, false, null])"));
  EXPECT_TRUE(v["a"][2].is_number_float());
  EXPECT_TRUE(std::isnan(v["n"][0].get<double>()));
  EXPECT_EQ(v["n"][1].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["n"][2].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["big"][0].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v["big"][1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(v["big"][2].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["big"][3].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["big"][4].get<double>(), 0.0);

  // A repeated key keeps its first place and takes the last value.
  EXPECT_EQ(qor::json_dumps(qor::json_loads(R"({"a":1,"b":2,"a":3})")), R"({"a": 3, "b": 2})");
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"k3\":99}";
  Json big = qor::json_loads(many);
  EXPECT_EQ(big.size(), 40u);
  EXPECT_EQ(big["k3"], 99);
  EXPECT_EQ(big.begin().key(), "k0");
}

TEST(JsonLoads, SurrogateEscapesRoundTrip) {
  // "\udcff" is an undecodable byte; it comes back out the same way.
  Json v = qor::json_loads(R"("a\udcffb")");
  EXPECT_EQ(v.get<std::string>(), "a\xff" "b");
  EXPECT_EQ(qor::json_dumps(v), R"("a\udcffb")");
  // The cue example survives a round trip unchanged.
  std::string text = qor::json_dumps(heartbeat_cue_list());
  EXPECT_EQ(qor::json_dumps(qor::json_loads(text)), text);
}

TEST(JsonLoads, MalformedTextRaisesValueErrorWithPosition) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"  ", "Expecting value: line 1 column 3 (char 2)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{\"a\":1 \"b\":2}", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"{'a':1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"{\"a\":1,}", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"[1] x", "Extra data: line 1 column 5 (char 4)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"1.", "Extra data: line 1 column 2 (char 1)"},
      {"-Infinityx", "Extra data: line 1 column 10 (char 9)"},
      {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"a\nb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"[\n1,\n]", "Expecting value: line 3 column 1 (char 5)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"nul", "Expecting value: line 1 column 1 (char 0)"},
      {"[", "Expecting value: line 1 column 2 (char 1)"},
      {"{\"a\":", "Expecting value: line 1 column 6 (char 5)"},
  };
  for (const auto& c : cases) {
    try {
      qor::json_loads(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const qor::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(JsonLoads, DeepNestingIsRefusedNotACrash) {
  std::string deep(200000, '[');
  EXPECT_THROW(qor::json_loads(deep), qor::ValueError);
  std::string fine = std::string(500, '[') + std::string(500, ']');
  EXPECT_NO_THROW(qor::json_loads(fine));
}

}  // namespace
