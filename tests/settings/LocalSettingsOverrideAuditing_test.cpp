/*
 * Follows an override file from its text to the settings and to the thread that picks it up. The
 * text layers strip comments and decode Base64; the reader then checks the signature, the JSON,
 * the activation, the expiration and the overrides; applying affixes entry by entry and skips what
 * the agent refuses; the watcher lists files and passes new ones to the reader. The refusal rules
 * are run on the server's route as well, so both routes stay alike. Most time-dependent tests work
 * from one fixed moment, while the watcher tests use the real clock and scripted readers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/qor_json.hpp"
#include "settings/qor_ObelonAgentLocalSettingsOverrideAuditing.hpp"
#include "settings/qor_signed_envelope.hpp"
#include "settings/settings_test_support.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_override_files.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using namespace std::chrono_literals;
using TimePointUtc = std::chrono::system_clock::time_point;

// The private key signs the test files and its public half checks them, as the reader is given
// only the public one. The public half is made from rsa, so it has to stay declared after it. The
// AES key is 32 bytes long and the same for writing and reading.
struct OverrideKeys {
  EvpPkeyPtr rsa = test::make_rsa_key(2048);
  EvpPkeyPtr rsa_public = test::public_half_of(rsa.get());
  std::string aes = std::string(32, '\x5a');
};
// The keys are made once, on first use, and shared by the tests of this process: making an RSA key
// is slow, and a file signed with one key pair would not pass the check with another.
const OverrideKeys& override_keys() {
  static const OverrideKeys keys;
  return keys;
}

// 2030-06-01T12:00:00Z
const TimePointUtc kNow = TimePointUtc(std::chrono::seconds(1906545600));

// The JSON text keeps the order of the members, so comparing texts also pins where the reader puts
// the keys it adds, which a comparison of mappings might let pass.
std::string overrides_text(const OverrideContainer& c) { return json_dumps(c.overrides); }

// ---- text layers ------------------------------------------------------------

TEST(OverrideTextLayers, LinesSplitAtEveryBoundaryOfSplitlines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A line end at the close of the text opens no further line: "a\n" gives one line, while
  // "a\n\nb" keeps the empty one between. CR LF counts as one boundary. Some literals are cut in
  // two because a hex escape takes in the hex digits that follow it: "\x1d" with an "e" right
  // behind would be read as one longer number.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f", {"a", "b", "c", "d", "e", "f"}},
      {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", {"a", "b", "c", "d"}},
      {"a\xE2\x80\xA7" "b", {"a\xE2\x80\xA7" "b"}},  // U+2027 is no boundary
  };
  for (const Case& c : cases) EXPECT_EQ(split_override_lines(c.text), c.lines) << json_dumps(Json(c.text));
}

TEST(OverrideTextLayers, OnlyNumberSignSpaceAtTheStartIsAComment) {
  EXPECT_EQ(override_content_of("# c\nQUJD\n# d\nREVG\n"), "QUJDREVG");
  // The three lines are "#", "#word" and " # indented". None begins with a number sign and a
  // space, so all three are content and are joined with nothing between them.
  EXPECT_EQ(override_content_of("#\n#word\n # indented\n"), "##word # indented");
  EXPECT_EQ(override_content_of("# only\r\n# comments"), "");
}

TEST(OverrideTextLayers, LenientBase64SkipsStrangersAndChecksPadding) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: ValueError
  };
  // Characters outside the alphabet are dropped before the groups of four are counted, so "QU#JD!"
  // is read as "QUJD". Padding is still strict: "QUJ" lacks one pad and "QQ=" the second, and
  // "QUJDR" leaves one character over after a full group. In "Q=Q==" the first pad comes too early
  // to mean anything, and "QQ==" remains.
  const std::vector<Case> cases = {
      {"QUJD", "ABC"},
      {" Q U\tJ\nD ", "ABC"},
      {"QU#JD!", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QQ==QUJD", "A"},  // enough padding ends the input
      {"Q=Q==", "A"},     // a pad after one character is skipped
      {"", ""},
      {"QUJ", std::nullopt},
      {"QQ", std::nullopt},
      {"QQ=", std::nullopt},
      {"Q", std::nullopt},
      {"QUJDR", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.bytes) {
      EXPECT_EQ(b64decode_lenient(c.text), *c.bytes);
    } else {
      EXPECT_THROW(b64decode_lenient(c.text), ValueError);
    }
  }
}

// ---- the reader's checks ---------------------------------------------------------

struct ReaderFixture {
  // Has to stay above path, whose initial value is built from the directory. The directory goes
  // with the fixture, so a file written for one case is not there for the next.
  test::TempDir dir;
  std::string path = (dir / "host.also").string();

  // Wraps the JSON as a real file would be: encrypted, signed and written as Base64 text. A test
  // that wants a fault in an outer layer writes the raw text to path instead.
  void write_json(const std::string& json) {
    test::write_file(path, test::override_file_text(override_keys().rsa.get(), override_keys().aes, json));
  }
  // The time is passed in, so one file can be read as of two moments without waiting. The reader
  // gets the public key only, as a private one is not needed to check a signature.
  OverrideContainer read(TimePointUtc now = kNow) {
    return read_override_container(path, override_keys().rsa_public.get(), override_keys().aes, nullptr, now);
  }
};

// A file may have several faults, and the one reported has to be the first in a fixed order: empty
// content, Base64, signature, JSON, container type, activation, expiration, overrides. The row
// with an activation ahead and no expiration shows it: the answer is "not yet", not "No
// Expiration". A lone "#" is content, decodes to no bytes and so gets as far as the signature.
TEST(OverrideReader, ReportsTheFirstFaultInTheOrderOfTheChecks) {
  // A valid expiration shared by the rows, so that a row fails for the member it is about and not
  // for a missing expiration.
  const std::string exp = R"("expiration": "2031-01-01T00:00:00Z")";
  // Rows with json are sealed and signed by the fixture, the others write raw as it stands. The
  // times are set around 12:00 UTC: 13:59+02:00 is 11:59 UTC and has passed, 14:01+02:00 is 12:01
  // UTC and lies ahead. An activation needs an offset, while an expiration without one is taken as
  // UTC.
  struct Case {
    const char* name;
    std::optional<std::string> json;   // none: `raw` is the file text
    std::string raw;
    std::string outcome;  // "ok:<overrides>", "notyet", "<error type>:<message>" (path appended)
  };
  // False, 0, an empty list and an empty object count as no overrides, but [1] and "x" as
  // overrides of the wrong type. The last rows pin the copies the reader adds: with
  // qor.Containment.Enabled false, AlsoFileEnabled false and AlsoFileContainment true are put at
  // the end. A copy the file already holds keeps its place and gets the new value, so false
  // becomes true there.
  const std::vector<Case> cases = {
      {"comments only", std::nullopt, "# one\n# two\n", "Exception:Empty Content in File: "},
      {"white space only", std::nullopt, "  \n\t \n", "Exception:Empty Content in File: "},
      {"a bare number sign is content", std::nullopt, "#\n", "InvalidSignature:"},
      {"bad padding", std::nullopt, "QUJ\n", "ValueError:"},
      {"activation ahead wins over a missing expiration", R"({"activation": "2030-06-01T12:01:00Z"})", "", "notyet"},
      {"activation now applies", R"({"activation": "2030-06-01T12:00:00+00:00", )" + exp + R"(, "overrides": {"k": 1}})",
       "", R"(ok:{"k": 1})"},
      {"activation in another offset, passed", R"({"activation": "2030-06-01T13:59:00+02:00", )" + exp +
                                                   R"(, "overrides": {"k": 1}})",
       "", R"(ok:{"k": 1})"},
      {"activation in another offset, ahead", R"({"activation": "2030-06-01T14:01:00+02:00", )" + exp +
                                                  R"(, "overrides": {"k": 1}})",
       "", "notyet"},
      {"activation null", R"({"activation": null, )" + exp + R"(, "overrides": {"k": 1}})", "", R"(ok:{"k": 1})"},
      {"activation empty", R"({"activation": "", )" + exp + R"(, "overrides": {"k": 1}})", "", R"(ok:{"k": 1})"},
      {"activation without offset", R"({"activation": "2030-06-01T11:00:00", )" + exp + R"(, "overrides": {"k": 1}})",
       "", "TypeError:Activation has no UTC offset in File: "},
      {"activation of another type", R"({"activation": 5, )" + exp + R"(, "overrides": {"k": 1}})", "",
       "TypeError:Activation is Wrong Type (int) in File: "},
      {"activation unreadable", R"({"activation": "soon", )" + exp + R"(, "overrides": {"k": 1}})", "",
       "ValueError:Activation is not a valid date-time in File: "},
      {"no expiration", R"({"overrides": {"k": 1}})", "", "Exception:No Expiration in File: "},
      {"null expiration", R"({"expiration": null, "overrides": {"k": 1}})", "", "Exception:No Expiration in File: "},
      {"empty expiration", R"({"expiration": "", "overrides": {"k": 1}})", "", "Exception:No Expiration in File: "},
      {"expiration without offset is UTC", R"({"expiration": "2031-01-01T00:00:00", "overrides": {"k": 1}})", "",
       R"(ok:{"k": 1})"},
      {"no overrides", "{" + exp + "}", "", "Exception:No Overrides in File: "},
      {"false overrides", "{" + exp + R"(, "overrides": false})", "", "Exception:No Overrides in File: "},
      {"zero overrides", "{" + exp + R"(, "overrides": 0})", "", "Exception:No Overrides in File: "},
      {"empty list overrides", "{" + exp + R"(, "overrides": []})", "", "Exception:No Overrides in File: "},
      {"empty object overrides", "{" + exp + R"(, "overrides": {}})", "", "Exception:No Overrides in File: "},
      {"list overrides", "{" + exp + R"(, "overrides": [1]})", "", "Exception:Overrides is Wrong Type in File: "},
      {"text overrides", "{" + exp + R"(, "overrides": "x"})", "", "Exception:Overrides is Wrong Type in File: "},
      {"container not an object", "[1, 2]", "", "TypeError:Override Container is Wrong Type (list) in File: "},
      {"not JSON", "{\"expiration\": ", "", "ValueError:"},
      {"a leading byte-order mark", "\xEF\xBB\xBF{}", "", "ValueError:Unexpected UTF-8 BOM"},
      {"containment enabled is copied at the end",
       "{" + exp + R"(, "overrides": {"a": 1, "qor.Containment.Enabled": false, "b": 2}})", "",
       R"(ok:{"a": 1, "qor.Containment.Enabled": false, "b": 2, "qor.Containment.AlsoFileEnabled": false, )"
       R"("qor.Containment.AlsoFileContainment": true})"},
      {"whitelist only is copied without the switch",
       "{" + exp + R"(, "overrides": {"qor.Containment.WhitelistedAddresses": ["192.0.2.1"]}})", "",
       R"(ok:{"qor.Containment.WhitelistedAddresses": ["192.0.2.1"], )"
       R"("qor.Containment.AlsoFileWhitelistedAddresses": ["192.0.2.1"]})"},
      {"an existing copy keeps its place",
       "{" + exp + R"(, "overrides": {"qor.Containment.AlsoFileContainment": false, "qor.Containment.Enabled": true}})",
       "",
       R"(ok:{"qor.Containment.AlsoFileContainment": true, "qor.Containment.Enabled": true, )"
       R"("qor.Containment.AlsoFileEnabled": true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderFixture f;
    if (c.json) {
      f.write_json(*c.json);
    } else {
      test::write_file(f.path, c.raw);
    }
    // Success, "not yet" and a typed error are brought into one text, so that a single column of
    // the table can state which of the three is expected.
    std::string outcome;
    try {
      outcome = "ok:" + overrides_text(f.read());
    } catch (const NotYetActivated&) {
      outcome = "notyet";
    } catch (const PyError& e) {
      outcome = std::string(e.type_name()) + ":" + e.what();
    }
    // Messages that end in the path are compared whole, with the path of this case's temporary
    // directory added. The other rows are compared by their beginning, because a row such as
    // "ValueError:" pins the type and leaves the wording open. For an "ok:" row the closing brace
    // ends the object, so nothing can follow unnoticed.
    const bool names_path = c.outcome.find("in File: ") != std::string::npos;
    if (names_path) {
      EXPECT_EQ(outcome, c.outcome + f.path);
    } else {
      EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
    }
  }
}

// The same file is read twice. It waits at 12:00:00 and applies at 12:01:00, so an activation
// equal to the current time counts as reached. Waiting has to be told apart from failing, since
// the file becomes valid with no change to it.
TEST(OverrideReader, TheActivationComesWithTime) {
  ReaderFixture f;
  f.write_json(R"({"activation": "2030-06-01T12:01:00Z", "expiration": "2031-01-01T00:00:00Z", "overrides": {"k": 1}})");
  EXPECT_THROW(f.read(kNow), NotYetActivated);
  EXPECT_EQ(overrides_text(f.read(kNow + 60s)), R"({"k": 1})");
}

// An expiration beyond the system clock's range is read as the file gives
// it: ahead of every time the clock can tell, and told apart from another
// far one, by its text too.
TEST(OverrideReader, AnExpirationBeyondTheClockStaysAhead) {
  for (const char* text : {"9999-12-31T23:59:59Z", "2999-01-01 00:00:00+00:00"}) {
    ReaderFixture f;
    f.write_json(std::string(R"({"expiration": ")") + text + R"(", "overrides": {"k": 1}})");
    const ExpirationDateTime read = f.read().expiration;
    // Were the time cut down to the clock's last moment, it would be equal here and not greater,
    // and two far expirations could no longer be told apart.
    EXPECT_GT(read, ExpirationDateTime(TimePointUtc::max())) << text;
    // Builds the form in which the expiration is written back: a space at index 10 in place of the
    // "T", and "+00:00" in place of the "Z". The second text has that form already and stays as it
    // is.
    std::string expected(text);
    expected[10] = ' ';
    if (expected.back() == 'Z') expected.back() = '+', expected += "00:00";
    EXPECT_EQ(override_expiration_text(read), expected);
  }
  ReaderFixture f;
  f.write_json(R"({"expiration": "2031-01-01T01:00:00+01:00", "overrides": {"k": 1}})");
  // The offset is worked into the time before it is written: 01:00 at +01:00 comes back as 00:00
  // at +00:00.
  EXPECT_EQ(override_expiration_text(f.read().expiration), "2031-01-01 00:00:00+00:00");
}

// Every date-time text is checked for its shape before the calendar reader
// sees it: digits where the form has digits, an offset of at most 24 hours.
// Each text goes through the container, as the expiration and, when it
// carries an offset, as the activation, and through the expiration reader.
TEST(OverrideReader, DateTimesOfEveryShape) {
  using namespace std::chrono;
  // The moment that most of the accepted texts name in different ways. For example 22:34:05-04:30
  // on 1 January is four and a half hours later in UTC, 03:04:05 on 2 January.
  const TimePointUtc base = sys_days{year{2031} / 1 / 2} + 3h + 4min + 5s;
  // Keeps a far time in microseconds. Turned into the system clock's finer unit, a year such as
  // 9999 would overflow, so these expected values must not go through TimePointUtc.
  const auto full = [](sys_time<microseconds> time) { return ExpirationDateTime(time); };
  struct Case {
    std::string text;
    std::optional<ExpirationDateTime> expected;  // none: refused as not a valid date-time
  };
  // The offset limit counts as allowed: 3 January 03:04:05+24:00 is still the base time, +24:01 is
  // refused. A fraction has one to six digits, so ".5" is 500 ms, while "." alone and seven digits
  // are refused. The texts around 2262 and 1677 lie one microsecond apart and pin the edge between
  // times written as clock times and those written in full.
  const std::vector<Case> cases = {
      {"2031-01-02T03:04:05Z", base},
      {"2031-01-02T03:04:05z", base},
      {"2031-01-02 03:04:05+00:00", base},
      {"2031-01-02T05:04:05+02:00", base},
      {"2031-01-01T22:34:05-04:30", base},
      {"2031-01-02T05:04:05+02", base},
      {"2031-01-03T03:04:05+24:00", base},
      {"2031-01-01T03:04:05-24:00", base},
      {"2031-01-02T03:04:05", base},
      {"2031-01-02T03:04:05.250000Z", base + 250ms},
      {"2031-01-02T03:04:05.5+00:00", base + 500ms},
      {"2031-01-02T03:04:05.000001", base + 1us},
      {"2031-01-02T03:04:05.999999-00:00", base + 999999us},
      {"2028-02-29T12:00:00Z", TimePointUtc(sys_days{year{2028} / 2 / 29} + 12h)},
      // Beyond the system clock's range, as the text gives it.
      {"9999-12-31T23:59:59", full(sys_days{year{9999} / 12 / 31} + 23h + 59min + 59s)},
      {"9999-12-31T23:59:59.999999", full(sys_days{year{9999} / 12 / 31} + 23h + 59min + 59s + 999999us)},
      {"2262-04-12T00:00:00", full(sys_days{year{2262} / 4 / 12})},
      {"2262-04-11T23:47:16.854775", full(sys_time<microseconds>(microseconds(9223372036854775)))},
      {"2262-04-11T23:47:16.854774", TimePointUtc(microseconds(9223372036854774))},
      {"1677-09-21T00:12:43.145226", TimePointUtc(microseconds(-9223372036854774))},
      {"1677-09-21T00:12:43.145225Z", full(sys_time<microseconds>(microseconds(-9223372036854775)))},
      {"1600-01-01T00:00:00", full(sys_days{year{1600} / 1 / 1})},
      {"0000-01-01T00:00:00Z", full(sys_days{year{0} / 1 / 1})},
      // A seconds field the calendar reader would turn from no number into a time.
      {"2030-06-01T14:00:ivlen00+02:00", std::nullopt},
      {"2030-06-01T14:00:%0+02:00", std::nullopt},
      {"2030-06-01T14:00:%00+02-01-01T00:00:00", std::nullopt},
      {"2032-01-01T00:00:(0", std::nullopt},
      {"2032-01-01T00:00tls-m:00", std::nullopt},
      {"0100-06-00T14:00: 00:00:00", std::nullopt},
      {"2031-01-02T03:04:", std::nullopt},
      // An offset sign without hours, whose negation would overflow.
      {"2030-06-01T41:00:00010102-+:T00:00:0F0", std::nullopt},
      {"2030-06-01T41:00:#000-102+:01T00:00:00", std::nullopt},
      {"2031-01-02T03:04:05-", std::nullopt},
      {"2031-01-02T03:04:05+", std::nullopt},
      {"2031-01-02T03:04:05-x", std::nullopt},
      {"2031-01-02T03:04:05+02:", std::nullopt},
      // Offsets beyond a day, or with minutes past the hour.
      {"2031-01-02T03:04:05+24:01", std::nullopt},
      {"2031-01-02T03:04:05-25:00", std::nullopt},
      {"2031-01-02T03:04:05+99", std::nullopt},
      {"2031-01-02T03:04:05+02:60", std::nullopt},
      // Other shapes than the form's.
      {"2031-1-2T3:4:5Z", std::nullopt},
      {"+2031-01-02T03:04:05Z", std::nullopt},
      {"2031-01-02T03:04:05.Z", std::nullopt},
      {"2031-01-02T03:04:05.1234567Z", std::nullopt},
      {"2031-01-02T03:04:05+0200", std::nullopt},
      {"2031-01-02t03:04:05Z", std::nullopt},
      {"2031-01-02T03:04Z", std::nullopt},
      {"2031-01-02T03:04:05ZZ", std::nullopt},
      {"2031-01-02T03:04:05 +00:00", std::nullopt},
      {"2031-13-02T03:04:05Z", std::nullopt},
      {"2031-02-30T03:04:05Z", std::nullopt},
      {"2031-02-29T03:04:05Z", std::nullopt},
      {"2031-01-02T24:00:00Z", std::nullopt},
      {"2031-01-02T23:60:00Z", std::nullopt},
      {"2031-01-02T23:59:60Z", std::nullopt},
  };
  const std::string file = "dates.also";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Looks for the sign from index 19 on, just behind "YYYY-MM-DDTHH:MM:SS". A search from the
    // start would find the hyphens of the date and see an offset in every text.
    const bool has_offset = c.text.size() > 19 && c.text.find_first_of("+-Zz", 19) != std::string::npos;
    for (const char* member : {"expiration", "activation"}) {
      // A readable activation without an offset is a TypeError, which has its own row in the table
      // of faults above. Texts that are not date-times at all are still tried here, since their
      // shape is refused before the offset matters.
      if (std::string_view(member) == "activation" && c.expected && !has_offset) continue;
      // An activation is given a far expiration beside it, because a good one lets the reader go
      // on to the next check, which would otherwise report a missing expiration.
      const std::string container = std::string("{\"") + member + "\": " + json_dumps(Json(c.text)) +
                                    (std::string_view(member) == "activation" ? R"(, "expiration": "2040-01-01T00:00:00Z")"
                                                                             : "") +
                                    R"(, "overrides": {"k": 1}})";
      try {
        // One second after base all the readable texts with an offset have passed, the latest
        // being base plus 999999 microseconds. That is why NotYetActivated can be treated as a
        // failure below.
        const OverrideContainer read = parse_override_container(container, file, base + 1s);
        EXPECT_TRUE(c.expected.has_value()) << member << " read";
        if (c.expected && std::string_view(member) == "expiration") {
          EXPECT_EQ(read.expiration, *c.expected);
        }
      } catch (const ValueError& e) {
        // The message names the member and the file, so whoever finds the log line knows which of
        // the two dates to correct.
        const std::string name = std::string_view(member) == "activation" ? "Activation" : "Expiration";
        EXPECT_EQ(std::string(e.what()), name + " is not a valid date-time in File: " + file);
        EXPECT_FALSE(c.expected.has_value()) << member << " refused";
      } catch (const NotYetActivated&) {
        ADD_FAILURE() << "not yet activated at " << c.text;
      }
    }
    // The same text has to be taken or refused alike by the reader used outside of files. Only the
    // message differs: this one quotes the text, in the manner of Python's repr, and knows of no
    // file.
    try {
      const ExpirationDateTime read = parse_expiration_datetime(c.text);
      EXPECT_EQ(std::optional<ExpirationDateTime>(read), c.expected);
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid isoformat string: " + py_str_repr(c.text));
      EXPECT_FALSE(c.expected.has_value()) << "refused by the expiration reader";
    }
  }
  // Blanks after the text are the container's to drop.
  const std::string trailing = R"({"expiration": "2031-01-02T03:04:05Z  ", "overrides": {"k": 1}})";
  EXPECT_EQ(parse_override_container(trailing, file, base).expiration, base);
}

// The width at which the Base64 is wrapped must not matter. At 7 the groups of four run across
// line ends, at 1 each line holds one character, and 100000 is meant to put everything on one
// line.
TEST(OverrideReader, LayersReadTheSameAcrossLineWidthsAndComments) {
  const std::string json = R"({"expiration": "2031-01-01T00:00:00Z", "overrides": {"k": "v", "n": [1, 2]}})";
  for (const std::size_t width : {1u, 7u, 76u, 100000u}) {
    ReaderFixture f;
    std::string text = test::override_file_text(override_keys().rsa.get(), override_keys().aes, json, width);
    // The spaces go behind the first line end. A line that starts with spaces is not a comment, so
    // they reach the decoder, which drops them.
    text.insert(text.find('\n') + 1, "  ");  // spaces before a Base64 line are skipped
    test::write_file(f.path, text);
    EXPECT_EQ(overrides_text(f.read()), R"({"k": "v", "n": [1, 2]})") << width;
  }
}

TEST(OverrideReader, FileFaultsAndATamperedFileAffixNothing) {
  ReaderFixture f;
  EXPECT_THROW(f.read(), FileNotFoundError);
  // A directory can bear the name of an override file and is listed by the watcher too, so reading
  // one has to end in an error that says what it is.
  std::filesystem::create_directory(f.dir / "d.also");
  f.path = (f.dir / "d.also").string();
  try {
    f.read();
    FAIL();
  } catch (const OSError& e) {
    EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos);
  }
  f.path = (f.dir / "fifo.also").string();
  // A FIFO opened for reading in the usual way blocks until someone opens it for writing, and the
  // thread that reads override files would then stand still.
  ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0);
  EXPECT_THROW(f.read(), OSError);  // refused at once, never waits for a writer

  f.path = (f.dir / "host.also").string();
  f.write_json(R"({"expiration": "2031-01-01T00:00:00Z", "overrides": {"k": 1}})");
  std::string text = test::read_file(f.path);
  // Ten past the line end is the tenth character of the second line, behind the opening comment.
  const std::size_t at = text.find('\n') + 10;  // inside the first Base64 line
  // An "A" becomes a "B" and anything else an "A", so the character always changes but stays in
  // the alphabet. Length and padding remain right, and the change can only be noticed by the
  // signature check.
  text[at] = text[at] == 'A' ? 'B' : 'A';
  test::write_file(f.path, text);
  EXPECT_THROW(f.read(), InvalidSignature);
  // These two bytes are not UTF-8. The text is decoded before anything else is looked at, so the
  // error is a ValueError and not a bad signature.
  test::write_file(f.path, "\xFF\xFE");
  EXPECT_THROW(f.read(), ValueError);
}

// ---- applying --------------------------------------------------------------------

struct ApplyFixture {
  // The platform and the clock have to be in place before settings is built from them, so they
  // stay above it. The clock stands at the fixed moment from which the containers count their
  // expiration.
  test::ScopedPlatform platform{"Darwin"};
  test::FakeUtcClock clock{kNow};
  ObelonAgentSettings settings{clock.as_function()};
  // Keys in the order in which the change hook was called, to be compared with the entries handed
  // to a caller of apply_override_container.
  std::vector<std::string> hooked;
  // The name shows up in the log lines of the apply step, and the tests below look for it there
  // word for word.
  LoggingModule logger{"qor_override_apply_test"};

  ApplyFixture() {
    settings.set_change_reception_handler(
        [this](ObelonAgentSettings&, const std::string& key, const SettingValue&) { hooked.push_back(key); });
  }
  // Makes a container without a file, so the apply step is tested apart from keys, signature and
  // dates. Unless a test says otherwise it expires 24 hours ahead of the fixture's clock.
  OverrideContainer container(const std::string& overrides_json, TimePointUtc expiration = kNow + 24h) {
    OverrideContainer c;
    c.expiration = expiration;
    c.overrides = json_loads(overrides_json);
    return c;
  }
};

// The callback runs after its entry is affixed and decides whether the next one is tried. It
// returns true at the first key and false at the second, when seen holds two, so the third is
// never affixed and its hook never called. What was affixed before the stop stays in force.
TEST(OverrideApply, EntriesFollowTheirAffixAndTheCallerMayStop) {
  ApplyFixture f;
  std::vector<std::string> seen;
  apply_override_container(f.settings, f.container(R"({"qor.A.One": 1, "qor.A.Two": 2, "qor.A.Three": 3})"),
                           f.logger, [&](const OverrideEntry& e) {
                             EXPECT_EQ(f.settings.get(e.key), e.value);  // already affixed
                             EXPECT_EQ(e.expiration, kNow + 24h);
                             seen.push_back(e.key);
                             return seen.size() < 2;
                           });
  EXPECT_EQ(seen, (std::vector<std::string>{"qor.A.One", "qor.A.Two"}));
  EXPECT_EQ(f.hooked, seen);
  EXPECT_TRUE(f.settings.local_overrides_of("qor.A.Three").empty());
}

// Applying does not look at the expiration itself. The two entries go through the affix, which
// drops them at once as an hour too old, yet the callback and the hook have seen both. Code that
// counts callbacks therefore must not take them for overrides in force.
TEST(OverrideApply, AnExpiredFileIsAppliedAndDroppedWithTheHookFired) {
  ApplyFixture f;
  std::vector<std::string> seen;
  apply_override_container(f.settings, f.container(R"({"qor.A.One": 1, "qor.A.Two": 2})", kNow - 1h), f.logger,
                           [&](const OverrideEntry& e) {
                             seen.push_back(e.key);
                             return true;
                           });
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(f.hooked.size(), 2u);
  EXPECT_TRUE(f.settings.local_overrides_of("qor.A.One").empty());
}

// A refused entry is passed over and the rest of the container still applies. The callback is not
// called for it, so a caller sees only what was affixed.
TEST(OverrideApply, WhatTheServerMayNotSetIsSkippedWithALineNamingTheKey) {
  ApplyFixture f;
  test::LogCapture capture;
  std::vector<std::string> seen;
  apply_override_container(
      f.settings,
      f.container(R"({"qor.Application.Ssl.Secure": false, "qor.Application.Cues.Queue.Path": "/tmp/elsewhere",
                      "qor.Application.Cues.Dismissed.Path": null, "qor.A.Fine": 1, "qor.Application.Ssl.Secure": false})"),
      f.logger, [&](const OverrideEntry& e) {
        seen.push_back(e.key);
        return true;
      });
  EXPECT_EQ(seen, std::vector<std::string>{"qor.A.Fine"});
  EXPECT_EQ(f.settings.get("qor.Application.Ssl.Secure"), true);
  // The key stands twice in the JSON text but once in the mapping read from it, so one line is
  // written and not two. The null path counts as outside the data directory and is skipped as
  // well.
  EXPECT_EQ(capture.count_containing("SkippedKey(qor.Application.Ssl.Secure)"), 1u);
  EXPECT_EQ(capture.count_containing("SkippedKey(qor.Application.Cues.Queue.Path)"), 1u);
  EXPECT_EQ(capture.count_containing("SkippedKey(qor.Application.Cues.Dismissed.Path)"), 1u);
  // The line on this route names the key and the reason but leaves out the refused value.
  EXPECT_EQ(capture.count_containing("/tmp/elsewhere"), 0u);
  // Inside the data directory, and "true", are fine.
  seen.clear();
  // The value decides, not the key alone: the same two keys pass when the check stays on and the
  // folder lies in the data directory.
  const std::string inside = get_site_data_path("Cues");
  apply_override_container(f.settings,
                           f.container(R"({"qor.Application.Ssl.Secure": true, "qor.Application.Cues.Queue.Path": )" +
                                       json_dumps(Json(inside)) + "}"),
                           f.logger, [&](const OverrideEntry& e) {
                             seen.push_back(e.key);
                             return true;
                           });
  EXPECT_EQ(seen.size(), 2u);
}

// Of two files for one key the one that expires first is read, wherever
// their expirations lie: also two beyond the system clock's range, for
// values of every kind (mappings too, which cannot be ordered by value),
// whichever file comes first.
TEST(OverrideApply, TheEarliestExpirationWinsAlsoFarAhead) {
  struct Case {
    std::string key;
    Json sooner_value, later_value;
  };
  // The sooner value is the greater one in the rows whose values can be ordered. If two far
  // expirations were cut down to the same moment, the tie would be settled by value, with false
  // before true and "alpha" before "zulu", and the later file would win. Mappings have no order,
  // so a tie there would fall through to the stored value.
  const std::vector<Case> cases{
      {"qor.Containment.Enabled", true, false},
      {"qor.A.Text", "zulu", "alpha"},
      {"qor.A.Mapping", Json{{"Timeout", 9}}, Json{{"Timeout", 1}}},
  };
  // The first pair lies wholly beyond the clock, the second is one microsecond apart at its very
  // end, and the third is within its range. So the comparison is tried on both sides of the edge
  // as well as on it.
  const std::vector<std::pair<std::string, std::string>> expirations{
      {"3000-01-01T00:00:00Z", "9999-12-31T23:59:59Z"},
      {"2262-04-11T23:47:16.854775Z", "2262-04-11T23:47:16.854776Z"},
      {"2100-01-01T00:00:00Z", "2200-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    for (const auto& [sooner, later] : expirations) {
      for (const bool sooner_first : {true, false}) {
        SCOPED_TRACE(c.key + " " + sooner + " / " + later + (sooner_first ? ", sooner file first" : ""));
        ApplyFixture f;
        // Goes through the parser and not through the fixture's container, because the expiration
        // has to arrive in the form that the text gives it.
        const auto file = [&](const std::string& expiration, const Json& value) {
          return parse_override_container(
              json_dumps(Json{{"expiration", expiration}, {"overrides", Json{{c.key, value}}}}), "far.also", kNow);
        };
        const OverrideContainer first = sooner_first ? file(sooner, c.sooner_value) : file(later, c.later_value);
        const OverrideContainer second = sooner_first ? file(later, c.later_value) : file(sooner, c.sooner_value);
        // With no callback given, nothing can stop the apply step and the whole container is
        // taken.
        apply_override_container(f.settings, first, f.logger, nullptr);
        apply_override_container(f.settings, second, f.logger, nullptr);
        EXPECT_EQ(f.settings.get(c.key), c.sooner_value);
      }
    }
  }
}

// One rule for both routes: what the server may not store, an override file
// may not set either, with the same reason in each route's line; what the
// one may set, the other may too.
TEST(OverrideApply, FilesAndTheServerAreRefusedAlike) {
  // Paths are judged beneath this empty root, so links or files on the real host cannot change an
  // answer.
  test::TempDir root;
  test::ScopedEnv host_root("QOR_HOST_ROOT", root.path().string());
  const std::string paths = "Not a Path Inside the Site Directories";
  const std::string lists = "Not a List of Texts";
  const std::string files = "Not a Path to a File";
  const std::string inside = get_site_data_path("prefiltered.jsonl");
  struct Case {
    std::string key;
    Json value;
    std::optional<std::string> reason;  // none: taken
  };
  // A mapping for a parent key is looked through as if its members had been set one by one, so
  // {"Secure": false} for qor.Application.Ssl is refused like the key itself. Null is judged by
  // what a read would make of it: for Ssl.Secure it means the default, true, and passes, while a
  // path or the blacklist would be lost by it. One bad entry refuses a whole list.
  const std::vector<Case> cases{
      {"qor.Application.CuePrefiltering.Destinations", Json::array({"file:///etc/cron.d/x"}), paths},
      {"qor.Application.CuePrefiltering.Destinations", Json::array({"stdout://", "file:///etc/cron.d/x"}), paths},
      {"qor.Application.CuePrefiltering.Destinations", Json::array({nullptr}), paths},
      {"qor.Application.CuePrefiltering.Destinations", Json::array({"file://" + inside}), std::nullopt},
      {"qor.Application.CuePrefiltering.Destinations", Json::array({"https://127.0.0.1:8443/cues"}), std::nullopt},
      {"qor.Application.CuePrefiltering", Json{{"Destinations", Json::array({"file:///etc/cron.d/x"})}}, paths},
      {"qor.Application.Cues", Json{{"Dismissed", Json{{"Path", "/etc/cron.d/x"}}}}, paths},
      {"qor.Application.Cues", Json{{"Queue", Json{{"MaxCount", 5}}}}, std::nullopt},
      {"qor.Application.Cues.Queue.Path", "/etc/cron.d/x", paths},
      {"qor.Application.Cues.Queue.Path", nullptr, paths},
      {"qor.Application.Cues.Queue.Path", get_site_data_path("Cues2"), std::nullopt},
      // A control character: a NUL ends the path that the file system sees
      // (here the state file's, which does not exist yet) before the text ends.
      {"qor.Application.Authorization.Token.Path", get_site_data_path("containment_state") + std::string(1, '\0'), paths},
      {"qor.Application.Authorization.Token.Path", get_site_data_path("tbf") + std::string(1, '\0') + "x", paths},
      {"qor.Application.Cues.Queue.Path", get_site_data_path("Cues\n2"), paths},
      {"qor.MacOS.Containment.StatePath", get_site_data_path("state\t2"), paths},
      {"qor.MacOS.Containment.StatePath", get_site_data_path("state\x7f"), paths},
      {"qor.Application.CuePrefiltering.Destinations", Json::array({"file://" + inside + std::string(1, '\0')}), paths},
      {"qor.Application.CuePrefiltering.Destinations", Json::array({"file://" + get_site_data_path("a\rb")}), paths},
      {"qor.MacOS.Containment.StatePath", get_site_data_path("\xc3\xa9tat"), std::nullopt},  // UTF-8 is no control
      // A file-valued key's path ends in a name: "<folder>/" and "<folder>/."
      // name a folder, where every write of the file would fail.
      {"qor.MacOS.Containment.StatePath", get_site_data_path("containment_state2") + "/", files},
      {"qor.MacOS.Containment.StatePath", get_site_data_path("State") + "/.", files},
      {"qor.Application.Authorization.Token.Path", get_site_data_path("tbf2") + "//", files},
      {"qor.Application.Log.Path", get_site_logs_path("Moved") + "/", files},
      {"qor.Application.CuePrefiltering.Destinations", Json::array({"file://" + get_site_data_path("pf") + "/"}), files},
      {"qor.MacOS.Containment.StatePath", get_site_data_path("State", "containment_state"), std::nullopt},
      {"qor.Application.Cues.Queue.Path", get_site_data_path("Cues2") + "/", std::nullopt},  // a folder
      {"qor.Application.Ssl.Secure", false, "Certificate Checks Stay On"},
      {"qor.Application.Ssl.Secure", 0, "Certificate Checks Stay On"},
      {"qor.Application.Ssl", Json{{"Secure", false}}, "Certificate Checks Stay On"},
      {"qor.Application.Ssl.Secure", nullptr, std::nullopt},  // read as the default, true
      {"qor.Filtering.OutboundConnections.ProcessCommandWhitelist", "python", lists},
      {"qor.Filtering.OutboundConnections.ProcessCommandWhitelist", Json::array({"/usr/bin/curl .*", 7}), lists},
      {"qor.Filtering.OutboundConnections.ProcessCommandWhitelist", nullptr, std::nullopt},  // counts as empty
      {"qor.Filtering.OutboundConnections.ProcessCommandWhitelist", Json::array({"/usr/bin/curl .*"}), std::nullopt},
      {"qor.Filtering.OutboundConnections.ChildProcessBinaryWhitelist", Json::object({{"curl", 1}}), lists},
      {"qor.Filtering.OutboundConnections.ChildProcessBinaryWhitelist", nullptr, std::nullopt},
      {"qor.Filtering.OutboundConnections", Json{{"ChildProcessBinaryWhitelist", "curl"}}, lists},
      {"qor.Filtering.OutboundConnections.ProcessBinaryBlacklist", nullptr, lists},  // no list: nothing blacklisted
      {"qor.Filtering.OutboundConnections.ProcessBinaryBlacklist", Json::array({"curl"}), std::nullopt},
      {"qor.Application.Cues.Queue.MaxCount", 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + json_dumps(c.value));
    {
      // Each route has its own settings and its own log capture, so a value stored on one cannot
      // hold a path against the other, and their lines do not mix.
      ObelonAgentSettings settings;
      test::LogCapture capture;
      EXPECT_EQ(settings.set_from_server(c.key, c.value), !c.reason);
      // Asked again after the store: a path that was just taken must not be refused for being held
      // by its own key.
      EXPECT_EQ(settings.refusal_reason(c.key, c.value), c.reason);
      if (c.reason) {
        // One refusal gives exactly this one line. Unlike the line for an override file, it shows
        // the value, written in the manner of Python's repr.
        EXPECT_EQ(capture.messages(), std::vector<std::string>{"Refused Server Setting(" + c.key + ") of Value(" +
                                                               py_repr(c.value) + "): " + *c.reason + "."});
        // A refusal has to leave no entry behind, not even the default written out, or a later
        // change of the default would not reach this key.
        EXPECT_FALSE(settings.contains(c.key));  // the default stays
      } else {
        EXPECT_EQ(settings.get_item(c.key).json(), c.value);
      }
    }
    {
      ApplyFixture f;
      OverrideContainer container;
      container.expiration = kNow + 24h;
      // The value is put in directly and does not pass through JSON text, so both routes are given
      // exactly the same value, control characters included.
      container.overrides = Json{{c.key, c.value}};
      test::LogCapture capture;
      std::vector<std::string> affixed;
      apply_override_container(f.settings, container, f.logger, [&](const OverrideEntry& e) {
        affixed.push_back(e.key);
        return true;
      });
      // Callback, held override and log line have to agree: a refused entry is neither reported
      // nor held, an accepted one is both.
      EXPECT_EQ(affixed.size(), c.reason ? 0u : 1u);
      EXPECT_EQ(f.settings.local_overrides_of(c.key).size(), c.reason ? 0u : 1u);
      if (c.reason) {
        // The reason is taken from the same column as on the server's route, which ties the two
        // wordings together.
        EXPECT_EQ(capture.count("ApplyLocalOverridesFromFile for qor_override_apply_test Progressing with SkippedKey(" +
                                c.key + ") and Reason(" + *c.reason + ")."),
                  1u);
      }
    }
  }
}

// A path the agent already keeps a file at is refused on both routes, under
// any spelling that names the same file: the enrolment record and the other
// files the agent keeps under fixed names, a path that another key holds
// (stored, in an override or by default), a path inside or around one. A
// key's own path, and what two keys' defaults already share, are not.
TEST(OverrideApply, APathTheAgentAlreadyUsesIsRefusedOnBothRoutes) {
  test::TempDir root;
  test::ScopedEnv host_root("QOR_HOST_ROOT", root.path().string());
  const std::string in_use = "A Path the Agent Already Uses";
  const std::string data = get_site_data_path();
  const std::string logs = get_site_logs_path();
  const std::string enrolment = get_site_data_path("enrolment.json");
  const std::filesystem::path host_data = host_path(data);
  std::filesystem::create_directories(host_data);
  // The record has to exist as a real file, since a hard link can only be made to one, and a link
  // is only told for what it is by looking at the file system.
  test::write_file(host_path(enrolment), R"({"fqdn": "mgmt.example.net", "token": "t"})");
  std::filesystem::create_symlink("enrolment.json", host_data / "alias");
  // A hard link shares nothing with the record in its text and cannot be resolved like a symbolic
  // link. Only the identity of the file shows that both names lead to one.
  std::filesystem::create_hard_link(host_path(enrolment), host_data / "hard");
  std::filesystem::create_directory(host_data / "Cues");
  // The path "linked/tbf" looks like a folder of its own but ends up in "Cues", the queue's
  // folder, so it must count as lying inside the queue.
  std::filesystem::create_directory_symlink("Cues", host_data / "linked");
  const std::string state_key = "qor.MacOS.Containment.StatePath";
  const std::string token_key = "qor.Application.Authorization.Token.Path";
  const std::string destinations_key = "qor.Application.CuePrefiltering.Destinations";
  const std::string log_key = "qor.Application.Log.Path";
  const std::string queue_key = "qor.Application.Cues.Queue.Path";
  const std::string debug_key = "qor.Application.Debug.Log.Path";
  const std::string exports_key = "qor.Exporting.Path";
  const std::string last_run_key = "qor.DynamicEventLog.LastRunTimestampLocation";
  // An override laid before the attempt. Its end is counted from the fixed moment, so with 1 h and
  // 2 h on one key the first hides the second until it runs out.
  struct Override {
    std::string key;
    Json value;
    std::chrono::hours lasts;
  };
  // A key holds more than the path it reads now. Its stored value, its overrides and its default
  // are all held, because a read goes back to them. With the token file stored at "shared" and an
  // override at "tbf-local", the state file may not take "shared": when the hour is over, the
  // token file is there again.
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, Json>> before;  // stored first, as the agent's own values
    std::string key;
    Json value;
    bool refused;
    std::vector<Override> overrides = {};  // affixed after `before`
  };
  // Names made from a path count too, in both directions. A log at "tok" is rotated to "tok.1", so
  // it is refused when the token file lies there. A state path "tok" is refused when
  // "tok.unloadable" is taken, as that is where an unloadable state file is moved. Whole names are
  // compared: "containment_state.unloadable-x" is free. Defaults that keys already share stay
  // allowed, but a new folder inside such a shared one does not.
  std::vector<Case> cases{
      {"the enrolment record as state", {}, state_key, enrolment, true},
      {"with a dot segment", {}, state_key, data + "/./enrolment.json", true},
      {"with a doubled separator", {}, state_key, data + "//enrolment.json", true},
      {"through a link", {}, state_key, data + "/alias", true},
      {"through a hard link", {}, state_key, data + "/hard", true},
      {"in other letter case", {}, state_key, data + "/Enrolment.JSON", true},
      {"the enrolment record as token file", {}, token_key, enrolment, true},
      {"the enrolment record as prefilter file", {}, destinations_key, Json::array({"file://" + enrolment}), true},
      {"the token file as prefilter file", {}, destinations_key,
       Json::array({"stdout://", "file://" + get_site_data_path("tbf")}), true},
      {"the state file as token file", {}, token_key, get_site_data_path("containment_state"), true},
      {"the token file as queue, trailing separator", {}, "qor.Application.Cues.Queue.Path",
       get_site_data_path("tbf") + "/", true},
      {"the log file as state", {}, state_key, get_site_logs_path("owk-obelon-agent.log"), true},
      {"the dismissed-cue folder as queue", {}, "qor.Application.Cues.Queue.Path", get_site_data_path("Cache"), true},
      {"a prefilter's file as state",
       {{destinations_key, Json::array({"file://" + get_site_data_path("prefiltered.jsonl")})}},
       state_key, get_site_data_path("prefiltered.jsonl"), true},
      {"a numbered copy of a prefilter's file as token file",
       {{destinations_key, Json::array({"file://" + get_site_data_path("prefiltered.jsonl")})}},
       token_key, get_site_data_path("prefiltered.jsonl.2"), true},
      {"a moved token file's new path", {{token_key, get_site_data_path("tbf2")}}, state_key,
       get_site_data_path("tbf2"), true},
      {"a moved token file's default, which it reads again when the store goes", {{token_key, get_site_data_path("tbf2")}},
       state_key, get_site_data_path("tbf"), true},
      {"its own default, held by another key now",
       {{token_key, get_site_data_path("tbf2")}, {state_key, get_site_data_path("tbf")}}, token_key,
       get_site_data_path("tbf"), true},
      {"a stored token path that an override hides", {{token_key, get_site_data_path("shared")}}, state_key,
       get_site_data_path("shared"), true, {{token_key, get_site_data_path("tbf-local"), 1h}}},
      {"a token path of an override that another override hides", {}, state_key, get_site_data_path("later"), true,
       {{token_key, get_site_data_path("sooner"), 1h}, {token_key, get_site_data_path("later"), 2h}}},
      {"a folder that holds the state file", {{state_key, get_site_data_path("State", "containment_state")}},
       "qor.Application.Cues.Queue.Path", get_site_data_path("State"), true},
      {"a folder inside the queue's, through a linked folder", {}, token_key, data + "/linked/tbf", true},
      {"the log's name beside a token file with a number", {{token_key, get_site_logs_path("tok.1")}}, log_key,
       get_site_logs_path("tok"), true},
      {"the log beside an old update log", {{token_key, get_site_logs_path("Moved", "owk-obelon-agent_update-1")}},
       log_key, get_site_logs_path("Moved", "owk-obelon-agent.log"), true},
      {"where the state file is moved aside, as token file", {}, token_key,
       get_site_data_path("Containment_State.unloadable"), true},
      {"a state path whose moved-aside name is the token file", {{token_key, get_site_data_path("tok.unloadable")}},
       state_key, get_site_data_path("tok"), true},
      {"inside a folder shared by default, not shared", {{debug_key, get_site_data_path("Diagnostics")}}, exports_key,
       get_site_data_path("Diagnostics", "Exports"), true},
      // A volume that ignores case and normalisation takes each of these
      // for the name of a file another key holds.
      {"a letter outside ASCII in other case", {{state_key, get_site_data_path("\xc3\xa9tat")}}, token_key,
       get_site_data_path("\xc3\x89TAT"), true},
      {"a decomposed letter", {{state_key, get_site_data_path("\xc3\xa9tat")}}, token_key,
       get_site_data_path("e\xcc\x81tat"), true},
      {"a long s for an s", {}, token_key, get_site_data_path("containment_\xc5\xbftate"), true},
      {"a Kelvin sign for a k, in the queue's folder", {{"qor.Application.Cues.Queue.Path", get_site_data_path("Backlog")}},
       state_key, get_site_data_path("Bac\xe2\x84\xaalog", "x"), true},
      {"its own current path", {}, state_key, get_site_data_path("containment_state"), false},
      {"a new name outside ASCII", {}, state_key, get_site_data_path("\xc3\xa9tat"), false},
      {"a new file", {}, state_key, get_site_data_path("containment_state2"), false},
      {"a common default folder", {}, exports_key, get_site_debug_logs_path(), false},
      {"back to a common default folder", {{exports_key, get_site_data_path("Exports")}}, exports_key,
       get_site_debug_logs_path(), false},
      {"a new folder that a common default shares", {{debug_key, get_site_data_path("Diagnostics")}}, exports_key,
       get_site_data_path("Diagnostics"), false},
      {"a telemetry log inside the moved debug folder", {{debug_key, get_site_data_path("Diagnostics")}},
       "qor.Windows.Telemetry.Thread.Log.Path", get_site_data_path("Diagnostics", "thread.log"), false},
      {"state paths of two platforms, one by default", {{"qor.Linux.Containment.StatePath", get_site_data_path("cs")}},
       state_key, get_site_data_path("cs"), false},
      {"a token file in the moved time-stamp folder", {{last_run_key, get_site_data_path("Events")}}, token_key,
       get_site_data_path("Events", "tbf"), false},
      {"the time-stamp folder around a prefilter file",
       {{destinations_key, Json::array({"file://" + get_site_data_path("Events", "prefiltered.jsonl")})}},
       last_run_key, get_site_data_path("Events"), false},
      {"a new prefilter file", {}, destinations_key, Json::array({"file://" + get_site_data_path("prefiltered.jsonl")}),
       false},
      // Each "file://" entry has a writer of its own that rotates its file.
      {"two prefilter entries naming one file", {}, destinations_key,
       Json::array({"file://" + get_site_data_path("pf.jsonl"), "stdout://", "file://" + get_site_data_path("pf.jsonl")}),
       true},
      {"a prefilter entry in other letter case than another", {}, destinations_key,
       Json::array({"file://" + get_site_data_path("pf.jsonl"), "file://" + get_site_data_path("PF.jsonl")}), true},
      {"a prefilter entry at another's numbered copy", {}, destinations_key,
       Json::array({"file://" + get_site_data_path("pf.jsonl"), "file://" + get_site_data_path("pf.jsonl.1")}), true},
      {"a prefilter entry whose numbered copy another is", {}, destinations_key,
       Json::array({"file://" + get_site_data_path("pf.jsonl.3"), "file://" + get_site_data_path("pf.jsonl")}), true},
      {"a prefilter entry inside another's path", {}, destinations_key,
       Json::array({"file://" + get_site_data_path("pf"), "file://" + get_site_data_path("pf", "x.jsonl")}), true},
      {"two prefilter entries of their own", {}, destinations_key,
       Json::array({"file://" + get_site_data_path("pf.jsonl"), "file://" + get_site_data_path("pf2.jsonl")}), false},
      // The keys that no part of the agent reads hold nothing: the time
      // stamp's folder (the data folder by default) and the event log's path.
      {"the log in a new folder of the data folder", {}, log_key, get_site_data_path("Logs", "owk-obelon-agent.log"),
       false},
      {"a token file at the event log's path", {}, token_key, get_site_data_path("del"), false},
      {"the data folder in other letter case", {}, token_key,
       "/library/application support/ormsteadworks/obelon/agent/tbf2", false},
      {"the token file in the data folder in other letter case", {}, state_key,
       "/library/application support/ormsteadworks/obelon/agent/TBF", true},
      {"a prefilter file beside the log", {}, destinations_key,
       Json::array({"file://" + get_site_logs_path("prefiltered.jsonl")}), false},
      // What a part moves or removes as a tree is held with all inside it,
      // both ways.
      {"inside the state's aside name, as queue", {}, queue_key,
       get_site_data_path("containment_state.unloadable", "Cues"), true},
      {"inside a fresh aside name, as token file", {}, token_key,
       get_site_data_path("containment_state.unloadable.2", "tbf"), true},
      {"a state path whose aside name holds the queue", {{queue_key, get_site_data_path("Old.unloadable", "Cues")}},
       state_key, get_site_data_path("Old"), true},
      {"inside the log's numbered copy, as queue", {}, queue_key,
       get_site_logs_path("owk-obelon-agent.log.1", "Cues"), true},
      {"a log whose numbered copy holds the queue", {{queue_key, get_site_logs_path("x.log.1", "Cues")}}, log_key,
       get_site_logs_path("x.log"), true},
      {"inside a prefilter file's numbered copy, as queue",
       {{destinations_key, Json::array({"file://" + get_site_data_path("prefiltered.jsonl")})}}, queue_key,
       get_site_data_path("prefiltered.jsonl.1", "Cues"), true},
      {"a prefilter file whose numbered copy holds the token file", {{token_key, get_site_data_path("pf.jsonl.2", "tbf")}},
       destinations_key, Json::array({"file://" + get_site_data_path("pf.jsonl")}), true},
      {"a prefilter entry inside another's numbered copy", {}, destinations_key,
       Json::array({"file://" + get_site_data_path("pf.jsonl"), "file://" + get_site_data_path("pf.jsonl.1", "x.jsonl")}),
       true},
      {"a name that only begins as the aside name", {}, token_key, get_site_data_path("containment_state.unloadable-x"),
       false},
      {"an aside name's copy in another folder", {}, token_key,
       get_site_data_path("Sub", "containment_state.unloadable.1"), false},
      // The installed program and its folder.
      {"the program as state", {}, state_key, get_site_data_path("bin", "owk-obelon-agent"), true},
      {"the program's folder as queue", {}, queue_key, get_site_data_path("bin"), true},
      {"the program's folder as state", {}, state_key, get_site_data_path("bin"), true},
      {"inside the program's folder, as token file", {}, token_key, get_site_data_path("bin", "tbf"), true},
      {"the program as log, in other letter case", {}, log_key, get_site_data_path("BIN", "OWK-obelon-agent"), true},
      {"the program as prefilter definitions", {}, "qor.Application.CuePrefiltering.Definitions.Path",
       get_site_data_path("bin", "owk-obelon-agent"), true},
      {"the program as prefilter file", {}, destinations_key,
       Json::array({"file://" + get_site_data_path("bin", "owk-obelon-agent")}), true},
      {"a folder named bin elsewhere", {}, token_key, get_site_data_path("Sub", "bin"), false},
  };
  // The agent's files that no setting names, for each kind of path value.
  const std::vector<std::pair<std::string, std::string>> agent_files{
      {"a backlog chunk", get_site_data_path("Cues", "q00000")},
      {"the backlog's state", get_site_data_path("Cues", "info.json")},
      {"a backlog chunk in other letter case", get_site_data_path("CUES", "Q00000")},
      {"inside an unpacked update", get_site_data_path("Updates", "owk_obelon_agent-4.24.0", "x")},
      {"an update folder the pruning deletes", get_site_data_path("Updates", "owk_obelon_agent-0000")},
      {"a numbered copy of the log", get_site_logs_path("owk-obelon-agent.log.1")},
      {"a numbered copy of the log with a Kelvin sign", get_site_logs_path("ow\xe2\x84\xaa-obelon-agent.log.1")},
      {"the update log", get_site_logs_path("owk-obelon-agent_update.log")},
      {"a numbered copy of the update log", get_site_logs_path("owk-obelon-agent_update.log.3")},
      {"an old update log", get_site_logs_path("owk-obelon-agent_update-4.22.0.log")},
  };
  // The files the agent keeps under fixed names, held with everything
  // inside them whichever key names them: a path inside a file takes its
  // name for a folder, which a whole-file write of the file then fails on.
  test::write_file(host_data / "owk-obelon-agent.lock", "4242\n");
  // The link's target is a bare name, which is looked up in the folder of the link. So it leads to
  // the lock file written above, wherever the temporary root lies.
  std::filesystem::create_symlink("owk-obelon-agent.lock", host_data / "lock-alias");
  // Letter case, links and paths inside a file are tried on several of these, since each could
  // slip past a plain comparison of texts. "lock-alias/state" is refused although the link itself
  // is no folder: the part of the path before the last name is resolved first and leads to the
  // lock.
  const std::vector<std::pair<std::string, std::string>> fixed_files{
      {"the agent lock", get_site_data_path("owk-obelon-agent.lock")},
      {"the agent lock in other letter case", get_site_data_path("OWK-Obelon-Agent.LOCK")},
      {"the agent lock through a link", get_site_data_path("lock-alias")},
      {"inside the agent lock", get_site_data_path("owk-obelon-agent.lock", "state")},
      {"inside the agent lock through a link", get_site_data_path("lock-alias", "state")},
      {"inside the enrolment record", get_site_data_path("enrolment.json", "state")},
      {"two folders inside the enrolment record", get_site_data_path("enrolment.json", "a", "b")},
      {"inside the enrolment record through a link", get_site_data_path("alias", "state")},
      {"inside the enrolment record in other letter case", get_site_data_path("ENROLMENT.json", "state")},
      {"the start-up log", get_site_logs_path("owk-obelon-agent-apphost.log")},
      {"inside the start-up log", get_site_logs_path("owk-obelon-agent-apphost.log", "state")},
      {"a local override file", get_site_data_path("site.also")},
      {"a local override file in other letter case", get_site_data_path("Site.ALSO")},
      {"inside a local override file", get_site_data_path("site.also", "state")},
      {"a temporary file of the token's writes", get_site_data_path("tbf.tmp-4242-17")},
      {"a temporary file in other letter case", get_site_data_path("elsewhere", "x.TMP-1-2")},
      {"inside a temporary file", get_site_data_path("tbf.tmp-4242-17", "x")},
      {"the installed program", get_site_data_path("bin", "owk-obelon-agent")},
  };
  // Both routes, from the state a case has laid.
  // The reason names the holder: "A Path the Agent Already Uses (<holder>)".
  const auto on_server = [&](ObelonAgentSettings& settings, const std::string& key, const Json& value, bool refused) {
    // Read with false, so that an override laid by the case does not hide the stored value. That
    // is the value a refusal must leave unchanged.
    const Json old = settings.get(key, nullptr, false);
    test::LogCapture capture;
    EXPECT_EQ(settings.set_from_server(key, value), !refused);
    EXPECT_EQ(settings.get(key, nullptr, false), refused ? old : value);
    // An accepted value writes no line at all. The assertion also guards the call of front()
    // below, since that must not be made on an empty list.
    ASSERT_EQ(capture.messages().size(), refused ? 1u : 0u);
    if (refused) {
      const std::string line = capture.messages().front();
      // Only the fixed beginning and the closing bracket are compared here. Who holds the path
      // differs from row to row and is pinned by TheReasonNamesWhatHoldsThePath.
      EXPECT_TRUE(line.starts_with("Refused Server Setting(" + key + ") of Value(" + py_repr(value) + "): " + in_use +
                                   " (") &&
                  line.ends_with(")."))
          << line;
    }
  };
  const auto on_override = [&](ApplyFixture& f, const std::string& key, const Json& value, bool refused) {
    // Counted before the attempt, because a case may have laid overrides for this key already. The
    // attempt adds exactly one or none, whatever was there.
    const std::size_t held = f.settings.local_overrides_of(key).size();
    test::LogCapture capture;
    apply_override_container(f.settings, f.container(json_dumps(Json{{key, value}})), f.logger, nullptr);
    EXPECT_EQ(f.settings.local_overrides_of(key).size(), refused ? held : held + 1);
    if (!refused) {
      EXPECT_EQ(f.settings.get(key), value);
    }
    // Checked for accepted values too, where the count has to be 0. An override that is affixed
    // and still reported as skipped would be noticed here.
    EXPECT_EQ(capture.count_containing("ApplyLocalOverridesFromFile for qor_override_apply_test Progressing with "
                                       "SkippedKey(" + key + ") and Reason(" + in_use + " ("),
              refused ? 1u : 0u);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + ": " + c.key + " = " + json_dumps(c.value));
    ObelonAgentSettings settings;
    ApplyFixture f;
    // Both routes start from the same state. It is laid with set and not with set_from_server,
    // because some rows need what the server's route refuses, such as the state file at "tbf", the
    // token file's default path.
    for (ObelonAgentSettings* s : {&settings, &f.settings}) {
      for (const auto& [key, value] : c.before) s->set(key, value);
      for (const Override& o : c.overrides) s->affix_local_override(o.key, o.value, kNow + o.lasts);
    }
    on_server(settings, c.key, c.value, c.refused);
    on_override(f, c.key, c.value, c.refused);
  }
  // The files of the agent that no setting names change nothing when
  // refused: one settings object per route takes them all.
  {
    ObelonAgentSettings settings;
    ApplyFixture f;
    for (const auto& [what, path] : agent_files) {
      for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
               {token_key, path}, {state_key, path}, {destinations_key, Json::array({"file://" + path})}}) {
        SCOPED_TRACE(what + ": " + key + " = " + json_dumps(value));
        on_server(settings, key, value, true);
        on_override(f, key, value, true);
      }
    }
    // The path keys are taken from the catalogue and not listed by hand, so a path key added later
    // is tried against the fixed files without a change here.
    std::vector<std::string> path_keys;
    for (const std::string& key : settings.catalogue_keys()) {
      if (settings.is_path_valued(key)) path_keys.push_back(key);
    }
    // Without this, an empty list would let the loops below pass without checking a single path
    // key.
    ASSERT_FALSE(path_keys.empty());
    for (const auto& [what, path] : fixed_files) {
      for (const std::string& key : path_keys) {
        SCOPED_TRACE(what + ": " + key + " = " + path);
        on_server(settings, key, path, true);
        on_override(f, key, path, true);
      }
      SCOPED_TRACE(what + " as a prefilter file");
      on_server(settings, destinations_key, Json::array({"stdout://", "file://" + path}), true);
      on_override(f, destinations_key, Json::array({"stdout://", "file://" + path}), true);
    }
  }
  // The attempts are only judged. None of them may have removed or moved the record they aimed at.
  EXPECT_TRUE(std::filesystem::exists(host_path(enrolment)));
  // One file that aims two keys at one new path: the second is refused,
  // since the first one's override already holds it.
  ApplyFixture f;
  const std::string shared = get_site_data_path("shared");
  test::LogCapture capture;
  // Entries are checked one after the other against the settings as they stand by then. The token
  // key comes first in the text and takes the path, so the state key meets an override that did
  // not exist when the file was opened. The state file stays at its default.
  apply_override_container(f.settings, f.container(json_dumps(Json{{token_key, shared}, {state_key, shared}})),
                           f.logger, nullptr);
  EXPECT_EQ(f.settings.get(token_key), shared);
  EXPECT_EQ(f.settings.get(state_key), get_site_data_path("containment_state"));
  EXPECT_EQ(capture.count_containing("SkippedKey(" + state_key + ") and Reason(" + in_use + " (" + token_key + "))"), 1u);
}

// A refusal for a path in use says what holds it: the key whose value (or
// default) names it, or the file the agent keeps under a fixed name.
TEST(OverrideApply, TheReasonNamesWhatHoldsThePath) {
  // The state path of macOS is among the keys and holders below, and the directories differ by
  // platform, so the platform has to be fixed before any path is made.
  test::ScopedPlatform platform("Darwin");
  test::TempDir root;
  test::ScopedEnv host_root("QOR_HOST_ROOT", root.path().string());
  const std::string destinations_key = "qor.Application.CuePrefiltering.Destinations";
  struct Case {
    std::vector<std::pair<std::string, Json>> before;
    std::string key;
    Json value;
    std::string holder;
  };
  // A name made from a setting's path is put down to that setting: "owk-obelon-agent.log.1" and
  // "owk-obelon-agent_update.log" both name the log's key, "containment_state.unloadable" the
  // state's. A path inside a fixed file names that file. When two entries of one destination list
  // clash, the holder is the very key being set.
  const std::vector<Case> cases{
      {{}, "qor.MacOS.Containment.StatePath", get_site_data_path("enrolment.json"), "the enrolment record"},
      {{}, "qor.MacOS.Containment.StatePath", get_site_data_path("tbf"), "qor.Application.Authorization.Token.Path"},
      {{}, "qor.Application.Authorization.Token.Path", get_site_logs_path("owk-obelon-agent.log.1"),
       "qor.Application.Log.Path"},
      {{}, "qor.Application.Authorization.Token.Path", get_site_logs_path("owk-obelon-agent_update.log"),
       "qor.Application.Log.Path"},
      {{}, "qor.Application.Authorization.Token.Path", get_site_data_path("containment_state.unloadable"),
       "qor.MacOS.Containment.StatePath"},
      {{}, "qor.Application.Authorization.Token.Path", get_site_logs_path("owk-obelon-agent-apphost.log"),
       "the start-up log"},
      {{}, "qor.Application.Authorization.Token.Path", get_site_data_path("site.also"), "a local override file"},
      {{}, "qor.MacOS.Containment.StatePath", get_site_data_path("owk-obelon-agent.lock"), "the agent lock"},
      {{}, "qor.Application.Cues.Queue.Path", get_site_data_path("owk-obelon-agent.lock", "Cues"), "the agent lock"},
      {{}, "qor.MacOS.Containment.StatePath", get_site_data_path("enrolment.json", "state"), "the enrolment record"},
      {{}, "qor.MacOS.Containment.StatePath", get_site_logs_path("owk-obelon-agent-apphost.log", "state"),
       "the start-up log"},
      {{}, "qor.Application.Log.Path", get_site_data_path("Cues", "owk-obelon-agent.log"),
       "qor.Application.Cues.Queue.Path"},
      {{{destinations_key, Json::array({"file://" + get_site_data_path("pf.jsonl")})}},
       "qor.Application.Authorization.Token.Path", get_site_data_path("pf.jsonl.2"), destinations_key},
      {{}, destinations_key,
       Json::array({"file://" + get_site_data_path("pf.jsonl"), "file://" + get_site_data_path("pf.jsonl.1")}),
       destinations_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + json_dumps(c.value));
    ObelonAgentSettings settings;
    for (const auto& [key, value] : c.before) settings.set(key, value);
    // Asks for the reason only, with nothing stored on either route, so the full wording can be
    // compared without a log line around it.
    EXPECT_EQ(settings.refusal_reason(c.key, c.value), "A Path the Agent Already Uses (" + c.holder + ")");
  }
}

// Any path key may go back to its default after every key has moved, on
// either route; only a default outside the site directories (another
// platform's, or beside the executable) is refused, for that reason alone.
TEST(OverrideApply, EveryPathKeyMayGoBackToItsDefault) {
  test::TempDir root;
  test::ScopedEnv host_root("QOR_HOST_ROOT", root.path().string());
  std::filesystem::create_directories(host_path(get_site_data_path()));
  // Each store of an override file expires before the one before it, so the
  // latest is the one read.
  using Store = std::function<std::optional<std::string>(ApplyFixture&, const std::string&, const Json&, int)>;
  // A route stores a value and gives back the reason for a refusal, or none. Stage 1 expires 23
  // hours after the fixed moment and stage 2 after 22, so the default stored second is the
  // override that is read. With equal expirations the order of the texts would decide, and the
  // moved path could hide the default.
  const std::vector<std::pair<std::string, Store>> routes{
      {"server",
       [](ApplyFixture& f, const std::string& key, const Json& value, int) {
         // Asked before the store, so the answer is the one that applies to the settings as the
         // attempt finds them.
         const std::optional<std::string> reason = f.settings.refusal_reason(key, value);
         EXPECT_EQ(f.settings.set_from_server(key, value), !reason);
         return reason;
       }},
      {"override file",
       [](ApplyFixture& f, const std::string& key, const Json& value, int stage) -> std::optional<std::string> {
         // The apply step tells its caller nothing of a skipped entry. If the number of overrides
         // for the key has not grown, it was refused, and as a refusal changes nothing the reason
         // can still be asked for afterwards.
         const std::size_t held = f.settings.local_overrides_of(key).size();
         apply_override_container(f.settings, f.container(json_dumps(Json{{key, value}}), kNow + 24h - stage * 1h),
                                  f.logger, nullptr);
         if (f.settings.local_overrides_of(key).size() == held) return f.settings.refusal_reason(key, value);
         EXPECT_EQ(f.settings.get(key), value);
         return std::nullopt;
       }},
  };
  // The expected answer on the way back. A default inside the site directories must be taken, and
  // for any other the sole reason allowed is that it lies outside: "already uses" would mean that
  // a moved key still blocks its own or a shared default.
  const auto reason_for_default = [](const Json& value) -> std::optional<std::string> {
    if (is_confined_to_site_directories(value.get<std::string>())) return std::nullopt;
    return "Not a Path Inside the Site Directories";
  };
  for (const auto& [route, store] : routes) {
    SCOPED_TRACE(route);
    ApplyFixture f;
    std::vector<std::pair<std::string, Json>> defaults;
    for (const std::string& key : f.settings.catalogue_keys()) {
      if (!f.settings.is_path_valued(key)) continue;
      const Json value = f.settings.get(key, nullptr, false);
      // A path key without a text as its default has nothing to go back to and is left out.
      if (value.is_string()) defaults.emplace_back(key, value);
    }
    ASSERT_FALSE(defaults.empty());
    // Each key to a folder of its own in its site directory, then back.
    int n = 0;
    for (const auto& [key, value] : defaults) {
      // A default outside the site directories stays where it is. It is only tried in the second
      // loop, where the refusal is expected.
      if (reason_for_default(value)) continue;
      // The running number gives each key a folder of its own, as two keys sent to one new path
      // would be refused for that and not for what is tested.
      const std::string moved_name = "Moved-" + std::to_string(++n);
      // The log paths stay among the logs and the others in the data folder. The slash at the end
      // keeps a folder whose name merely begins like the log folder's from being taken for it.
      const bool in_logs = value.get<std::string>().starts_with(get_site_logs_path() + "/");
      const std::string moved = in_logs ? get_site_logs_path(moved_name) : get_site_data_path(moved_name);
      EXPECT_EQ(store(f, key, moved, 1), std::nullopt) << key;
    }
    // The way back begins only after all the moves, so each default is tried while other keys
    // still hold new paths, and then beside defaults that have already returned.
    for (const auto& [key, value] : defaults) EXPECT_EQ(store(f, key, value, 2), reason_for_default(value)) << key;
  }
}

// ---- the watcher ---------------------------------------------------------------

// A reader scripted per path: "ok" affixes one entry, "notyet" raises
// NotYetActivated, anything else raises that text.
struct WatcherFixture {
  test::ScopedPlatform platform{"Darwin"};
  ObelonAgentSettings settings;
  // Guards the listing, the script and the counts, which the watcher's thread reads and changes
  // while a test may be looking at them.
  std::mutex mutex;
  std::vector<std::string> listing;
  std::map<std::string, std::string> script;
  std::map<std::string, int> reads;

  // The functions keep a pointer to this fixture. It therefore has to outlive the watcher and its
  // thread, which is why the tests declare the fixture first.
  ObelonAgentLocalSettingsOverrideAuditing::Seams seams() {
    ObelonAgentLocalSettingsOverrideAuditing::Seams s;
    s.lister = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      return listing;
    };
    s.reader = [this](ObelonAgentSettings& st, const std::string& path, const LoggingModule&,
                      const OverrideEntryCallback& on_entry) {
      std::string what;
      {
        // Held only to count the read and fetch the script, and released before the settings are
        // touched, so the callback and the log run without this lock. A path with no script gives
        // an empty text and so counts as a failure.
        std::lock_guard<std::mutex> lock(mutex);
        ++reads[path];
        what = script[path];
      }
      if (what == "notyet") throw NotYetActivated();
      if (what != "ok") throw PyError(what + " in File: " + path);
      OverrideContainer c;
      // Taken from the real clock, because the settings of this fixture are built without a fake
      // one. An hour is far more than a test takes, so the override is not dropped while being
      // affixed.
      c.expiration = std::chrono::system_clock::now() + 1h;
      c.overrides = Json::object({{"qor.A.Secret", "hunter2-value"}});
      apply_override_container(st, c, signed_envelope_logger(), on_entry);
    };
    return s;
  }
  // The short join timeout keeps a test from hanging on cease when the thread does not end. Tests
  // in which the thread is expected to end pass a longer one.
  std::shared_ptr<ObelonAgentLocalSettingsOverrideAuditing> make(double join_timeout = 0.3) {
    return std::make_shared<ObelonAgentLocalSettingsOverrideAuditing>(settings, join_timeout, seams());
  }
};

// A file that was applied is remembered and not read again while it stays listed, whereas a failed
// or waiting one is tried in every pass. File a is read in pass 1, left alone in pass 2, forgotten
// in pass 3, where it is missing, and read anew in pass 4. File b fails in passes 1 to 4, which
// makes the 2 successes and 4 failures in the log.
TEST(OverrideWatcher, PassesApplyNewFilesOnceAndRetryFailures) {
  WatcherFixture f;
  f.script = {{"/d/a.also", "ok"}, {"/d/b.also", "No Expiration"}, {"/d/c.also", "notyet"}};
  test::LogCapture capture;
  auto watcher = f.make();
  struct Pass {
    std::vector<std::string> listing;
    std::map<std::string, int> reads_after;
    std::set<std::string> remembered;
  };
  const std::vector<Pass> passes = {
      {{"/d/a.also", "/d/b.also", "/d/c.also"}, {{"/d/a.also", 1}, {"/d/b.also", 1}, {"/d/c.also", 1}}, {"/d/a.also"}},
      {{"/d/a.also", "/d/b.also", "/d/c.also"}, {{"/d/a.also", 1}, {"/d/b.also", 2}, {"/d/c.also", 2}}, {"/d/a.also"}},
      {{"/d/b.also"}, {{"/d/a.also", 1}, {"/d/b.also", 3}, {"/d/c.also", 2}}, {}},
      {{"/d/a.also", "/d/b.also"}, {{"/d/a.also", 2}, {"/d/b.also", 4}, {"/d/c.also", 2}}, {"/d/a.also"}},
      {{}, {{"/d/a.also", 2}, {"/d/b.also", 4}, {"/d/c.also", 2}}, {}},
  };
  int n = 0;
  for (const Pass& p : passes) {
    SCOPED_TRACE(++n);
    f.listing = p.listing;
    // The pass is called straight from the test and no thread is started, so the listing can be
    // changed between passes without the lock.
    watcher->_check_for_and_apply_local_overrides();
    EXPECT_EQ(f.reads, p.reads_after);
    // Only applied files that are still listed are remembered. Keeping a missing one would stop
    // the watcher from applying it when it comes back.
    EXPECT_EQ(watcher->last_filelist(), p.remembered);
  }
  const std::string id = "ObelonAgentLocalSettingsOverrideAuditing";
  EXPECT_EQ(capture.count("CheckForAndApplyLocalOverrides for " + id +
                          " Progressing with StepResult(Success) and StepDetails(Filename::/d/a.also)."),
            2u);
  EXPECT_EQ(capture.count("CheckForAndApplyLocalOverrides for " + id +
                          " Progressing with StepResult(Failure) and StepDetails(Filename::/d/b.also) and "
                          "StepException(No Expiration in File: /d/b.also)."),
            4u);
  // Not yet activated is a verbose line only: nothing for c.
  EXPECT_EQ(capture.count_containing("Filename::/d/c.also"), 0u);
  // The per-override line names the key and masks the value.
  EXPECT_EQ(capture.count_containing("LastStep(Apply Local Overrides From File) and StepDetails(qor.A.Secret, ********, "),
            2u);
  EXPECT_EQ(capture.count_containing("hunter2"), 0u);
}

// The ending is compared with its letter case, so "y.ALSO" is left out, and so are names that
// begin with a dot, ".also" itself among them. Folders are not looked into, but a directory with
// the right ending is listed like a file; the fault then shows when it is read.
TEST(OverrideWatcher, ListsAlsoNamesOfTheDirectoryOnly) {
  test::TempDir dir;
  for (const char* name : {"x.also", "y.ALSO", ".x.also", ".also", "z.also.bak", "plain"}) {
    test::write_file(dir / name, "x");
  }
  std::filesystem::create_directory(dir / "d.also");
  std::filesystem::create_directory(dir / "sub");
  test::write_file(dir / "sub" / "deep.also", "x");
  std::vector<std::string> listed = list_override_files(dir.path().string());
  // A directory is not listed in any fixed order, so the names are sorted before they are
  // compared.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{(dir / "d.also").string(), (dir / "x.also").string()}));
  // A missing directory counts as one without files, so the watcher need not wait for it to be
  // created.
  EXPECT_TRUE(list_override_files((dir / "missing").string()).empty());
  // Through the host root: the logical path is listed.
  test::ScopedEnv root("QOR_HOST_ROOT", dir.path().string());
  // The host root is used to find the files but is left out of the names. The reader adds it
  // again, so a name that already held it would lead to the wrong place.
  EXPECT_EQ(list_override_files("/sub"), std::vector<std::string>{"/sub/deep.also"});
}

// Construction only names the thread and starts nothing, which is why the log line has None as the
// thread id. Ceasing in that state has to return without a thread to join.
TEST(OverrideWatcher, ConstructionNamesTheThreadAndShowsNoThreadId) {
  WatcherFixture f;
  test::LogCapture capture;
  auto watcher = f.make();
  const std::string name =
      "ObelonAgentLocalSettingsOverrideAuditing-qor.Application.LocalSettingsOverrideAuditing-Thread";
  EXPECT_EQ(watcher->thread_name(), name);
  EXPECT_EQ(capture.count("Init for ObelonAgentLocalSettingsOverrideAuditing Progressing with ThreadName(" + name +
                          ") and ThreadId(None)."),
            1u);
  EXPECT_FALSE(watcher->is_alive());
  watcher->cease();  // never started: nothing to join
}

TEST(OverrideWatcher, CeaseWhileWaitingEndsTheThreadPromptly) {
  WatcherFixture f;
  f.listing = {"/d/a.also"};
  f.script = {{"/d/a.also", "ok"}};
  auto watcher = f.make(30.0);
  watcher->start();
  // A remembered file means that the pass has applied it. From here on the thread is at the end of
  // that pass or waiting for the next one.
  ASSERT_TRUE(test::wait_until([&] { return watcher->last_filelist().size() == 1; }));
  watcher->cease();
  // With 30 seconds allowed for the join, a thread that is over when cease returns was woken from
  // its wait and joined. This also makes it possible to read the count below without the lock.
  EXPECT_FALSE(watcher->is_alive());
  EXPECT_EQ(f.reads["/d/a.also"], 1);
}

TEST(OverrideWatcher, CeaseDuringALongPassReturnsWithTheThreadAlive) {
  // Both a short timeout and none at all have to let cease return while the reader is stuck. A
  // timeout of 0.0 therefore means not waiting, and not waiting without limit.
  for (const double join_timeout : {0.3, 0.0}) {
    SCOPED_TRACE(join_timeout);
    WatcherFixture f;
    test::Gate entered, release;
    f.listing = {"/d/slow.also"};
    auto seams = f.seams();
    seams.reader = [&](ObelonAgentSettings&, const std::string&, const LoggingModule&, const OverrideEntryCallback&) {
      entered.open();
      release.wait();
    };
    auto watcher = std::make_shared<ObelonAgentLocalSettingsOverrideAuditing>(f.settings, join_timeout, seams);
    watcher->start();
    // Makes sure that the thread is inside the reader before cease is called. Otherwise it might
    // be stopped before its first pass, and is_alive would say nothing about a long one.
    entered.wait();
    watcher->cease();
    EXPECT_TRUE(watcher->is_alive());
    release.open();
    // The thread ends by itself once the reader returns. The wait is needed also because the
    // reader holds references to the two gates, which are gone at the end of this round.
    EXPECT_TRUE(test::wait_until([&] { return !watcher->is_alive(); }));
  }
}

// The file has to be one that fails: an applied file would be read once and then remembered, so
// its count would not show how many passes there were. Three reads mean at least three passes.
TEST(OverrideWatcher, PassesRepeatAfterTheInterval) {
  WatcherFixture f;
  f.listing = {"/d/bad.also"};
  f.script = {{"/d/bad.also", "Broken"}};
  auto seams = f.seams();
  seams.pass_interval_s = 0.001;
  auto watcher = std::make_shared<ObelonAgentLocalSettingsOverrideAuditing>(f.settings, 5.0, seams);
  watcher->start();
  EXPECT_TRUE(test::wait_until([&] {
    // The thread is running and changes the counts, so they are read under the same lock that the
    // scripted reader takes.
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.reads["/d/bad.also"] >= 3;
  }));
  watcher->cease();
  EXPECT_FALSE(watcher->is_alive());
}

}  // namespace
}  // namespace qor
