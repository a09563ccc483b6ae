/*
 * Checks cue prefiltering from the smallest step to the whole instrument: turning JSON values into
 * text, searching patterns, choosing the definition that claims a cue, writing claimed cues to
 * destinations, and refreshing the definitions from a server. In the instrument, begin reads the
 * settings, builds the writers and arms a timer; the timer's refresh downloads a list, publishes
 * it and arms the next timer, until cease ends the chain. find_match queries the published list
 * and passes a claimed cue to the writers. Refresh tests mostly use a fake server, a fake clock
 * and timers fired by hand, so that intervals can be compared as numbers; two tests race real
 * threads against cease.
 */
#include "cues/qor_CuePrefilteringProviderInstrument.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/qor_StopRequest.hpp"
#include "common/qor_json.hpp"
#include "cues/prefilter_fakes.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::FakeServerInterface;
using test::LogCapture;
using test::make_reply;

// The version is fixed at 1. The facility is what the query compares with a definition's
// EventType, and data becomes the Data part that the paths search.
CuePtr make_cue(const std::string& facility, Json data) {
  return std::make_shared<CueSchema>(facility, 1, std::move(data));
}

// ---------------------------------------------------------------------------
// Value to text

struct TextCase {
  const char* json;
  const char* text;
};

class ValueToTextTest : public ::testing::TestWithParam<TextCase> {};

// The value is parsed from JSON text first, so the table can tell 2 from 2.0 and -0.0 from 0.
TEST_P(ValueToTextTest, GivesPythonText) {
  EXPECT_EQ(jsonpath_find_valu_to_string(json_loads(GetParam().json)), GetParam().text) << GetParam().json;
}

// Booleans take Python's capitals but null stays "null". Arrays are joined with single spaces,
// level by level: [[1, 2.5], [], 3] becomes "1 2.5", an empty text and "3", which leaves two
// spaces before the 3. The twenty-digit number is the largest unsigned 64-bit integer and must not
// turn into a float or a negative number.
INSTANTIATE_TEST_SUITE_P(Table, ValueToTextTest,
                         ::testing::Values(TextCase{"null", "null"}, TextCase{R"("Curl -k")", "Curl -k"},
                                           TextCase{"2.0", "2.0"}, TextCase{"2", "2"}, TextCase{"-7", "-7"},
                                           TextCase{"0.0001", "0.0001"}, TextCase{"1e16", "1e+16"},
                                           TextCase{"1.5e-05", "1.5e-05"}, TextCase{"-0.0", "-0.0"},
                                           TextCase{"18446744073709551615", "18446744073709551615"},
                                           TextCase{"true", "True"}, TextCase{"false", "False"},
                                           TextCase{R"([1, true, null, "x"])", "1 True null x"},
                                           TextCase{"[]", ""}, TextCase{"[[1, 2.5], [], 3]", "1 2.5  3"}));

TEST(ValueToTextTest, MappingCannotBeConverted) {
  // The second text hides the mapping inside an array, so the conversion has to fail for nested
  // values as well and not only at the top level.
  for (const char* text : {R"({"a": 1})", R"([1, {"a": 1}])"}) {
    try {
      jsonpath_find_valu_to_string(json_loads(text));
      FAIL() << text;
    } catch (const TypeError& e) {
      EXPECT_STREQ(e.what(), "Cannot convert Type(dict)");
    }
  }
}

// ---------------------------------------------------------------------------
// Pattern search and event types

struct SearchCase {
  const char* pattern;
  const char* text;
  bool found;
};

class PatternSearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(PatternSearchTest, UnanchoredAndCaseless) {
  EXPECT_EQ(prefilter_pattern_search(GetParam().pattern, GetParam().text), GetParam().found)
      << GetParam().pattern << " in " << GetParam().text;
}

// The pattern may match anywhere unless it anchors itself, and an empty pattern matches even empty
// text. Case folding has to cover letters outside ASCII. The last row holds bytes that are not
// valid UTF-8, which must not keep the x after them from being found.
INSTANTIATE_TEST_SUITE_P(Table, PatternSearchTest,
                         ::testing::Values(SearchCase{"CURL", "/usr/bin/curl -k", true},
                                           SearchCase{"url -K", "/usr/bin/curl -k", true},
                                           SearchCase{"^curl", "/usr/bin/curl", false},
                                           SearchCase{"", "anything", true}, SearchCase{"", "", true},
                                           SearchCase{"ÄRGER", "ärger", true}, SearchCase{"σ", "Σ", true},
                                           SearchCase{"wget", "curl", false},
                                           SearchCase{"x", "\xff\xfe x", true}));

TEST(PatternSearchTest, BadPatternsAndRunawaySearchesFail) {
  EXPECT_THROW(prefilter_pattern_search("(unclosed", "x"), ValueError);
  // Catastrophic backtracking stops at the match limit instead of stalling.
  EXPECT_THROW(prefilter_pattern_search("(a+)+$", std::string(40, 'a') + "b"), ValueError);
}

TEST(EventTypeTest, SelectsByFullUnicodeLowering) {
  const Json defs = json_loads(R"([{"Id": 1, "EventType": "QOR.Process.New"}, {"Id": 2},
      {"Id": 3, "EventType": "qor.process.new"}, {"Id": 4, "EventType": "UNDEFINED"},
      {"Id": 5, "EventType": "qor.ÄPP"}])");
  // The filter works on pointers into defs, so defs has to outlive both this list and the lists it
  // returns.
  std::vector<const Json*> all;
  for (const Json& d : defs) all.push_back(&d);
  auto ids = [](const std::vector<const Json*>& kept) {
    std::vector<int> out;
    for (const Json* d : kept) out.push_back(d->at("Id").get<int>());
    return out;
  };
  EXPECT_EQ(ids(filter_definitions_by_event_type("qor.Process.NEW", all)), (std::vector<int>{1, 3}));
  // Definition 2 has no EventType and is treated as "undefined", so it is selected together with
  // 4, which spells the word out. The kept definitions stay in list order.
  EXPECT_EQ(ids(filter_definitions_by_event_type("undefined", all)), (std::vector<int>{2, 4}));
  EXPECT_EQ(ids(filter_definitions_by_event_type("QOR.äpp", all)), (std::vector<int>{5}));

  const Json numeric = json_loads(R"([{"EventType": 5}])");
  std::vector<const Json*> bad{&numeric[0]};
  // A type that is not a string raises instead of being skipped; the query tests below show when
  // that reaches the caller.
  EXPECT_THROW(filter_definitions_by_event_type("x", bad), TypeError);
}

// ---------------------------------------------------------------------------
// The query over small definition lists

class QueryTest : public ::testing::Test {
 public:
  void SetUp() override {
    prefilter = std::make_shared<CuePrefilteringProviderInstrument>();
    // A fixed host name gives patterns on $.Hostname a known value on whatever machine the test
    // runs.
    prefilter->set_hostname_source([] { return std::string("mac-01"); });
  }
  std::optional<Json> query(const std::string& definitions, const std::string& facility, const std::string& data) {
    // Publishes the list directly, so neither a download nor a timer is needed before the query.
    // Each call replaces the definitions of the one before.
    prefilter->_publish_definitions(json_loads(definitions));
    return prefilter->_query_all(*make_cue(facility, json_loads(data)));
  }
  // Builds the text of an enabled definition. groups and extra are pasted in as raw JSON: groups
  // may be "null", and extra has to bring its own leading comma. The helpers are public and static
  // because the parameter table calls them outside a fixture.
  static std::string def(const std::string& id, const std::string& groups, const std::string& extra = "") {
    return R"({"Id": ")" + id + R"(", "FriendlyName": "n)" + id + R"(", "Enabled": true,)" +
           R"( "EventType": "qor.Process.New", "Groups": )" + groups + extra + "}";
  }
  // The pattern is pasted into a JSON string without escaping, so a backslash has to be doubled
  // for JSON and again for C++: "^2\\\\.0$" in the source is ^2\\.0$ in the JSON and ^2\.0$ as the
  // pattern.
  static std::string group(const std::string& path, const std::string& regex) {
    return R"({"JsonPath": ")" + path + R"(", "Regexes": ")" + regex + R"("})";
  }
  std::shared_ptr<CuePrefilteringProviderInstrument> prefilter;
  LogCapture logs;
};

// The key name occurs at two depths, with "curl" and "bash", so a recursive path finds two values.
// pid and ratio are equal as numbers but differ as text, "2" and "2.0".
constexpr const char* kData =
    R"({"name": "curl", "cmd": "/usr/bin/CURL -k https://x", "pid": 2, "ratio": 2.0,)"
    R"( "mixed": [1, true, null, "x"], "parent": {"name": "bash"}})";

struct QueryCase {
  const char* label;
  std::vector<std::string> definitions;
  const char* facility;
  const char* expected_id;  // "" for no match
};

// The parameter interface is mixed in because QueryTest already is a gtest fixture; TestWithParam
// would bring in a second Test base.
class QueryTableTest : public QueryTest, public ::testing::WithParamInterface<QueryCase> {};

