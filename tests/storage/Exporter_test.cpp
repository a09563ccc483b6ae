/*
 * Drives an exporter against a temporary directory and compares the files it leaves behind, byte
 * for byte where the output is fixed and by pattern where it holds a time or a random name. The
 * fixture ties one settings object to one exporter, so a test turns exporting on by changing
 * settings and then reads the result back from the export directory. Failures are checked from two
 * sides, the captured log records and the text in export_exceptions.log, because a failing export
 * is expected to report and not to throw. The last test has many threads append to one file and
 * takes the file apart again to show that records stay whole.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/qor_InstrumentAbstract.hpp"
#include "cues/qor_CueSchema.hpp"
#include "cues/qor_TipSetProviderInstrument.hpp"
#include "server/qor_ObelonServerExchange.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "storage/qor_Exporter.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Gives paths relative to dir, subdirectories included as entries of their own, which matters
// wherever a test checks the size of the list. The sort is needed because directory iteration has
// no fixed order. A directory that does not exist gives an empty list, the same as an empty one.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of_dir(const std::string& path) {
  struct stat st {};
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. If stat fails, the zeroed struct makes the result 0, which then fails the caller's
  // comparison as well.
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Only the status, the reason and the body vary between tests. Leaving out the body gives an
// absent one, which is not the same as an empty string.
ObelonServerResponse reply(int status, std::string reason, std::optional<std::string> body = std::nullopt) {
  return ObelonServerResponse("obelon.example", "/api/collection/v2/data", true, false, "POST",
                              HeaderList{{"Content-Type", "application/json"}}, std::string("[]"), status,
                              std::move(reason), HeaderList{}, std::move(body));
}

class ExporterTest : public ::testing::Test {
 protected:
  // Leaves the directory itself uncreated, so a test that calls this and then exports also covers
  // the exporter making its own directory. Tests that need the directory beforehand create it
  // themselves.
  void enable(const fs::path& path) {
    settings_.set("qor.Exporting.Enabled", true);
    settings_.set("qor.Exporting.Path", path.string());
  }
  fs::path dir() const { return tmp_ / "export"; }
  std::string exported(const std::string& name) const { return read_file(dir() / name); }

  TempDir tmp_;
  ObelonAgentSettings settings_;
  // Must stay declared after settings_, because members are built in declaration order and this
  // one is constructed from it.
  Exporter exporter_{settings_};
};

// ---- module functions and the object ----------------------------------------------

TEST_F(ExporterTest, AttemptCreateDirectoryCreatesParentsAndReportsFailures) {
  test::LogCapture log;
  testing::internal::CaptureStdout();
  attempt_create_directory((tmp_ / "a/b/c").string());
  // Repeating the call on a directory that now exists is no failure: neither stdout nor the log
  // may receive anything from either call.
  attempt_create_directory((tmp_ / "a/b/c").string());
  EXPECT_TRUE(fs::is_directory(tmp_ / "a/b/c"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(log.records().size(), 0u);

  write_file(tmp_ / "file", "x");
  // Two ways to fail: a regular file already stands at the path, and the argument is null where a
  // path is wanted. Both must be swallowed and reported once.
  for (const Json& bad : {Json((tmp_ / "file").string()), Json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    log.clear();
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(attempt_create_directory(bad));
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The tests below use the same form because the rest of the message depends on the
    // exception.
    EXPECT_EQ(out.rfind("AttemptCreateDirectory Failed with Exception: [", 0), 0u) << out;
    EXPECT_EQ(count_of(out, "\n"), 1u);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].levelno, CRITICAL);
    // The printed line and the log record carry the same text, apart from the newline that ends
    // the printed one.
    EXPECT_EQ(log.records()[0].message + "\n", out);
  }
}

TEST(ExporterHelpers, UrlSafeBase64) {
  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& c : {Case{"", ""}, Case{"a", "YQ=="}, Case{"ab", "YWI="}, Case{"abc", "YWJj"}, Case{"?>>", "Pz4-"},
                        Case{"???", "Pz8_"}, Case{"\xc3\xa9", "w6k="}}) {
    EXPECT_EQ(str_encode_urlsafe_base64(c.text), c.want) << c.text;
  }
}

// The result has three states: no value for a null or empty path, and false or true only once
// there is a path to look at.
TEST(ExporterHelpers, PathExistsIsNoneForNoPath) {
  TempDir tmp;
  EXPECT_EQ(_path_exists(nullptr), std::nullopt);
  EXPECT_EQ(_path_exists(""), std::nullopt);
  EXPECT_EQ(_path_exists((tmp / "missing").string()), false);
  EXPECT_EQ(_path_exists(tmp.path().string()), true);
}

TEST_F(ExporterTest, FormatHookGivesThreeForms) {
  // Enabled is not set here, so the expected text also shows its default, False. Values are
  // spelled the Python way.
  settings_.set("qor.Exporting.Path", tmp_.path().string());
  const std::string repr = "Exporter[Enabled:False, Path:" + tmp_.path().string() + ", PathExists:True]";
  EXPECT_EQ(exporter_.format("r"), repr);
  EXPECT_EQ(exporter_.format("v"), repr);
  EXPECT_EQ(exporter_.py_repr(), repr);
  EXPECT_EQ(exporter_.format("s"), "Exporter");
  EXPECT_EQ(exporter_.format(""), "Exporter");
  EXPECT_EQ(exporter_.py_str(), "Exporter");
  // Format names are case-sensitive and must match whole: "V", "R" and "rs" get no value, not a
  // fallback to one of the known forms.
  for (const char* other : {"V", "R", "x", "rs"}) EXPECT_EQ(exporter_.format(other), std::nullopt) << other;

  // Read afresh at every use.
  settings_.set("qor.Exporting.Enabled", true);
  // A default-constructed value stands for none. With no path the existence field becomes None as
  // well, where a path that is merely missing gives False.
  settings_.set("qor.Exporting.Path", SettingValue());
  EXPECT_EQ(exporter_.format("r"), "Exporter[Enabled:True, Path:None, PathExists:None]");
  settings_.set("qor.Exporting.Path", (tmp_ / "missing").string());
  EXPECT_EQ(exporter_.format("r"),
            "Exporter[Enabled:True, Path:" + (tmp_ / "missing").string() + ", PathExists:False]");
}

class PlainInstrument : public InstrumentAbstract {
 public:
  QOR_CLASS_NAME(PlainInstrument)
};
class ExporterWantingInstrument : public InstrumentAbstract, public WantsExporter {
 public:
  QOR_CLASS_NAME(ExporterWantingInstrument)
};

TEST_F(ExporterTest, PostRegisterHookSetsTheMarkerOnly) {
  Exporter other(settings_);
  ExporterWantingInstrument wanting;
  // The pointer starts at another exporter so that the check after the hook proves an existing
  // value is replaced, not just a null one filled in.
  wanting.exporter = &other;
  exporter_.post_register_hook(wanting);
  EXPECT_EQ(wanting.exporter, &exporter_);
  // An instrument that wants no exporter is left alone: nothing logged,
  // the exporter unchanged.
  const std::string before = exporter_.py_repr();
  test::LogCapture log;
  PlainInstrument plain;
  exporter_.post_register_hook(plain);
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(exporter_.py_repr(), before);
  EXPECT_EQ(wanting.exporter, &exporter_);
}

// ---- the export frame -------------------------------------------------------------

TEST_F(ExporterTest, FrameWritesOnlyWhenEnabledAndPathSet) {
  struct Case {
    const char* name;
    std::optional<SettingValue> enabled;  // nullopt: the catalogue default
    std::optional<SettingValue> path;     // nullopt: the catalogue default
    bool writes;
  };
  // Two of the parent levels are missing too, so a case that writes also shows that parents are
  // created, and removing "x" afterwards clears all of it.
  const std::string export_dir = (tmp_ / "x/y/export").string();
  // Being off is not plain falsiness: false and zero turn exporting off, but a none value for
  // Enabled turns it on. For the path, none and the empty string both mean that there is nowhere
  // to write.
  const Case cases[] = {
      {"catalogue defaults", std::nullopt, std::nullopt, false},
      {"enabled false with a path", SettingValue(false), SettingValue(export_dir), false},
      {"enabled zero", SettingValue(0), SettingValue(export_dir), false},
      {"enabled none turns exporting on", SettingValue(), SettingValue(export_dir), true},
      {"enabled with path none", SettingValue(true), SettingValue(), false},
      {"enabled with empty path", SettingValue(true), SettingValue(""), false},
      {"enabled with a missing directory", SettingValue(true), SettingValue(export_dir), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings and exporter are new for each case, so an entry left at nullopt really runs with
    // the default and not with a value set by the case before.
    ObelonAgentSettings settings;
    if (c.enabled) settings.set("qor.Exporting.Enabled", *c.enabled);
    if (c.path) settings.set("qor.Exporting.Path", *c.path);
    Exporter exporter(settings);
    test::LogCapture log;
    exporter.export_obelon_server_responses(reply(200, "OK", std::string("{}")));
    exporter.export_settings_change("qor.A", "H1", "1", "H2", "2");
    // Being switched off is no error, so the cases that write nothing must be as quiet in the log
    // as those that do write.
    EXPECT_EQ(log.records().size(), 0u);
    if (c.writes) {
      EXPECT_EQ(files_below(export_dir),
                (std::vector<std::string>{"obelon_server_responses.log", "settings_change.log"}));
      EXPECT_EQ(mode_of_dir(export_dir), 0700u);
    } else {
      EXPECT_FALSE(fs::exists(export_dir));
    }
    // The cases share one export directory. Without this, the directory made by the "enabled none"
    // case would still exist when the next case checks that none was created.
    fs::remove_all(tmp_ / "x");
  }
}

TEST_F(ExporterTest, RepliesAreAppendedEachFollowedByAnEmptyLine) {
  enable(dir());
  const ObelonServerResponse first = reply(200, "OK", std::string("{\"a\": 1}"));
  // Status 0 with an empty reason and no body is the barest reply, and it still has to give a full
  // record.
  const ObelonServerResponse second = reply(0, "");
  exporter_.export_obelon_server_responses(first);
  exporter_.export_obelon_server_responses(second);
  EXPECT_EQ(exported("obelon_server_responses.log"), first.text_form() + "\n\n" + second.text_form() + "\n\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "obelon_server_responses.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ExporterTest, RegularFileAtTheExportPathGivesRecordsInOrderAndNoFile) {
  write_file(tmp_ / "export", "not a directory");
  enable(dir());
  test::LogCapture log;
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(exporter_.export_obelon_server_responses(reply(200, "OK", std::string("{}"))));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::vector<std::string> messages = log.messages();
  // The order tells the path taken: the directory attempt fails, then the export itself, and then
  // a second directory attempt fails after the export's failure was logged. A fixed count of three
  // also means that being unable to store the failure adds no further record.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].rfind("AttemptCreateDirectory Failed with Exception: [", 0), 0u);
  EXPECT_EQ(messages[1].rfind("ExportObelonServerResponses Failed with Exception: [", 0), 0u);
  EXPECT_EQ(messages[2].rfind("AttemptCreateDirectory Failed with Exception: [", 0), 0u);
  // Only the two directory failures are printed to stdout; the export failure between them goes to
  // the log alone.
  EXPECT_EQ(out, messages[0] + "\n" + messages[2] + "\n");
  EXPECT_EQ(read_file(tmp_ / "export"), "not a directory");
}

TEST_F(ExporterTest, FailureRecordsFollowEachOtherWithoutSeparator) {
  enable(dir());
  test::LogCapture log;
  // Both calls are chosen to fail: the identifier "a/b" is no plain file name, and the body in the
  // next call is a JSON object, which that export refuses.
  exporter_.export_tipset(TipSet("a/b", "n", "/s", TipSetBody()));
  exporter_.export_internal_server_error_cues(reply(500, "Internal Server Error"), std::string("{\"one\": 1}"));
  const std::vector<std::string> messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].rfind("ExportTipset Failed with Exception: [", 0), 0u);
  EXPECT_EQ(messages[1].rfind("ExportInternalServerErrorCues Failed with Exception: [", 0), 0u);
  // The file holds the logged messages back to back with no newline added, so a reader can split
  // it only at the start of the next "... Failed with Exception" text.
  EXPECT_EQ(exported("export_exceptions.log"), messages[0] + messages[1]);
}

TEST_F(ExporterTest, FailureCaptureWritesWhileExportingIsOff) {
  settings_.set("qor.Exporting.Path", dir().string());
  try {
    throw ValueError("broken");
  } catch (...) {
    // Has to be called from inside the handler: the exception is not passed as an argument, so it
    // can only be picked up as the one in flight. The snake_case name given here appears in the
    // record as "ExportCueData".
    exporter_._export_exception_data("export_cue_data");
  }
  const std::string text = exported("export_exceptions.log");
  EXPECT_EQ(text.rfind("ExportCueData Failed with Exception: [", 0), 0u) << text;
  EXPECT_NE(text.find("ValueError: broken"), std::string::npos) << text;
}

// ---- exchange, settings-change and tip-set exports --------------------------------------

TEST_F(ExporterTest, TipSetFileLayout) {
  using namespace std::chrono;
  const auto may_first = sys_days(year(2024) / May / 1) + hours(12);
  struct Case {
    const char* name;
    TipSet tipset;
    std::string want;
  };
  const std::string header_rule = std::string(80, '-') + "\n\n";
  // Each file has four header lines, a rule of 80 dashes, an empty line and then the body as JSON
  // indented by four spaces. The expiration shows a fraction only when there is one, so 250 ms
  // gives ".250000" and a whole second gives none. Entries keep their given order, "b" before "a",
  // with the other kinds after the texts.
  const Case cases[] = {
      {"empty body, no entity tag",
       TipSet("tor_exitnode_list", "Tor Exit Nodes", "/api/tips/quillbarn/tor", TipSetBody(),
              std::nullopt, may_first),
       "Name:        Tor Exit Nodes\nSource:      /api/tips/quillbarn/tor\nLastETag:    None\n"
       "Expiration:  2024-05-01 12:00:00\n" +
           header_rule + "[]"},
      {"two indicators, entity tag, fraction",
       TipSet("tor_exitnode_list", "Tor", "/t", TipSetBody({"10.0.0.1", "10.0.0.2"}), std::string("\"e1\""),
              may_first + milliseconds(250)),
       "Name:        Tor\nSource:      /t\nLastETag:    \"e1\"\nExpiration:  2024-05-01 12:00:00.250000\n" +
           header_rule + "[\n    \"10.0.0.1\",\n    \"10.0.0.2\"\n]"},
      {"no source, entries of other kinds after the texts",
       TipSet("tor_exitnode_list", "Tor", std::nullopt, TipSetBody({"b", "a"}, {Json(1), Json(nullptr)}), std::nullopt,
              may_first),
       "Name:        Tor\nSource:      None\nLastETag:    None\nExpiration:  2024-05-01 12:00:00\n" + header_rule +
           "[\n    \"b\",\n    \"a\",\n    1,\n    null\n]"},
  };
  enable(dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exporter_.export_tipset(c.tipset);  // each export replaces the file whole
    EXPECT_EQ(exported("tor_exitnode_list.tipset"), c.want);
  }
  // One entry after three exports: the name comes from the identifier alone, and neither a
  // temporary file nor an exception log is left.
  EXPECT_EQ(files_below(dir()), std::vector<std::string>{"tor_exitnode_list.tipset"});
}

TEST_F(ExporterTest, TipSetIdentifiersThatAreNoPlainNameWriteNothing) {
  enable(dir());
  fs::create_directories(dir());
  test::LogCapture log;
  // The identifier becomes a file name, so a separator or a dot name would lead to another place.
  // "../escape" would land beside the export directory, which is why the parent directory is
  // listed below as well.
  for (const char* ident : {"a/b", "../escape", "..", "."}) {
    exporter_.export_tipset(TipSet(ident, "n", "/s", TipSetBody({"x"})));
  }
  // The explicit length of 8 keeps the embedded NUL and what follows it; built from the bare
  // literal, the string would end after "nul".
  exporter_.export_tipset(TipSet(std::string("nul\0byte", 8), "n", "/s", TipSetBody({"x"})));
  EXPECT_EQ(files_below(dir()), std::vector<std::string>{"export_exceptions.log"});
  EXPECT_EQ(files_below(tmp_.path()).size(), 2u);  // the directory and its exception log
  EXPECT_EQ(count_of(exported("export_exceptions.log"), "ExportTipset Failed with Exception: ["), 5u);
  EXPECT_EQ(log.count_containing("ExportTipset Failed with Exception: "), 5u);
}

TEST_F(ExporterTest, TipSetFailureKeepsThePreviousExport) {
  enable(dir());
  exporter_.export_tipset(TipSet("set", "n", "/s", TipSetBody({"x"})));
  const std::string before = exported("set.tipset");
  // A tip set without a body makes the export fail. The file from the export before must survive
  // unchanged, so a failure may not truncate it first.
  exporter_.export_tipset(TipSet("set", "n", "/s", std::nullopt));
  EXPECT_EQ(exported("set.tipset"), before);
  EXPECT_EQ(files_below(dir()), (std::vector<std::string>{"export_exceptions.log", "set.tipset"}));
}

TEST_F(ExporterTest, InternalServerErrorRecords) {
  const CueSchema cue("qor.Heartbeat", 1, "Beat.", "2024-05-01T12:00:00+00:00");
  const std::string cue_object = "{\n    \"data\": \"Beat.\",\n    \"facility\": \"qor.Heartbeat\",\n    \"id\": \"" +
                                 cue.id +
                                 "\",\n    \"timestamp\": \"2024-05-01T12:00:00+00:00\",\n    \"version\": 1\n}";
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::optional<std::string> want_json;  // nullopt: nothing written, a failure record
  };
  // Only a sequence of length one is replaced by its element. A one-character text behaves the
  // same way, and since its only element is the same text the result looks unchanged. An object
  // with one member has length one too but fails, as do a number, broken JSON and an absent body.
  const Case cases[] = {
      {"the cue's one-element array gives the cue object", cue.as_binary(), cue_object},
      {"a two-element array stays", std::string("[2, 1]"), std::string("[\n    2,\n    1\n]")},
      {"a one-character text is its own element", std::string("\"x\""), std::string("\"x\"")},
      {"an object with one member", std::string("{\"a\": 1}"), std::nullopt},
      {"a number", std::string("5"), std::nullopt},
      {"not JSON", std::string("nope"), std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  enable(dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is appended to, so it has to go between cases for each comparison to see a single
    // record. It also removes the exception log whose absence is checked below.
    fs::remove_all(dir());
    exporter_.export_internal_server_error_cues(reply(500, "Internal Server Error"), c.body);
    if (c.want_json) {
      EXPECT_EQ(exported("internal_server_error_cues.log"),
                "500 :: Internal Server Error :: None\n" + *c.want_json + "\n\n");
      EXPECT_FALSE(fs::exists(dir() / "export_exceptions.log"));
    } else {
      EXPECT_FALSE(fs::exists(dir() / "internal_server_error_cues.log"));
      EXPECT_EQ(exported("export_exceptions.log").rfind("ExportInternalServerErrorCues Failed with Exception: [", 0),
                0u);
    }
  }
}

TEST_F(ExporterTest, SettingsChangeRecord) {
  enable(dir());
  exporter_.export_settings_change("qor.Containment.Enabled", "0123ABCD", "false", "4567CDEF", "true");
  // The key is centred in 80 columns of "~", the odd one going to the right: 23 characters leave
  // 57, split into 28 and 29. The hashes stand outermost and the values next to the key, so the
  // second pair mirrors the first.
  EXPECT_EQ(exported("settings_change.log"), "0123ABCD\nfalse\n" + std::string(28, '~') + "qor.Containment.Enabled" +
                                                 std::string(29, '~') + "\ntrue\n4567CDEF\n\n\n");
  // Longer than the 80 columns, so no "~" is added and the key is not cut. The check searches
  // instead of comparing the whole file because the first record is still in it.
  const std::string long_key(85, 'k');
  exporter_.export_settings_change(long_key, "A", "1", "B", "2");
  EXPECT_NE(exported("settings_change.log").find("\n1\n" + long_key + "\n2\n"), std::string::npos);
}

TEST_F(ExporterTest, SettingsChangeWithUndecodableValueWritesNothing) {
  enable(dir());
  // The value is a quote, the byte FF and a quote, so the bad byte sits at position 1, which the
  // expected message names. The log must not even be created, so decoding has to succeed before
  // anything is opened for writing.
  exporter_.export_settings_change("qor.A", "H1", "\"\xff\"", "H2", "1");
  EXPECT_FALSE(fs::exists(dir() / "settings_change.log"));
  EXPECT_NE(exported("export_exceptions.log").find("'utf-8' codec can't decode byte 0xff in position 1"),
            std::string::npos);
}

TEST_F(ExporterTest, CueDataRecords) {
  const CueSchema cue("qor.Heartbeat", 1, "Beat.", "2024-05-01T12:00:00+00:00");
  const Json stored = cue.as_dict();
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string want;
  };
  const std::string ok_tail = "ResponseDescription(Accepted:Cue Consumed)\nResponseBody:\nb'OK'\n\n";
  // The request part depends on what is passed: a cue object gives its array form and its class, a
  // mapping gives an object and "dict", and both null and an empty mapping give <None>. A reply
  // that parses as JSON is printed with sorted keys; any other is shown as a Python bytes literal,
  // which changes to double quotes when the text holds an apostrophe.
  const Case cases[] = {
      {"fresh cue: its pretty array and its class",
       [&] { exporter_.export_cue_data(&cue, "Accepted:Cue Consumed", "OK"); },
       "RequestBody:\n" + cue.as_json(true) + "\nRequestBodyType(<class 'qor_CueSchema.CueSchema'>)\n" + ok_tail},
      {"backlog mapping: the object and the mapping type",
       [&] { exporter_.export_cue_data(stored, "Accepted:Cue Consumed", "OK"); },
       "RequestBody:\n" + json_dumps(stored, JsonDumpOptions{std::nullopt, ": ", true, 4}) +
           "\nRequestBodyType(<class 'dict'>)\n" + ok_tail},
      {"absent cue", [&] { exporter_.export_cue_data(nullptr, "Accepted:Cue Consumed", "OK"); },
       "RequestBody:\n<None>\nRequestBodyType(<None>)\n" + ok_tail},
      {"empty mapping", [&] { exporter_.export_cue_data(Json::object(), "Accepted:Cue Consumed", "OK"); },
       "RequestBody:\n<None>\nRequestBodyType(<None>)\n" + ok_tail},
      {"JSON reply: sorted pretty",
       [&] { exporter_.export_cue_data(nullptr, "Rejected", "{\"z\": 1, \"a\": [true]}"); },
       "RequestBody:\n<None>\nRequestBodyType(<None>)\nResponseDescription(Rejected)\nResponseBody:\n"
       "{\n    \"a\": [\n        true\n    ],\n    \"z\": 1\n}\n\n"},
      {"reply with an apostrophe", [&] { exporter_.export_cue_data(nullptr, "Rejected", "it's"); },
       "RequestBody:\n<None>\nRequestBodyType(<None>)\nResponseDescription(Rejected)\nResponseBody:\n"
       "b\"it's\"\n\n"},
  };
  enable(dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    c.call();
    EXPECT_EQ(exported("cue_data.log"), c.want);
  }
}

// Its reported names differ from its C++ name on purpose, so the tag test can pass only if the tag
// is built from the virtual class_name and module_name of the object itself.
class DerivedCue : public CueSchema {
 public:
  using CueSchema::CueSchema;
  std::string_view class_name() const override { return "SettingsChangeCueSchema"; }
  std::string_view module_name() const override { return "qor_ObelonServerInterface"; }
};

TEST(ExporterTypeTags, DerivedCueReportsItsOwnClass) {
  const DerivedCue cue("qor.Settings", 1, Json::object());
  EXPECT_EQ(Exporter::cue_type_tag(cue), "<class 'qor_ObelonServerInterface.SettingsChangeCueSchema'>");
  EXPECT_EQ(Exporter::value_type_tag(Json::object()), "<class 'dict'>");
  EXPECT_EQ(Exporter::value_type_tag(Json::array()), "<class 'list'>");
}

// ---- event-log and watcher exports ----------------------------------------------------------

TEST_F(ExporterTest, EventLogSubscriptionWritesQueryOnce) {
  enable(dir());
  exporter_.export_eventlog_subscription("abc", "42", "Security", "*[System[EventID=4624]]");
  EXPECT_EQ(exported("abc_42/query.txt"), "Security\n*[System[EventID=4624]]");
  // A second subscription with the same name and number must not overwrite the first query; it
  // counts as a failure and is recorded. Another number gets a folder of its own, since the folder
  // name joins both with "_".
  exporter_.export_eventlog_subscription("abc", "42", "Other", "*");
  EXPECT_EQ(exported("abc_42/query.txt"), "Security\n*[System[EventID=4624]]");
  EXPECT_EQ(exported("export_exceptions.log").rfind("ExportEventlogSubscription Failed with Exception: [", 0), 0u);
  exporter_.export_eventlog_subscription("abc", "43", "Security", "*");
  EXPECT_TRUE(fs::exists(dir() / "abc_43/query.txt"));
}

TEST_F(ExporterTest, EventLogXmlIsWrittenInPrettyFormToNewFiles) {
  enable(dir());
  const std::string xml =
      "<Event xmlns=\"http://schemas.example/events\"><System><Provider Name=\"p\" Guid=\"{1}\"/>"
      "<EventID>4624</EventID><Empty></Empty></System><EventData><Data Name=\"a\">x &amp; y</Data>"
      "</EventData></Event>";
  const std::string want =
      "<?xml version=\"1.0\" ?>\n"
      "<Event xmlns=\"http://schemas.example/events\">\n"
      "\t<System>\n"
      "\t\t<Provider Name=\"p\" Guid=\"{1}\"/>\n"
      "\t\t<EventID>4624</EventID>\n"
      "\t\t<Empty/>\n"
      "\t</System>\n"
      "\t<EventData>\n"
      "\t\t<Data Name=\"a\">x &amp; y</Data>\n"
      "\t</EventData>\n"
      "</Event>\n";
  exporter_.export_eventlog_xml("inst", "7", xml);
  // The same event is exported twice on purpose: identical content must still give two files.
  exporter_.export_eventlog_xml("inst", "7", xml);
  const std::vector<std::string> files = files_below(dir() / "inst_7");
  ASSERT_EQ(files.size(), 2u);
  // The shape of a random UUID: the third group starts with the version digit 4, and the fourth
  // with 8, 9, a or b for the variant.
  const std::regex uuid_name("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.xml");
  for (const std::string& f : files) {
    EXPECT_TRUE(std::regex_match(f, uuid_name)) << f;
    EXPECT_EQ(read_file(dir() / "inst_7" / f), want);
  }
}

TEST_F(ExporterTest, EventLogXmlThatDoesNotParseLeavesNoFile) {
  enable(dir());
  struct Case {
    const char* name;
    std::string xml;
  };
  // The last two are rejected for declaring an entity, although their markup is balanced, so the
  // parser refuses declarations as such and does not wait for an expansion to go wrong.
  const Case cases[] = {
      {"malformed", "<a><b></a>"},
      {"entity declaration", "<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>"},
      {"external entity", "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exporter_.export_eventlog_xml("inst", "1", c.xml);
    // The folder is made before the text is parsed and stays, but no file may be left in it. All
    // cases share this folder, so a leftover from an earlier one would show up here too.
    EXPECT_TRUE(fs::is_directory(dir() / "inst_1"));
    EXPECT_TRUE(files_below(dir() / "inst_1").empty());
  }
  EXPECT_EQ(count_of(exported("export_exceptions.log"), "ExportEventlogXml Failed with Exception: ["), 3u);
}

TEST_F(ExporterTest, EventLogDirectoryNamesMustStayOneLevelBelow) {
  enable(dir());
  struct Case {
    std::optional<std::string> name, id;
  };
  // The check has to cover the joined name, not just its parts: "a" and "/b" give "a_/b", two
  // levels deep, and "a" with "b/../.." climbs to the parent of the export directory. An absent
  // name and one with an embedded NUL are refused as well.
  for (const Case& c : {Case{"../up", "1"}, Case{"a", "/b"}, Case{"a", "b/../.."}, Case{std::nullopt, "1"},
                        Case{std::string("a\0b", 3), "1"}}) {
    exporter_.export_eventlog_subscription(c.name, c.id, "Security", "*");
    exporter_.export_eventlog_xml(c.name, c.id, "<a/>");
  }
  EXPECT_EQ(files_below(dir()), std::vector<std::string>{"export_exceptions.log"});
  EXPECT_EQ(files_below(tmp_.path()).size(), 2u);
}

TEST_F(ExporterTest, WatcherRecords) {
  enable(dir());
  exporter_.export_directory_watcher_notifications(Json::array({"a\nb", "c"}));
  // The list is written in Python's notation, so the newline inside the first entry appears as a
  // backslash and an n and the record stays on one line. The fraction of the time is optional
  // because that format drops it when it is zero.
  const std::regex line("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00 \\['a\\\\nb', 'c'\\]\n");
  EXPECT_TRUE(std::regex_match(exported("directory_watcher_notifications.log"), line))
      << exported("directory_watcher_notifications.log");

  const Json state = Json::parse(R"({"zeta": 1, "alpha": {"y": [2], "b": null}})");
  exporter_.export_registry_watcher_notifications("Watcher", state);
  exporter_.export_registry_watcher_notifications("Watcher", Json::object());
  // Matches the whole file, which fixes the order of the two records and the empty line after
  // each. Keys are sorted at every level, and an empty state still gives a record with "{}".
  const std::regex records(
      "(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00)\nWatcher\n"
      "\\{\n    \"alpha\": \\{\n        \"b\": null,\n        \"y\": \\[\n            2\n        \\]\n    \\},\n"
      "    \"zeta\": 1\n\\}\n\n"
      "(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00)\nWatcher\n\\{\\}\n\n");
  EXPECT_TRUE(std::regex_match(exported("registry_watcher_notifications.log"), records))
      << exported("registry_watcher_notifications.log");
}

// ---- many writers -------------------------------------------------------------------------

TEST_F(ExporterTest, ManyThreadsAppendingToOneFileKeepEveryRecordWhole) {
  enable(dir());
  constexpr int kThreads = 8;
  constexpr int kRecords = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop goes on changing its variable while
    // the threads run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kRecords; ++i) {
        // Each thread uses its own letter and its own length, so a piece of another thread's
        // record would break the comparison below. The value is written twice per record, which
        // makes every record longer than 4000 bytes.
        const std::string value = "\"" + std::string(2000 + 37 * t, static_cast<char>('a' + t)) + "\"";
        exporter_.export_settings_change("qor.T" + std::to_string(t), "H" + std::to_string(i), value, "N", value);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = exported("settings_change.log");
  std::set<std::pair<int, int>> seen;
  std::size_t at = 0;
  while (at < text.size()) {
    // Three newlines in a row occur only at the end of a record, so they can serve to cut the file
    // apart.
    const std::size_t end = text.find("\n\n\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string record = text.substr(at, end + 3 - at);
    at = end + 3;
    const std::size_t key_at = record.find("qor.T");
    ASSERT_NE(key_at, std::string::npos);
    // Reads one digit after "qor.T", which is enough only while there are at most ten threads.
    const int t = record[key_at + 5] - '0';
    // The record starts with "H" and the number: for "H12" the newline is at 3, so two characters
    // from position 1 give 12.
    const int i = std::stoi(record.substr(1, record.find('\n') - 1));
    const std::string value = "\"" + std::string(2000 + 37 * t, static_cast<char>('a' + t)) + "\"";
    // The expected record is rebuilt from the two numbers just read. The key has 6 characters,
    // which leaves 74 of the 80 columns, 37 on each side.
    EXPECT_EQ(record, "H" + std::to_string(i) + "\n" + value + "\n" + std::string(37, '~') + "qor.T" +
                          std::to_string(t) + std::string(37, '~') + "\n" + value + "\nN\n\n\n");
    seen.emplace(t, i);
  }
  // The set keeps each thread and record number once, so reaching 8 * 150 = 1200 means that no
  // record is missing.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace qor