// Joins the case's definitions into one array in their given order, since the order decides which
// of several matching definitions is returned.
TEST_P(QueryTableTest, FindsFirstClaimingDefinition) {
  const QueryCase& c = GetParam();
  std::string list = "[";
  for (std::size_t i = 0; i < c.definitions.size(); ++i) list += (i ? ", " : "") + c.definitions[i];
  list += "]";
  const std::optional<Json> found = query(list, c.facility, kData);
  if (std::string(c.expected_id).empty()) {
    EXPECT_FALSE(found) << c.label;
  } else {
    ASSERT_TRUE(found) << c.label;
    EXPECT_EQ(found->at("Id"), c.expected_id) << c.label;
  }
}

using Q = QueryTest;
// Patterns under the same path are alternatives, while different paths must all hold. All values
// found by a path must match: $.Data..name finds curl and bash, so the pattern curl alone fails. A
// path that finds nothing fails even with an empty pattern. In the failing-definition case, a
// reaches a mapping, b uses a filter expression, c gives Regexes as an array and d has an unclosed
// pattern, yet the query still goes on to e.
INSTANTIATE_TEST_SUITE_P(
    Table, QueryTableTest,
    ::testing::Values(
        QueryCase{"substring ignoring case", {Q::def("a", "[" + Q::group("$.Data.cmd", "curl -K") + "]")},
                  "qor.Process.New", "a"},
        QueryCase{"no pattern matches", {Q::def("a", "[" + Q::group("$.Data.cmd", "wget") + "]")},
                  "qor.Process.New", ""},
        QueryCase{"same path pools patterns (OR)",
                  {Q::def("a", "[" + Q::group("$.Data.name", "wget") + ", " + Q::group("$.Data.name", "cur") + "]")},
                  "qor.Process.New", "a"},
        QueryCase{"different paths must all hold (AND)",
                  {Q::def("a", "[" + Q::group("$.Data.name", "curl") + ", " + Q::group("$.Data.parent.name", "zsh") +
                                   "]")},
                  "qor.Process.New", ""},
        QueryCase{"both paths hold",
                  {Q::def("a", "[" + Q::group("$.Data.name", "curl") + ", " + Q::group("$.Data.parent.name", "BASH") +
                                   "]")},
                  "qor.Process.New", "a"},
        QueryCase{"host name", {Q::def("a", "[" + Q::group("$.Hostname", "^MAC-01$") + "]")}, "qor.Process.New",
                  "a"},
        QueryCase{"integer text", {Q::def("a", "[" + Q::group("$.Data.pid", "^2$") + "]")}, "qor.Process.New", "a"},
        QueryCase{"float text", {Q::def("a", "[" + Q::group("$.Data.ratio", "^2\\\\.0$") + "]")},
                  "qor.Process.New", "a"},
        QueryCase{"array text", {Q::def("a", "[" + Q::group("$.Data.mixed", "^1 True null x$") + "]")},
                  "qor.Process.New", "a"},
        QueryCase{"every value must match", {Q::def("a", "[" + Q::group("$.Data..name", "curl") + "]")},
                  "qor.Process.New", ""},
        QueryCase{"path finding nothing", {Q::def("a", "[" + Q::group("$.Data.nothing", "") + "]")},
                  "qor.Process.New", ""},
        QueryCase{"first match wins",
                  {Q::def("a", "[" + Q::group("$.Data.name", "curl") + "]"),
                   Q::def("b", "[" + Q::group("$.Data.name", "") + "]")},
                  "qor.Process.New", "a"},
        QueryCase{"facility differs", {Q::def("a", "[" + Q::group("$.Data.name", "") + "]")}, "qor.Other", ""},
        QueryCase{"disabled and missing Enabled are never returned",
                  {R"({"Id": "x", "Enabled": false, "EventType": "qor.Process.New", "Groups": [{"JsonPath": "$", "Regexes": ""}]})",
                   R"({"Id": "y", "EventType": "qor.Process.New", "Groups": [{"JsonPath": "$.Hostname", "Regexes": ""}]})"},
                  "qor.Process.New", ""},
        QueryCase{"no EventType means Undefined",
                  {R"({"Id": "u", "Enabled": true, "Groups": [{"JsonPath": "$.Hostname", "Regexes": ""}]})"},
                  "UNDEFINED", "u"},
        QueryCase{"empty Groups skipped",
                  {Q::def("a", "[]"), Q::def("b", "null"), Q::def("c", "[" + Q::group("$.Data.name", "") + "]")},
                  "qor.Process.New", "c"},
        QueryCase{"a failing definition does not stop the next",
                  {Q::def("a", "[" + Q::group("$.Data.parent", "") + "]"),
                   Q::def("b", "[" + Q::group("$[?(@.x)]", "") + "]"),
                   Q::def("c", R"([{"JsonPath": "$.Data.name", "Regexes": ["curl"]}])"),
                   Q::def("d", "[" + Q::group("$.Data.name", "(") + "]"),
                   Q::def("e", "[" + Q::group("$.Data.name", "curl") + "]")},
                  "qor.Process.New", "e"},
        QueryCase{"disabled numeric EventType is harmless",
                  {R"({"Id": "n", "Enabled": false, "EventType": 5})",
                   Q::def("a", "[" + Q::group("$.Data.name", "curl") + "]")},
                  "qor.Process.New", "a"}));

TEST_F(QueryTest, MappingValueFailsEveryDefinitionReachingItsPath) {
  // Definition a fails at once on the mapping under parent. Definition b first passes its name
  // group and then fails on the same mapping. That makes two logged failures, after which c, which
  // does not use that path, claims the cue.
  const std::string list = "[" + def("a", "[" + group("$.Data.parent", "") + "]") + ", " +
                           def("b", "[" + group("$.Data.name", "curl") + ", " + group("$.Data.parent", "") + "]") +
                           ", " + def("c", "[" + group("$.Data.name", "curl") + "]") + "]";
  const auto found = query(list, "qor.Process.New", kData);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("Id"), "c");
  EXPECT_EQ(logs.count_containing("LastStepResult(UnexpectedException:\"Cannot convert Type(dict)\")"), 2u);
}

TEST_F(QueryTest, NoMatchesLineOncePerDefinitionReachingThePath) {
  const std::string list = "[" + def("a", "[" + group("$.Data.nothing", "") + "]") + ", " +
                           def("b", "[" + group("$.Data.nothing", "") + "]") + "]";
  EXPECT_FALSE(query(list, "qor.Process.New", kData));
  // Both definitions share one path, but the line is logged for each of them, so sharing a path
  // does not swallow the second report.
  EXPECT_EQ(logs.count_containing("Result(No Matches for JsonPath:\"$.Data.nothing\" in PseudoEvent:"), 2u);
}

TEST_F(QueryTest, EarlyEndsWithTheirLines) {
  struct Case {
    const char* definitions;
    const char* data;
    const char* line;
  };
  // Kept in a named string because the table below stores its c_str pointer, which has to stay
  // valid through the loop.
  const std::string one = "[" + def("a", "[" + group("$.Data.name", "") + "]") + "]";
  const Case cases[] = {
      {"[]", kData, "QueryAll for CuePrefilteringProviderInstrument[DefinitionCount:0] is Complete with Result(No Prefilters)."},
      {R"([{"Enabled": false}])", kData,
       "QueryAll for CuePrefilteringProviderInstrument[DefinitionCount:1] is Complete with Result(No Enabled Prefilters)."},
      {one.c_str(), "{}",
       "QueryAll for CuePrefilteringProviderInstrument[DefinitionCount:1] is Complete with Result(Empty EventData)."},
  };
  for (const Case& c : cases) {
    // Cleared in each round so that the count of one belongs to this case alone.
    logs.clear();
    EXPECT_FALSE(query(c.definitions, "qor.Process.New", c.data));
    EXPECT_EQ(logs.count(c.line), 1u) << c.line;
  }
  logs.clear();
  // With definitions enabled and data present, the query gets as far as comparing the facility,
  // which is the last of these early ends.
  EXPECT_FALSE(query(one, "qor.Other", kData));
  EXPECT_EQ(logs.count_containing("Result(No Facility:\"qor.Other\" Matching Prefilters)."), 1u);
}

TEST_F(QueryTest, EnabledNumericEventTypeFailsEveryQuery) {
  // The second definition would match, but the enabled numeric type makes the selection by type
  // raise before any groups are compared. The disabled one in the table above does no harm,
  // because disabled definitions are dropped before their type is looked at.
  const std::string list = R"([{"Id": "n", "Enabled": true, "EventType": 5}, )" +
                           def("a", "[" + group("$.Data.name", "curl") + "]") + "]";
  prefilter->_publish_definitions(json_loads(list));
  EXPECT_THROW(prefilter->_query_all(*make_cue("qor.Process.New", json_loads(kData))), TypeError);
  // find_match reports it once and treats the cue as unclaimed.
  EXPECT_FALSE(prefilter->find_match(make_cue("qor.Process.New", json_loads(kData))));
  EXPECT_EQ(logs.count_containing("Apply for CuePrefilteringProviderInstrument[DefinitionCount:2] is Complete with "
                                  "Result(UnexpectedException:"),
            1u);
}

// ---------------------------------------------------------------------------
// File writer

class FileWriterTest : public ::testing::Test {
 protected:
  // A file that cannot be opened gives an empty list, so a count of lines also fails when the file
  // is absent.
  static std::vector<std::string> lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Writes one byte and then stretches the file, which on file systems with sparse files reaches
  // the size limit without writing that much data.
  static void make_sparse(const fs::path& path, std::uintmax_t size) {
    std::ofstream(path).put('x');
    fs::resize_file(path, size);
  }
  test::TempDir dir;
  LogCapture logs;
  // The keys are out of order, one character lies outside the 16-bit range and one string holds a
  // line break, so sorting, escaping and the one-line rule are tested together.
  CuePtr cue = make_cue("qor.Process.New", json_loads(R"({"b": "é😀", "a": {"z": 1, "y": [2.0, "line\nbreak"]}})"));
};

TEST_F(FileWriterTest, WritesOneSortedAsciiLinePerCue) {
  const fs::path file = dir / "out" / "deeper" / "cues.jsonl";
  PrefilteredCueFileWriter writer(file.string());
  writer(*cue);
  writer(*cue);
  const auto got = lines(file);
  ASSERT_EQ(got.size(), 2u);
  for (const std::string& line : got) {
    const Json parsed = json_loads(line);
    EXPECT_TRUE(parsed.is_object());
    EXPECT_EQ(line.rfind(R"({"data":{"a":{"y":[2.0,"line\nbreak"],"z":1},"b":"\u00e9\ud83d\ude00"},"facility":)", 0),
              0u)
        << line;
    // The cast matters where char is signed: a byte such as 0xc3 would be negative there and pass
    // the comparison.
    for (const char c : line) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  }
  // The cue file is readable and writable by its owner alone, and the directory created on the way
  // to it is closed to others too.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "out").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(logs.count("WriteCue for PrefilteredCueFileWriter[" + file.string() + "] is Complete with Result(Success)."),
            2u);
}

TEST_F(FileWriterTest, RotatesAtTheSizeLimit) {
  const fs::path file = dir / "cues.jsonl";
  const auto limit = static_cast<std::uintmax_t>(PrefilteredCueFileWriter::kMaxBytes);
  PrefilteredCueFileWriter writer(file.string());

  // The size is looked at before the write: one byte under the limit there is no rotation, and the
  // appended line may carry the file past the limit.
  make_sparse(file, limit - 1);
  writer(*cue);
  EXPECT_FALSE(fs::exists(dir / "cues.jsonl.1"));
  EXPECT_GT(fs::file_size(file), limit - 1);

  // Exactly at the limit the file has to rotate. It becomes .1, old1 moves to .2 and old3 to .4,
  // while old4 falls off the end, because at most four rotated files are kept.
  fs::resize_file(file, limit);
  for (int i = 1; i <= 4; ++i) std::ofstream(dir / ("cues.jsonl." + std::to_string(i))) << "old" << i;
  writer(*cue);
  EXPECT_EQ(fs::file_size(dir / "cues.jsonl.1"), limit);
  EXPECT_EQ(test::read_file(dir / "cues.jsonl.2"), "old1");
  EXPECT_EQ(test::read_file(dir / "cues.jsonl.4"), "old3");
  EXPECT_FALSE(fs::exists(dir / "cues.jsonl.5"));
  // The cue that triggered the rotation goes into the new file and not into the rotated one.
  EXPECT_EQ(lines(file).size(), 1u);
}

TEST_F(FileWriterTest, PathSplitsAndExpansion) {
  // HOME decides what ~ expands to, so the expected paths below can be written in terms of the
  // temporary directory.
  test::ScopedEnv home("HOME", (dir / "home").string());
  struct Case {
    std::string given;
    std::string fullname;
    std::string directory;
    std::string filename;
    std::string identification;
  };
  const std::string h = (dir / "home").string();
  // The directory is the part before the last slash without its own trailing slashes, except where
  // it is the root: "//a//b" gives "//a" and "/x" gives "/". A path that ends in a slash has an
  // empty file name. A ~ with an unknown user stays as written, and an empty path drops the
  // brackets from the identification.
  const Case cases[] = {
      {"~/x/cues", h + "/x/cues", h + "/x", "cues", "PrefilteredCueFileWriter[" + h + "/x/cues]"},
      {"~", h, fs::path(h).parent_path().string(), "home", "PrefilteredCueFileWriter[" + h + "]"},
      {"~no-such-user-here/x", "~no-such-user-here/x", "~no-such-user-here", "x",
       "PrefilteredCueFileWriter[~no-such-user-here/x]"},
      {"/x", "/x", "/", "x", "PrefilteredCueFileWriter[/x]"},
      {"//a//b", "//a//b", "//a", "b", "PrefilteredCueFileWriter[//a//b]"},
      {"bare", "bare", "", "bare", "PrefilteredCueFileWriter[bare]"},
      {"dir/", "dir/", "dir", "", "PrefilteredCueFileWriter[dir/]"},
      {"", "", "", "", "PrefilteredCueFileWriter"},
  };
  for (const Case& c : cases) {
    PrefilteredCueFileWriter writer(c.given);
    EXPECT_EQ(writer.fullname(), c.fullname) << c.given;
    EXPECT_EQ(writer.directory(), c.directory) << c.given;
    EXPECT_EQ(writer.filename(), c.filename) << c.given;
    EXPECT_EQ(writer.identification(), c.identification) << c.given;
  }
  EXPECT_EQ(PrefilteredCueFileWriter("/x").repr(), "PrefilteredCueFileWriter(/x)");
}

// An absolute destination is a host path as every other: below
// $QOR_HOST_ROOT when that is set, while the texts show the logical path.
TEST_F(FileWriterTest, AnAbsolutePathIsOpenedBelowTheHostRoot) {
  const fs::path root = dir / "host";
  test::ScopedEnv host_root("QOR_HOST_ROOT", root.string());
  const std::string logical = "/Library/Application Support/OrmsteadWorks/Obelon/Agent/Prefiltered/cues.jsonl";
  PrefilteredCueFileWriter writer(logical);
  writer(*cue);
  writer(*cue);
  // The two texts are joined as strings because path's / operator would drop root when the right
  // side is absolute.
  EXPECT_EQ(lines(root.string() + logical).size(), 2u);
  // Nothing may appear at the logical path on the machine that runs the test.
  EXPECT_FALSE(fs::exists(fs::path(logical).parent_path()));
  EXPECT_EQ(writer.fullname(), logical);
  EXPECT_EQ(writer.repr(), "PrefilteredCueFileWriter(" + logical + ")");
}

// Every failure is logged; one that leaves the cue out of the file raises
// the refusal its caller counts.
TEST_F(FileWriterTest, FailuresAreLoggedAndAWriteThatFailedRaises) {
  // A bare name goes to the working directory, never rotated.
  const fs::path saved = fs::current_path();
  // The working directory belongs to the whole process, so it is put back straight after the write
  // and before the results are read.
  fs::current_path(dir.path());
  PrefilteredCueFileWriter bare("bare.jsonl");
  EXPECT_NO_THROW(bare(*cue));
  fs::current_path(saved);
  EXPECT_EQ(lines(dir / "bare.jsonl").size(), 1u);
  // A bare name has an empty directory part, so the directory step fails and is logged, but the
  // write goes ahead and the cue is kept.
  EXPECT_EQ(logs.count_containing("StepResult(CreateDirectory, UnexpectedException:"), 1u);

  logs.clear();
  // An empty path fails in both steps. The failed directory step only adds a line; the failed
  // write is the one that raises.
  EXPECT_THROW(PrefilteredCueFileWriter("")(*cue), CueDestinationRefused);
  EXPECT_EQ(logs.count_containing("Call for PrefilteredCueFileWriter Progressing with StepResult(CreateDirectory, "
                                  "UnexpectedException:"),
            1u);
  EXPECT_EQ(logs.count_containing("WriteCue for PrefilteredCueFileWriter is Complete with Result(UnexpectedException:"),
            1u);

  // A trailing slash: the directory is made, the write fails.
  logs.clear();
  EXPECT_THROW(PrefilteredCueFileWriter(((dir / "made").string() + "/"))(*cue), CueDestinationRefused);
  EXPECT_TRUE(fs::is_directory(dir / "made"));
  // This text matches the final result of the write only: in a failed directory step,
  // "CreateDirectory, " stands between the bracket and the exception.
  EXPECT_EQ(logs.count_containing("Result(UnexpectedException:"), 1u);

  // The directory part is a regular file.
  logs.clear();
  std::ofstream(dir / "plain") << "x";
  EXPECT_THROW(PrefilteredCueFileWriter((dir / "plain" / "cues").string())(*cue), CueDestinationRefused);
  // The directory step reports nothing when the name is taken by a regular file, so the failure
  // appears once, at the write.
  EXPECT_EQ(logs.count_containing("StepResult(CreateDirectory, UnexpectedException"), 0u);
  EXPECT_EQ(logs.count_containing("WriteCue for PrefilteredCueFileWriter[" + (dir / "plain" / "cues").string() +
                                  "] is Complete with Result(UnexpectedException:"),
            1u);
}

TEST_F(FileWriterTest, DoesNotFollowALinkAtTheFileName) {
  std::ofstream(dir / "victim") << "keep";
  fs::create_symlink(dir / "victim", dir / "cues.jsonl");
  // Opening must fail when the file name is a symbolic link. Following it would append the cue to
  // the victim file, whose content is checked next.
  EXPECT_THROW(PrefilteredCueFileWriter((dir / "cues.jsonl").string())(*cue), CueDestinationRefused);
  EXPECT_EQ(test::read_file(dir / "victim"), "keep");
  EXPECT_EQ(logs.count_containing("Result(UnexpectedException:"), 1u);
}

// ---------------------------------------------------------------------------
// Standard-output and HTTPS writers

TEST(StandardOutWriterTest, PrintsThePrettyCue) {
  std::ostringstream out;
  const CuePtr cue = make_cue("qor.X", json_loads(R"({"b": 1, "a": "é"})"));
  PrefilteredCueStandardOutWriter writer(&out);
  EXPECT_EQ(writer.identification(), "PrefilteredCueStandardOutWriter");
  writer(*cue);
  EXPECT_EQ(out.str(), "Prefiltered Cue: " + cue->as_json(true) + "\n");
  // The pretty form spreads over several lines, and its first line holds nothing but the opening
  // bracket of an array.
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')), "Prefiltered Cue: [");
}

class HttpWriterTest : public ::testing::Test {
 protected:
  ObelonAgentSettings settings;
  std::shared_ptr<FakeServerInterface> server = std::make_shared<FakeServerInterface>(settings);
  CuePtr cue = make_cue("qor.X", json_loads(R"({"a": 1})"));
  LogCapture logs;
};

TEST_F(HttpWriterTest, TokenOnlyToTheEnrolmentHost) {
  // The single scripted reply serves all three writers; a call left without a 2xx status would
  // raise in the writer.
  server->script({make_reply(200, {{"X", "y"}}, std::string("{}"))});
  PrefilteredCueHttpWriter own(server, "https://127.0.0.1:8443/own", "127.0.0.1:8443");
  // The port is part of the comparison: the same address on port 9443 is another host and must not
  // be given the client token.
  PrefilteredCueHttpWriter other_port(server, "https://127.0.0.1:9443/other", "127.0.0.1:8443");
  PrefilteredCueHttpWriter no_path(server, "https://elsewhere.test", "127.0.0.1:8443");
  EXPECT_TRUE(own.sends_client_token());
  EXPECT_FALSE(other_port.sends_client_token());
  own(*cue);
  other_port(*cue);
  no_path(*cue);
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The enrolment host is reached through the server interface's client call, while the other two
  // hosts get a plain request whose headers are checked below for the missing token.
  EXPECT_EQ(requests[0].verb, "post_client");
  EXPECT_EQ(requests[0].host, "127.0.0.1:8443");
  EXPECT_EQ(requests[0].url, "/own");
  EXPECT_EQ(requests[0].body, cue->as_binary());
  EXPECT_FALSE(requests[0].connection_debug);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(requests[i].verb, "try_request");
    ASSERT_TRUE(requests[i].headers);
    EXPECT_FALSE(requests[i].headers->contains(kClientTokenHeaderName));
    EXPECT_TRUE(requests[i].headers->contains("User-Agent"));
    EXPECT_EQ(*requests[i].headers->find("Content-Type"), "application/json");
    // The length counts the encoded bytes of the cue, the same bytes that are compared with the
    // body below.
    EXPECT_EQ(*requests[i].headers->find("Content-Length"), std::to_string(cue->as_binary().size()));
    EXPECT_EQ(requests[i].body, cue->as_binary());
  }
  EXPECT_EQ(requests[1].host, "127.0.0.1:9443");
  // A URL without a path still has to send a request target, so the slash is filled in.
  EXPECT_EQ(requests[2].url, "/");
  EXPECT_EQ(own.identification(), "PrefilteredCueHttpWriter[https://127.0.0.1:8443/own]");
  EXPECT_EQ(own.repr(), "PrefilteredCueHttpWriter(https://127.0.0.1:8443/own)");
}

// Every outcome is logged; only a 2xx reply means the destination took the
// cue: anything else raises the refusal its caller counts, with the outcome.
TEST_F(HttpWriterTest, OutcomesAreLoggedAndAllButA2xxRaiseARefusal) {
  struct Case {
    ObelonServerResponse reply;
    bool has_token;
    std::string line;     // the writer's own line
    std::string refused;  // the refusal's text; empty: taken
  };
  const std::string ident = "PrefilteredCueHttpWriter[https://127.0.0.1:8443/p]";
  // A default response has status 0 and no reason, which gives "0::". The last two rows use the
  // same response and differ only in the token: without one the write ends in an exception, whose
  // empty text is quoted in the log line but not in the refusal. A redirect is refused like an
  // error, since only 2xx counts as taken.
  const std::vector<Case> cases{
      {make_reply(200, {}, std::nullopt), true, "Result(200::OK).", ""},
      {make_reply(204, {}, std::nullopt, "No Content"), true, "Result(204::No Content).", ""},
      {make_reply(301, {}, std::nullopt, "Moved Permanently"), true, "Result(301::Moved Permanently).",
       "301::Moved Permanently"},
      {make_reply(404, {}, std::nullopt, "Not Found"), true, "Result(404::Not Found).", "404::Not Found"},
      {make_reply(500, {}, std::nullopt, "Internal Server Error"), true, "Result(500::Internal Server Error).",
       "500::Internal Server Error"},
      {ObelonServerResponse(), true, "Result(0::).", "0::"},
      {ObelonServerResponse(), false, "Result(UnexpectedException:\"\")", "UnexpectedException:"},
  };
  PrefilteredCueHttpWriter writer(server, "https://127.0.0.1:8443/p", "127.0.0.1:8443");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    logs.clear();
    server->script({c.reply});
    server->set_has_token(c.has_token);
    std::string refused;
    try {
      writer(*cue);
    } catch (const CueDestinationRefused& error) {
      refused = error.what();
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(logs.count("WriteCue for " + ident + " is Complete with " + c.line), 1u)
        << ::testing::PrintToString(logs.messages());
  }
  // A malformed URL is rejected when the writer is built, before there is a cue that could be
  // lost.
  EXPECT_THROW(PrefilteredCueHttpWriter(server, "https://a:b:c/", "x"), UrlParseError);
}

// ---------------------------------------------------------------------------
// The instrument: destinations, timers, refresh

class PrefilterInstrumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // begin is left to the tests, because they change settings first. The fake timers do nothing
    // until a test fires them, and the path keeps the copy of the definitions inside the temporary
    // directory.
    prefilter->settings = &settings;
    prefilter->server_interface = server;
    prefilter->set_timer_factory(timers);
    prefilter->set_hostname_source([] { return std::string("mac-01"); });
    prefilter->set_utc_clock(clock.function());
    settings.set("qor.Application.CuePrefiltering.Definitions.Path", (dir / "copy.json").string());
  }
  // Pairs with matching_cue below: same event type, and a pattern that finds the cue's name.
  static std::string matching_list() {
    return R"([{"Id": "m", "FriendlyName": "curls", "Enabled": true, "EventType": "qor.Process.New",)"
           R"( "Groups": [{"JsonPath": "$.Data.name", "Regexes": "curl"}]}])";
  }
  CuePtr matching_cue() const { return make_cue("qor.Process.New", json_loads(R"({"name": "curl"})")); }

  test::TempDir dir;
  ObelonAgentSettings settings;
  // Built from settings, so settings has to be declared above it.
  std::shared_ptr<FakeServerInterface> server = std::make_shared<FakeServerInterface>(settings);
  std::shared_ptr<test::FakeTimerFactory> timers = std::make_shared<test::FakeTimerFactory>();
  test::FakeClock clock;
  std::shared_ptr<CuePrefilteringProviderInstrument> prefilter = std::make_shared<CuePrefilteringProviderInstrument>();
  LogCapture logs;
};

TEST_F(PrefilterInstrumentTest, FixedAnswers) {
  EXPECT_EQ(prefilter->facility(), "qor.Application.CuePrefiltering.Definitions");
  auto deps = prefilter->dependency_list();
  EXPECT_EQ(deps.size(), 5u);
  // Clearing the returned list must not touch the instrument's own, so the next call still gives
  // five names.
  deps.clear();
  EXPECT_EQ(prefilter->dependency_list().size(), 5u);
  EXPECT_EQ(prefilter->identification(), "CuePrefilteringProviderInstrument[DefinitionCount:0]");
  EXPECT_EQ(prefilter->definition_version(), 0);
  EXPECT_FALSE(prefilter->definitions());
  EXPECT_FALSE(prefilter->find_match(matching_cue()));
}

TEST_F(PrefilterInstrumentTest, DestinationTable) {
  const std::string file = (dir / "f.jsonl").string();
  settings.set("qor.Application.CuePrefiltering.Destinations",
               Json::array({"http://127.0.0.1/x", "FILE:///tmp/x", "stdout", "", "stdout://anything", "file://~/x",
                            "https://127.0.0.1:8443/p", "file://" + file, "file://" + file}));
  prefilter->begin();
  std::vector<std::string> got;
  for (const auto& writer : prefilter->destination_handlers()) got.push_back(writer->repr());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "PrefilteredCueStandardOutWriter", "PrefilteredCueFileWriter(" + prefilter_expand_user("~/x") + ")",
                     "PrefilteredCueHttpWriter(https://127.0.0.1:8443/p)", "PrefilteredCueFileWriter(" + file + ")",
                     "PrefilteredCueFileWriter(" + file + ")"}));
  // The cast shows which kind of writer stands third. Its address equals the enrolment host of the
  // fake server, so it may send the token.
  auto* https = dynamic_cast<PrefilteredCueHttpWriter*>(prefilter->destination_handlers()[2].get());
  ASSERT_NE(https, nullptr);
  EXPECT_TRUE(https->sends_client_token());
}

TEST_F(PrefilterInstrumentTest, ClaimedCuesGoToEveryWriterAlsoAfterCease) {
  const std::string file = (dir / "f.jsonl").string();
  settings.set("qor.Application.CuePrefiltering.Destinations", Json::array({"file://" + file, "file://" + file}));
  prefilter->begin();
  prefilter->_publish_definitions(json_loads(matching_list()));
  const auto found = prefilter->find_match(matching_cue());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("Id"), "m");
  EXPECT_EQ(logs.count("Apply for CuePrefilteringProviderInstrument[DefinitionCount:1] is Complete with "
                       "Result(Prefilter Match Found, with Id:\"m\" and FriendlyName:\"curls\")."),
            1u);
  // A second cease has to be harmless, and the writers must stay usable after it, because cues can
  // still be claimed.
  prefilter->cease(3.0);
  prefilter->cease(3.0);
  EXPECT_TRUE(prefilter->find_match(matching_cue()));
  const std::string written = test::read_file(file);
  // Two claimed cues, one before the ceases and one after, times two writers on the same file make
  // four lines.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 4);
  EXPECT_FALSE(prefilter->find_match(make_cue("qor.Process.New", json_loads(R"({"name": "ls"})"))));
}

TEST_F(PrefilterInstrumentTest, DefaultsClaimWithoutWritersAndDisableMatchingClaimsNothing) {
  prefilter->begin();
  prefilter->_publish_definitions(json_loads(matching_list()));
  // No destinations are set here, so a match is claimed although no writer takes the cue.
  EXPECT_TRUE(prefilter->find_match(matching_cue()));
  settings.set("qor.Application.CuePrefiltering.DisableMatching", true);
  prefilter->begin();
  EXPECT_FALSE(prefilter->find_match(matching_cue()));
}

TEST_F(PrefilterInstrumentTest, BeginArmsOneTimerAndCeaseCancelsIt) {
  EXPECT_NO_THROW(prefilter->cease(3.0));
  prefilter->begin();
  // The second begin must replace the first timer and not add one, or two refresh chains would run
  // side by side.
  prefilter->begin();
  ASSERT_EQ(timers->armed_count(), 1u);
  EXPECT_EQ(timers->armed()[0]->interval(), 1.0);
  EXPECT_EQ(timers->armed()[0]->name(),
            "CuePrefilteringProviderInstrument-qor.Application.CuePrefiltering.Definitions-Timer");
  prefilter->cease(3.0);
  EXPECT_EQ(timers->armed_count(), 0u);
}

TEST_F(PrefilterInstrumentTest, BeginWithoutServerInterfaceArmsNothing) {
  prefilter->server_interface = nullptr;
  // begin raises before it arms anything, so a failed begin leaves no timer behind.
  EXPECT_THROW(prefilter->begin(), AttributeError);
  EXPECT_EQ(timers->armed_count(), 0u);
}

// Wanting has the WantsCuePrefilter base and Plain lacks it; the hook has to tell them apart by
// that base and accept both.
struct Wanting : WantsCuePrefilter, Instrument<Wanting, InstrumentAbstract> {
  static constexpr std::string_view kClassName = "Wanting";
};
struct Plain : Instrument<Plain, InstrumentAbstract> {
  static constexpr std::string_view kClassName = "Plain";
};

TEST_F(PrefilterInstrumentTest, HookSetsOnlyWantingInstruments) {
  auto wanting = std::make_shared<Wanting>();
  auto plain = std::make_shared<Plain>();
  prefilter->post_register_hook(*wanting);
  prefilter->post_register_hook(*plain);
  EXPECT_EQ(wanting->cue_prefilter.get(), prefilter.get());
}

// The refresh, one reply at a time.
struct RefreshCase {
  const char* label;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // 1 when the reply's list was taken and 0 when it was refused. The test also derives from it
  // whether the copy file should exist.
  long long version_after;
  const char* etag_after;
  double interval;
  const char* line;  // a piece of the line that reports the outcome
};

// Runs a single refresh per row on the fixture's fake clock, whose start is the kDate constant
// below.
class RefreshTableTest : public PrefilterInstrumentTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshTableTest, Outcome) {
  const RefreshCase& c = GetParam();
  HeaderList headers;
  for (const auto& [k, v] : c.headers) headers.set(k, v);
  server->script({make_reply(c.status, headers, c.body)});
  prefilter->begin();
  // Calls the refresh directly, without firing the armed timer, because its return value is the
  // interval until the next one.
  const double interval = prefilter->_update();
  EXPECT_NEAR(interval, c.interval, 1e-6) << c.label;
  EXPECT_EQ(prefilter->definition_version(), c.version_after) << c.label;
  // The tag is stored only together with an accepted list. Storing the tag of a refused list would
  // make the next request conditional on content the instrument does not hold.
  EXPECT_EQ(settings.get("qor.Application.CuePrefiltering.Definitions.LastETag"), c.etag_after) << c.label;
  EXPECT_EQ(logs.count_containing(c.line), 1u) << c.label;
  // The copy on disk appears exactly when the version has moved, so a refused reply leaves no
  // file.
  EXPECT_EQ(fs::exists(dir / "copy.json"), c.version_after > 0) << c.label;
}

constexpr const char* kDate = "Tue, 14 Nov 2023 22:13:20 GMT";  // the fake clock's start
constexpr const char* kDateBehind = "Tue, 14 Nov 2023 21:56:40 GMT";  // 1000 s earlier
constexpr const char* kDateBehindPlusOne = "Tue, 14 Nov 2023 21:56:41 GMT";
constexpr const char* kDateAhead = "Tue, 14 Nov 2023 22:30:00 GMT";       // 1000 s later
// An hour behind is 21:13:20. With an Expires of 21:56:40 that leaves 43 minutes and 20 seconds,
// the 2600 seconds expected in the table.
constexpr const char* kDateHourBehind = "Tue, 14 Nov 2023 21:13:20 GMT";
constexpr const char* kDateHourAhead = "Tue, 14 Nov 2023 23:13:20 GMT";
INSTANTIATE_TEST_SUITE_P(
    Table, RefreshTableTest,
    ::testing::Values(
        RefreshCase{"accepted, no expiry", 200, {{"ETag", "\"v1\""}}, R"([{"Id": 1}])", 1, "\"v1\"", 43200,
                    "NextInterval(MaxInterval:\"43200 Seconds\", Empty Expiration from Headers)."},
        RefreshCase{"max-age 600", 200, {{"Date", kDate}, {"Cache-Control", "max-age=600"}}, "[1]", 1, "", 600,
                    "NextInterval(ExpInterval:\"600.0 Seconds\")."},
        RefreshCase{"max-age 86400 capped", 200, {{"Date", kDate}, {"Cache-Control", "public, max-age=86400"}}, "[1]",
                    1, "", 43200, "NextInterval(MaxInterval:\"43200 Seconds\")."},
        // The lifetime counts from the receipt: the server's clock moves nothing.
        RefreshCase{"server clock behind", 200, {{"Date", kDateBehind}, {"Cache-Control", "max-age=600"}}, "[1]", 1,
                    "", 600, "NextInterval(ExpInterval:\"600.0 Seconds\")."},
        RefreshCase{"server clock an hour behind", 200, {{"Date", kDateHourBehind}, {"Cache-Control", "max-age=600"}},
                    "[1]", 1, "", 600, "NextInterval(ExpInterval:\"600.0 Seconds\")."},
        RefreshCase{"server clock an hour ahead", 200, {{"Date", kDateHourAhead}, {"Cache-Control", "max-age=600"}},
                    "[1]", 1, "", 600, "NextInterval(ExpInterval:\"600.0 Seconds\")."},
        RefreshCase{"Expires minus Date, server clock behind", 200,
                    {{"Date", kDateHourBehind}, {"Expires", kDateBehind}}, "[1]", 1, "", 2600,
                    "NextInterval(ExpInterval:\"2600.0 Seconds\")."},
        RefreshCase{"Expires without Date: the agent's clock", 200, {{"Expires", kDateAhead}}, "[1]", 1, "", 1000,
                    "NextInterval(ExpInterval:\"1000.0 Seconds\")."},
        // Under the floor: five minutes, whatever the headers say.
        RefreshCase{"max-age a hundredth", 200, {{"Cache-Control", "max-age=0.01"}}, "[1]", 1, "", 300,
                    "NextInterval(MinInterval:\"300.0 Seconds\", ExpInterval:\"0.01 Seconds\")."},
        RefreshCase{"max-age negative", 200, {{"Cache-Control", "max-age=-60"}}, "[1]", 1, "", 300,
                    "NextInterval(MinInterval:\"300.0 Seconds\", ExpInterval:\"0.0 Seconds\")."},
        RefreshCase{"Expires a second after Date", 200, {{"Date", kDateBehind}, {"Expires", kDateBehindPlusOne}}, "[1]",
                    1, "", 300, "NextInterval(MinInterval:\"300.0 Seconds\", ExpInterval:\"1.0 Seconds\")."},
        RefreshCase{"Expires equal to Date", 200, {{"Date", kDate}, {"Expires", kDate}}, "[1]", 1, "", 300,
                    "NextInterval(MinInterval:\"300.0 Seconds\", ExpInterval:\"0.0 Seconds\")."},
        RefreshCase{"Expires before Date", 200, {{"Date", kDate}, {"Expires", kDateBehind}}, "[1]", 1, "", 43200,
                    "Empty Expiration from Headers"},
        RefreshCase{"max-age 0 falls to Expires", 200,
                    {{"Date", kDate}, {"Cache-Control", "max-age=0"}, {"Expires", kDateAhead}}, "[1]", 1, "", 1000,
                    "NextInterval(ExpInterval:\"1000.0 Seconds\")."},
        RefreshCase{"not modified", 304, {{"ETag", "\"v2\""}}, std::nullopt, 0, "", 43200,
                    "resulted in Success with Description(Not Modified)."},
        RefreshCase{"empty list: tag not stored", 200, {{"ETag", "\"v3\""}}, "[]", 0, "", 43200,
                    "Result(No Update, JsonLoadStr Failed)"},
        RefreshCase{"html body", 200, {{"ETag", "\"v4\""}}, "<html>oops</html>", 0, "", 43200,
                    "Result(No Update, JsonLoadStr Failed)"},
        RefreshCase{"empty body", 200, {{"X", "1"}}, "", 0, "", 43200, "Result(Failure, Response Body is None)."},
        RefreshCase{"blank body", 200, {{"Content-Length", "4"}}, " \r\n\t", 0, "", 43200,
                    "Result(Failure, Response Body is Empty, Content-Length:\"4\")."},
        RefreshCase{"created is a failure", 201, {{"X", "1"}}, "[1]", 0, "", 43200,
                    "Result(Failure, Response.Status is 201)."},
        RefreshCase{"network failure", 0, {}, std::nullopt, 0, "", 43200,
                    "Result(Failure, Response.Headers is None)."},
        RefreshCase{"object taken as the list", 200, {{"X", "1"}}, R"({"a": 1})", 1, "", 43200,
                    "Empty Expiration from Headers"},
        RefreshCase{"bad max-age", 200, {{"Cache-Control", "max-age=soon"}}, "[1]", 1, "", 43200,
                    "Result(UnexpectedException:"}));

TEST_F(PrefilterInstrumentTest, ConditionalDownloadAndCopyFile) {
  // The first reply carries a weak tag and a character outside ASCII, the second no tag at all, so
  // the test can see which tag survives and how the copy is encoded.
  server->script({make_reply(200, {{"ETag", "W/\"a\""}}, std::string(R"([{"Name": "é"}])")),
                  make_reply(200, {{"X", "1"}}, std::string("[2, 3]"))});
  prefilter->begin();
  prefilter->_update();
  EXPECT_EQ(test::read_file(dir / "copy.json"), R"([{"Name": "\u00e9"}])");
  prefilter->_update();
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  // No tag is stored before the first download, so that request carries no conditional header.
  EXPECT_FALSE(requests[0].headers);
  ASSERT_TRUE(requests[1].headers);
  EXPECT_EQ(*requests[1].headers->find("If-None-Match"), "W/\"a\"");
  EXPECT_EQ(requests[0].host, "127.0.0.1:8443");
  EXPECT_EQ(requests[0].url, "/api/collection/prefilter");
  EXPECT_TRUE(requests[0].secure);
  // A reply without a tag keeps the stored one; the copy holds the last list.
  EXPECT_EQ(settings.get("qor.Application.CuePrefiltering.Definitions.LastETag"), "W/\"a\"");
  EXPECT_EQ(test::read_file(dir / "copy.json"), "[2, 3]");
  EXPECT_EQ(prefilter->definition_version(), 2);
  // The count follows the latest list, which has two entries; definition_version counts accepted
  // lists and happens to be two as well.
  EXPECT_EQ(prefilter->identification(), "CuePrefilteringProviderInstrument[DefinitionCount:2]");
}

TEST_F(PrefilterInstrumentTest, FailedCopyTakesNeitherListNorTag) {
  // The parent directory does not exist, so writing the copy fails. List and tag are then both
  // left alone, and the next request asks for the full list again instead of getting "not
  // modified" for one never taken.
  settings.set("qor.Application.CuePrefiltering.Definitions.Path", (dir / "missing" / "copy.json").string());
  server->script({make_reply(200, {{"ETag", "\"t\""}}, std::string("[1]"))});
  prefilter->begin();
  EXPECT_EQ(prefilter->_update(), 43200.0);
  EXPECT_EQ(prefilter->definition_version(), 0);
  EXPECT_EQ(settings.get("qor.Application.CuePrefiltering.Definitions.LastETag"), "");
  // An empty path means that no copy is wanted, so the same reply is accepted after the next
  // begin.
  settings.set("qor.Application.CuePrefiltering.Definitions.Path", "");
  prefilter->begin();
  prefilter->_update();
  EXPECT_EQ(prefilter->definition_version(), 1);
}

TEST_F(PrefilterInstrumentTest, NoTokenWaitsTheMaximum) {
  server->set_has_token(false);
  prefilter->begin();
  // Without a token the refresh waits the maximum interval instead of trying again soon.
  EXPECT_EQ(prefilter->_update(), 43200.0);
  EXPECT_EQ(logs.count_containing("Result(Failure, ClientToken is None)."), 1u);
  EXPECT_EQ(prefilter->definition_version(), 0);
}

TEST_F(PrefilterInstrumentTest, MalformedPathsAreReportedAndKept) {
  server->script({make_reply(200, {{"X", "1"}},
                             std::string(R"([{"Id": 7, "FriendlyName": "f", "Groups": [{"JsonPath": "Data.x"}]},)"
                                         R"( {"Groups": [{"Regexes": "x"}]}])"))});
  prefilter->begin();
  prefilter->_update();
  // The path lacks its leading $. The report names the definition by its Id and FriendlyName, and
  // the second definition, which has no path, id or name, gets an empty path and placeholders.
  EXPECT_EQ(logs.count_containing("Comment(Detected a malformated JsonPath::Data.x in Definition::7::f)."), 1u);
  EXPECT_EQ(logs.count_containing("Comment(Detected a malformated JsonPath:: in Definition::<id unknown>::<name unknown>)."),
            1u);
  // Reporting does not filter: both definitions stay in the published list.
  EXPECT_EQ(prefilter->definitions()->size(), 2u);
}

// The server's reply drives the refresh chain: whatever its caching headers,
// its clock or the maximum interval it set, the chain downloads at most once
// in any five minutes of the agent's clock. Each round fires the armed timer
// (one download) and moves the injected clock on by the interval it armed.
struct ChainCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> headers;
  Json max_interval;  // "qor.Application.CuePrefiltering.Definitions.MaxIntervalSeconds"
  bool warned;        // a WARNING line names the raised maximum
};

class RefreshChainFloorTest : public PrefilterInstrumentTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(RefreshChainFloorTest, DownloadsStayUnderTheFloor) {
  const ChainCase& c = GetParam();
  settings.set("qor.Application.CuePrefiltering.Definitions.MaxIntervalSeconds", c.max_interval);
  HeaderList headers;
  for (const auto& [k, v] : c.headers) headers.set(k, v);
  // One scripted reply answers all forty rounds.
  server->script({make_reply(200, headers, std::string("[1]"))});
  prefilter->begin();
  std::vector<double> download_times;  // seconds of the injected clock since the start
  double now = 0;
  for (int round = 0; round < 40; ++round) {
    // Exactly one timer before each round: none would mean that the chain broke, two that it
    // split.
    ASSERT_EQ(timers->armed_count(), 1u) << c.label;
    const double interval = timers->armed()[0]->interval();
    // The test's own time and the instrument's clock move by the same interval, and both before
    // the timer fires, so that the download is stamped at the moment a real timer would have
    // caused it.
    now += interval;
    clock.advance(std::chrono::microseconds(static_cast<long long>(interval * 1e6)));
    ASSERT_TRUE(timers->fire_armed()) << c.label;
    download_times.push_back(now);
  }
  // One request per fired timer. Without this check the spacing could look right although a
  // refresh had skipped its download or made two.
  EXPECT_EQ(server->requests().size(), download_times.size()) << c.label;
  // No two downloads closer than the floor: at most one in any window of
  // five minutes (the review's 20 s window saw up to 13,196).
  for (std::size_t i = 1; i < download_times.size(); ++i) {
    // The small tolerance covers rounding in the summed doubles and in the conversion to whole
    // microseconds.
    EXPECT_GE(download_times[i] - download_times[i - 1], 300.0 - 1e-6) << c.label << ", round " << i;
  }
  std::size_t warnings = 0;
  for (const auto& record : logs.records()) {
    if (record.levelno == WARNING &&
        record.message.find("Raised Setting(qor.Application.CuePrefiltering.Definitions.MaxIntervalSeconds)") !=
            std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, c.warned ? 1u : 0u) << c.label;  // once, not once a round
}

// With a max-age of 0.01 the downloads fall at 1, 301 and 601 seconds: the first interval is short
// and the floor holds from then on. Maximum intervals of 0, 0.001 and -5 lie under the floor and
// have to be raised with a warning, while 600 is above it and kept silently.
INSTANTIATE_TEST_SUITE_P(
    Table, RefreshChainFloorTest,
    ::testing::Values(
        ChainCase{"server clock an hour behind, max-age 600", {{"Date", kDateHourBehind}, {"Cache-Control", "max-age=600"}},
                  43200, false},
        ChainCase{"max-age a hundredth", {{"Cache-Control", "max-age=0.01"}}, 43200, false},
        ChainCase{"max-age 0 and no Expires", {{"Cache-Control", "max-age=0"}}, 43200, false},
        ChainCase{"Expires a second after Date", {{"Date", kDateBehind}, {"Expires", kDateBehindPlusOne}}, 43200, false},
        ChainCase{"Expires in the agent's past, no Date", {{"Expires", kDateHourBehind}}, 43200, false},
        ChainCase{"maximum interval 0", {{"X", "1"}}, 0, true},
        ChainCase{"maximum interval a thousandth", {{"Cache-Control", "max-age=600"}}, 0.001, true},
        ChainCase{"maximum interval negative", {{"X", "1"}}, -5, true},
        ChainCase{"maximum interval 600 (kept)", {{"X", "1"}}, 600, false}));

// An interval that changes at each reply (the server's max-age counts down
// to nothing) keeps the floor too.
TEST_F(PrefilterInstrumentTest, ChangingMaxAgeAtEachReplyKeepsTheFloor) {
  std::vector<ObelonServerResponse> replies;
  for (const char* age : {"900", "400", "301", "299", "10", "1", "0.5", "0.001"}) {
    HeaderList headers;
    headers.set("Cache-Control", std::string("max-age=") + age);
    replies.push_back(make_reply(200, headers, std::string("[1]")));
  }
  // The replies are used up one per fired timer. The fake clock is not moved here, so each
  // interval follows from its reply alone.
  server->script(replies);
  prefilter->begin();
  std::vector<double> intervals;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_TRUE(timers->fire_armed());
    ASSERT_EQ(timers->armed_count(), 1u);
    intervals.push_back(timers->armed()[0]->interval());
  }
  // 900, 400 and 301 pass unchanged; 299 and everything below it is lifted to 300.
  EXPECT_EQ(intervals, (std::vector<double>{900, 400, 301, 300, 300, 300, 300, 300}));
}

// A server that changes one of the instrument's settings at every reply
// restarts it (cease, begin) after each download. The restart comes at some
// point after the reply; the first refresh of the new chain must still keep
// the floor from the last download, on the instrument's clock.
TEST_F(PrefilterInstrumentTest, ASettingChangedAtEachReplyKeepsTheFloor) {
  server->script({make_reply(200, {{"Cache-Control", "max-age=0.01"}}, std::string("[1]"))});
  const auto advance = [&](double seconds) {
    // Converts to whole microseconds. The value may be negative, which sets the clock back near
    // the end of the test.
    clock.advance(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
  };
  prefilter->begin();
  ASSERT_EQ(timers->armed_count(), 1u);
  EXPECT_EQ(timers->armed()[0]->interval(), 1.0);  // the first refresh of a run stays prompt
  std::vector<double> download_times;  // seconds of the injected clock since the start
  double now = 0;
  // Seconds from a download to the restart it causes.
  const std::vector<double> restart_after = {0, 0, 0.5, 1, 10, 150, 299, 299.9, 300, 301, 1000, 0, 0};
  // The delays lie on both sides of the 300 second floor. After a restart 150 seconds past a
  // download, for example, begin has to arm at least another 150 seconds, and after one at 301
  // seconds the floor no longer holds it back.
  for (std::size_t round = 0; round < restart_after.size(); ++round) {
    ASSERT_EQ(timers->armed_count(), 1u) << "round " << round;
    const double interval = timers->armed()[0]->interval();
    now += interval;
    advance(interval);
    ASSERT_TRUE(timers->fire_armed()) << "round " << round;
    download_times.push_back(now);
    now += restart_after[round];
    advance(restart_after[round]);
    // The value differs in every round, so the setting really changes each time, and it stays far
    // above the floor.
    settings.set("qor.Application.CuePrefiltering.Definitions.MaxIntervalSeconds",
                 43200 + static_cast<int>(round));
    prefilter->cease(3.0);
    prefilter->begin();
  }
  EXPECT_EQ(server->requests().size(), download_times.size());
  for (std::size_t i = 1; i < download_times.size(); ++i) {
    // Compares the downloads themselves and not the armed intervals, because the time spent before
    // a restart counts towards the floor as well.
    EXPECT_GE(download_times[i] - download_times[i - 1], 300.0 - 1e-6)
        << "download " << i << " after a restart " << restart_after[i - 1] << " s past the one before";
  }
  // A restart long after the last download refreshes soon again.
  advance(400);
  prefilter->begin();
  // 400 seconds have passed since the last download, more than the floor, so the first refresh is
  // prompt again.
  EXPECT_EQ(timers->armed()[0]->interval(), 1.0);
  // A clock set back since the last download waits the floor, no longer.
  ASSERT_TRUE(timers->fire_armed());
  advance(-3600);
  prefilter->begin();
  // The last download now lies an hour in the future. Adding the floor to its time would give a
  // wait of 3900 seconds, so the wait has to be capped at 300.
  EXPECT_EQ(timers->armed()[0]->interval(), 300.0);
}

TEST_F(PrefilterInstrumentTest, TimerChainRefreshesAndReArms) {
  server->script({make_reply(200, {{"Date", kDate}, {"Cache-Control", "max-age=600"}}, std::string("[1]"))});
  prefilter->begin();
  ASSERT_TRUE(timers->fire_armed());
  EXPECT_EQ(prefilter->definition_version(), 1);
  ASSERT_EQ(timers->armed_count(), 1u);
  // The armed interval is the one computed from the reply, so the refresh passed its result on to
  // the next timer.
  EXPECT_DOUBLE_EQ(timers->armed()[0]->interval(), 600.0);
}

TEST_F(PrefilterInstrumentTest, NoRefreshOutlivesCease) {
  test::Gate entered;
  test::Gate release;
  // Holds the refresh inside its download: entered tells the test that the request is under way,
  // and release lets it go on.
  server->set_on_get([&] {
    entered.open();
    release.wait();
  });
  server->script({make_reply(200, {{"X", "1"}}, std::string("[1]"))});
  prefilter->begin();
  // A reference of the test's own, so the timer can be fired from another thread while begin and
  // cease change the armed list.
  const auto timer = timers->armed()[0];
  std::thread refresh([&] { timer->fire(); });
  entered.wait();
  prefilter->cease(3.0);
  // Opened only after cease has returned, so cease must not wait without limit for the refresh it
  // interrupts. The refresh then finishes its download and has to notice that its run is over
  // before it arms anything.
  release.open();
  refresh.join();
  EXPECT_EQ(timers->armed_count(), 0u);
  // A begin during a refresh leaves one chain: the old refresh arms nothing.
  test::Gate entered2;
  // A fresh pair, since the first gates are already open and would no longer hold anything back.
  test::Gate release2;
  server->set_on_get([&] {
    entered2.open();
    release2.wait();
  });
  prefilter->begin();
  const auto timer2 = timers->armed()[0];
  std::thread refresh2([&] { timer2->fire(); });
  entered2.wait();
  // Arms the new chain's timer while the old refresh still sits in its download. That refresh must
  // leave the timer alone and add none, so one remains.
  prefilter->begin();
  release2.open();
  refresh2.join();
  EXPECT_EQ(timers->armed_count(), 1u);
  // The new chain's first refresh counts the download that was under way.
  EXPECT_EQ(timers->armed()[0]->interval(), 300.0);
}

// A cease that lands after the timer's own check but before its refresh
// begins: the refresh must not run nor arm a successor. Both sides start at
// once, many times over (and on until the timer has won a race at least
// once), so every interleaving of the two comes up.
TEST_F(PrefilterInstrumentTest, ACeaseRacingTheTimerLeavesNoChain) {
  // No script: each refresh fails at once (status 0) and arms the maximum.
  int raced = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Runs at least 2000 rounds and goes on only while the timer has not won a race, for two minutes
  // at most, so a slow machine cannot keep the test running for ever.
  for (int i = 0; i < 2000 || (raced == 0 && std::chrono::steady_clock::now() < give_up); ++i) {
    prefilter->begin();
    const auto timer = timers->armed().back();
    // Each side adds one and spins until both have arrived. Starting a thread takes far longer
    // than the gap being tested, so without this the cease would nearly always come first.
    std::atomic<int> ready{0};
    std::thread firing([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      timer->fire();
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    prefilter->cease(3.0);
    firing.join();
    // fired() tells whether the timer got past its own check in this round, which is the case that
    // matters here.
    raced += timer->fired() ? 1 : 0;
    ASSERT_EQ(timers->armed_count(), 0u) << "a refresh armed a timer after cease, round " << i;
  }
  // Without a single win by the timer, the test would have passed without meeting the race at all.
  EXPECT_GT(raced, 0) << "the timer never fired before the cease";
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// Real timers that fire after 5 ms whatever interval the chain asks for
// (the chain never asks for less than its floor of minutes).
class QuickTimerFactory : public TimerFactory {
 public:
  // Drops the requested interval but passes the function and the name on, so the chain runs
  // unchanged, only faster.
  TimerPtr make_timer(double, std::function<void()> function, std::string name) override {
    return default_timer_factory()->make_timer(0.005, std::move(function), std::move(name));
  }
};

// Real timers: the refresh chain, begin/cease and matching at once (TSan).
TEST(PrefilterConcurrencyTest, RefreshChainBeginCeaseAndMatchingTogether) {
  test::TempDir dir;
  ObelonAgentSettings settings;
  auto server = std::make_shared<FakeServerInterface>(settings);
  settings.set("qor.Application.CuePrefiltering.Definitions.Path", (dir / "copy.json").string());
  settings.set("qor.Application.CuePrefiltering.Definitions.MaxIntervalSeconds", 0.005);
  server->script({make_reply(200, {{"X", "1"}},
                             std::string(R"([{"Id": "m", "Enabled": true, "EventType": "qor.Process.New",)"
                                         R"( "Groups": [{"JsonPath": "$.Data.name", "Regexes": "curl"}]}])"))});
  auto prefilter = std::make_shared<CuePrefilteringProviderInstrument>();
  prefilter->settings = &settings;
  prefilter->server_interface = server;
  prefilter->set_hostname_source([] { return std::string("mac-01"); });
  prefilter->set_timer_factory(std::make_shared<QuickTimerFactory>());
  prefilter->begin();
  std::thread kick([&] { (*prefilter)(); });  // starts the chain without the 1 s wait
  std::atomic<bool> stop{false};
  std::thread matcher([&] {
    const CuePtr cue = make_cue("qor.Process.New", json_loads(R"({"name": "curl"})"));
    while (!stop.load()) (void)prefilter->find_match(cue);
  });
  // The direct call accounts for one version, so reaching three needs timers that fired and armed
  // their successors.
  ASSERT_TRUE(test::wait_until([&] { return prefilter->definition_version() >= 3; }));
  // Twenty restarts a millisecond apart against timers of five milliseconds, so that ceases can
  // meet both waiting timers and running refreshes while the matcher keeps reading the
  // definitions.
  for (int i = 0; i < 20; ++i) {
    prefilter->cease(3.0);
    prefilter->begin();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  prefilter->cease(3.0);
  stop = true;
  matcher.join();
  kick.join();
  // Nothing refreshes after cease: the count settles.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Fifty milliseconds, ten timer periods, let a refresh that was under way finish. The version
  // must then stay the same for twenty periods more.
  const long long settled = prefilter->definition_version();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(prefilter->definition_version(), settled);
}

// The ERROR lines that count claimed cues a destination did not take.
std::vector<std::string> refusal_lines(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const LogRecord& record : logs.records()) {
    if (record.levelno == ERROR && record.message.find("dropped a claimed Cue") != std::string::npos) {
      out.push_back(record.message);
    }
  }
  return out;
}

// A claimed cue goes to every destination of the list, and one that does
// not take it costs the cue there: an ERROR line names the destination and
// the outcome, with a running count, once every writer has run. A
// destination exchange the process's stop cut never got the cue: nothing
// claims it then, so the sender's tick or the backlog's drain keeps it as
// any cue a stop finds undelivered, and nothing is counted.
TEST_F(PrefilterInstrumentTest, EachDestinationThatDoesNotTakeAClaimedCueIsCounted) {
  const std::string https = "https://127.0.0.1:8443/p";
  const std::string https_ident = "PrefilteredCueHttpWriter[" + https + "]";
  const std::string good = (dir / "good.jsonl").string();
  const std::string folder = (dir / "folder").string();
  fs::create_directory(folder);
  struct Case {
    const char* name;
    std::vector<std::string> destinations;
    std::vector<ObelonServerResponse> replies;
    // The process's stop is requested before the cue is matched, so the same empty reply can be
    // tested both as a refusal and as an exchange that was cut.
    bool stop = false;
    bool broken_stdout = false;
    bool claimed = true;  // false: unclaimed, or raised when broken_stdout
    std::vector<std::string> refused;  // "<writer> refused with Result(<outcome>)" of each line
    std::size_t in_good_file = 0;
  };
  const auto refused = [](const std::string& writer, const std::string& outcome) {
    return writer + " refused with Result(" + outcome + ")";
  };
  // A reply with status 0 is a refusal when no stop was requested, but leaves the cue unclaimed
  // and uncounted when one was. A 2xx reply still counts as taken during a stop. A refused file
  // does not keep the next writer from running, whereas a failing standard output does, and the
  // writer that was not called is then counted too.
  const std::vector<Case> cases{
      {"accepted", {https}, {make_reply(202, {}, std::nullopt, "Accepted")}, false, false, true, {}, 0},
      {"404", {https}, {make_reply(404, {}, std::nullopt, "Not Found")}, false, false, true,
       {refused(https_ident, "404::Not Found")}, 0},
      {"500", {https}, {make_reply(500, {}, std::nullopt, "Internal Server Error")}, false, false, true,
       {refused(https_ident, "500::Internal Server Error")}, 0},
      {"no reply, no stop", {https}, {ObelonServerResponse()}, false, false, true, {refused(https_ident, "0::")}, 0},
      {"no reply, cut by the stop", {https}, {ObelonServerResponse()}, true, false, false, {}, 0},
      {"accepted just as the stop came", {https}, {make_reply(200, {}, std::nullopt)}, true, false, true, {}, 0},
      {"a folder as the file, then a file that takes it", {"file://" + folder, "file://" + good}, {}, false, false,
       true, {refused("PrefilteredCueFileWriter[" + folder + "]", "UnexpectedException:[Errno 21] Is a directory: '" + folder + "'")},
       1},
      // The refusal before the cut is no loss: the stop keeps the cue.
      {"refused, then cut by the stop", {https, https},
       {make_reply(500, {}, std::nullopt, "Internal Server Error"), ObelonServerResponse()}, true, false, false, {}, 0},
      {"standard output fails: the file after it is not written", {"stdout://", "file://" + good}, {}, false, true,
       false,
       {refused("PrefilteredCueStandardOutWriter", "writing to standard output failed"),
        refused("PrefilteredCueFileWriter[" + good + "]",
                "Not Called after the Failure of PrefilteredCueStandardOutWriter")},
       0},
  };
  // Kept outside the loop because the instrument's count runs on across begin. The 404, the 500,
  // the missing reply and the folder give 1 to 4, and the standard output case gives 5 and 6.
  std::size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the lines of an earlier case, so the number of lines at the end belongs to this one.
    fs::remove(good);
    logs.clear();
    settings.set("qor.Application.CuePrefiltering.Destinations", Json(c.destinations));
    // Called again in each round so that the new destinations are turned into writers.
    prefilter->begin();
    prefilter->_publish_definitions(json_loads(matching_list()));
    server->script(c.replies);
    if (c.stop) request_stop();
    // A stream with badbit set fails its output, which stands in for a broken standard output.
    if (c.broken_stdout) std::cout.setstate(std::ios::badbit);
    const CuePtr cue = matching_cue();
    bool claimed = false;
    bool raised = false;
    try {
      claimed = prefilter->find_match(cue).has_value();
    } catch (const std::exception&) {
      raised = true;
    }
    // The stream state and the stop request are shared by the whole process, so both are cleared
    // before the checks, and on the path through the exception too.
    std::cout.clear();
    clear_stop_request();
    EXPECT_EQ(raised, c.broken_stdout);
    EXPECT_EQ(claimed, c.claimed && !c.broken_stdout);
    const std::vector<std::string> lines = refusal_lines(logs);
    // Has to stop the test on a mismatch, because the loop below indexes both lists with the same
    // number.
    ASSERT_EQ(lines.size(), c.refused.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(c.refused[i]), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find("Cue(Id(" + cue->id + ")"), std::string::npos) << lines[i];
      // The count goes up once per line, inside the comparison, so a number that was skipped or
      // used twice fails at that line.
      EXPECT_TRUE(lines[i].ends_with(", Count(" + std::to_string(++count) + ") so far.")) << lines[i];
    }
    // In the cases that do not write the good file it does not exist, which counts as no lines.
    const std::string written = fs::exists(good) ? test::read_file(good) : "";
    EXPECT_EQ(static_cast<std::size_t>(std::count(written.begin(), written.end(), '\n')), c.in_good_file);
  }
}

}  // namespace
}  // namespace qor
