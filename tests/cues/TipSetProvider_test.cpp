// The tip-set provider: the body parsers, the settings item conversion, one
// download (_update_tipset) against a fake get_tipset, begin with its
// settings, the refresh interval, and the lifecycle rules of the refresh
// chain with a blocking fake fetch and fake timers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/qor_StopRequest.hpp"
#include "cues/prefilter_fakes.hpp"
#include "cues/qor_TipSetProviderInstrument.hpp"
#include "storage/qor_Exporter.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace {
namespace tsprov_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor::HeaderList;
using qor::Json;
using qor::ObelonServerResponse;
using qor::TipSet;
using qor::TipSetBody;
using qor::TipSetPtr;
using qor::TipSetProviderInstrument;
using qor::UtcTime;

std::vector<std::string> sorted_texts(const TipSetBody& body) {
  std::vector<std::string> texts = body.texts();
  std::sort(texts.begin(), texts.end());
  return texts;
}

// ---- parsers ---------------------------------------------------------------------------

TEST(TipSetParsers, ParserChoiceByContentType) {
  const std::pair<const char*, qor::TipSetParser> cases[] = {
      {"application/json", &qor::_json_parser},
      {"application/json; charset=utf-8", &qor::_json_parser},
      {"text/plain", &qor::_text_parser},
      {"text/plain; charset=utf-8", &qor::_text_parser},
      {"text/plain, application/json", &qor::_json_parser},  // JSON is tested first
      {"APPLICATION/JSON", nullptr},
      {"text/csv", nullptr},
      {"", nullptr},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(qor::get_tipset_parser(type), want) << type;
}

TEST(TipSetParsers, TextBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;  // sorted
  };
  const Case cases[] = {
      {"CRLF lines keep the carriage return", "198.51.100.7\r\n203.0.113.9\r\n", {"", "198.51.100.7\r", "203.0.113.9\r"}},
      {"empty line, no final line feed", "a\n\nb", {"", "a", "b"}},
      {"split at line feed only", "a\rb c\td", {"a\rb c\td"}},
      {"repeated lines collapse", "x\nx\nx", {"x"}},
      {"byte-order mark kept", "\xef\xbb\xbf" "a\nb", {"b", "\xef\xbb\xbf" "a"}},
      {"non-ASCII text", "caf\xc3\xa9\n\xf0\x9f\x98\x80", {"caf\xc3\xa9", "\xf0\x9f\x98\x80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sorted_texts(qor::_text_parser(c.body)), c.want);
  }
}

TEST(TipSetParsers, JsonBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> texts;  // sorted
    std::size_t size;
  };
  const Case cases[] = {
      {"array with a repeat", R"(["198.51.100.7", "198.51.100.7", "203.0.113.9"])", {"198.51.100.7", "203.0.113.9"}, 2},
      {"object gives member names", R"({"198.51.100.7": 1})", {"198.51.100.7"}, 1},
      {"text gives characters", R"("ab")", {"a", "b"}, 2},
      {"non-text entries count", R"([1, 1.0, true, null, "x", 2.5])", {"x"}, 4},
      {"empty array", "[]", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TipSetBody body = qor::_json_parser(c.body);
    EXPECT_EQ(sorted_texts(body), c.texts);
    EXPECT_EQ(body.size(), c.size);
  }
}

TEST(TipSetParsers, RefusedBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool json;
    bool text;
  };
  const Case cases[] = {
      {"number at the top", "1", true, false},
      {"true at the top", "true", true, false},
      {"null at the top", "null", true, false},
      {"array in an array", "[[1]]", true, false},
      {"object in an array", R"([{"a": 1}])", true, false},
      {"not JSON", "[1,", true, false},
      {"byte-order mark before JSON", "\xef\xbb\xbf[]", true, false},
      {"overlong slash", "[\"\xc0\xaf\"]", true, true},
      {"overlong three-byte", "\xe0\x80\xaf", true, true},
      {"encoded surrogate", "\xed\xa0\x80", true, true},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", true, true},
      {"stray continuation", "\x80", true, true},
      {"truncated sequence", "a\xc3", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.json) {
      EXPECT_ANY_THROW(qor::_json_parser(c.body));
    }
    if (c.text) {
      EXPECT_ANY_THROW(qor::_text_parser(c.body));
    } else {
      EXPECT_NO_THROW(qor::_text_parser(c.body));
    }
  }
}

// ---- the settings item ---------------------------------------------------------------------

TEST(TipSetFromSettingListItem, ConvertsTypedItemsAndLogsEveryFailure) {
  struct Case {
    const char* name;
    Json item;
    bool ok;
  };
  const Case cases[] = {
      {"plain", Json::parse(R"({"ident": "i", "name": "N", "source": "/s"})"), true},
      {"further key ignored", Json::parse(R"({"ident": "i", "name": "N", "source": "/s", "x": 1})"), true},
      {"source null", Json::parse(R"({"ident": "i", "name": "N", "source": null})"), true},
      {"no source", Json::parse(R"({"ident": "i", "name": "N"})"), false},
      {"ident a number", Json::parse(R"({"ident": 1, "name": "N", "source": "/s"})"), false},
      {"name null", Json::parse(R"({"ident": "i", "name": null, "source": "/s"})"), false},
      {"source a list", Json::parse(R"({"ident": "i", "name": "N", "source": ["/s"]})"), false},
      {"a text", Json("ident"), false},
      {"a list", Json::array({"i", "N", "/s"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::test::LogCapture log;
    const TipSetPtr tipset = qor::tipset_from_setting_list_item(c.item);
    EXPECT_EQ(tipset != nullptr, c.ok);
    if (c.ok) {
      EXPECT_EQ(tipset->ident, "i");
      EXPECT_EQ(tipset->source, c.item["source"].is_null() ? std::nullopt : std::optional<std::string>("/s"));
      EXPECT_FALSE(tipset->body || tipset->etag || tipset->term);
      EXPECT_TRUE(log.records().empty());
    } else {
      const auto records = log.records();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].name, "qor_TipSetProviderInstrument");
      EXPECT_EQ(records[0].message.rfind(
                    "TipSetFromSettingListItem for qor_TipSetProviderInstrument is Complete with Result(Failure) ...", 0),
                0u);
      EXPECT_NE(records[0].message.find("Error"), std::string::npos) << records[0].message;  // the failure attached
    }
  }
}

// ---- the interval rule ---------------------------------------------------------------------

TEST(TipSetRefreshInterval, Table) {
  const UtcTime now = UtcTime(std::chrono::seconds(1'700'000'000));
  const auto with_terms = [&](std::vector<std::optional<std::chrono::seconds>> offsets) {
    qor::TipSetList list;
    for (const auto& offset : offsets) {
      list.push_back(std::make_shared<const TipSet>("i", "n", std::string("/s"), std::nullopt, std::nullopt,
                                                    offset ? std::optional<UtcTime>(now + *offset) : std::nullopt));
    }
    return list;
  };
  struct Case {
    const char* name;
    qor::TipSetList list;
    double max_seconds;
    qor::TimeSpan want;
  };
  const Case cases[] = {
      {"empty list", {}, 43200.0, 12h},
      {"no term", with_terms({std::nullopt, std::nullopt}), 43200.0, 12h},
      {"no term, small maximum", with_terms({std::nullopt}), 60.0, 5min},
      {"earliest two hours", with_terms({5h, 2h, std::nullopt}), 43200.0, 2h},
      {"earliest passed", with_terms({-1h, 2h}), 43200.0, 5min},
      {"earliest three minutes", with_terms({3min, 2h}), 43200.0, 5min},
      {"exactly five minutes", with_terms({5min}), 43200.0, 5min},
      {"fractional maximum", {}, 3600.5, std::chrono::microseconds(3'600'500'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qor::tipset_refresh_interval(c.list, now, 5min, c.max_seconds), c.want);
  }
}

// ---- fakes -------------------------------------------------------------------------------------

ObelonServerResponse reply(int status, HeaderList headers, std::optional<std::string> body) {
  qor::ObelonServerRequest request("127.0.0.1:8443", "/api/tips/x", true, false, "GET", HeaderList{}, std::nullopt);
  return ObelonServerResponse::from_request_data(request, status, "OK", std::move(headers), std::move(body));
}

// get_tipset answers what `answer` gives; `block_next` holds the next call
// until released.
class TipSetServer final : public qor::ObelonServerInterface {
 public:
  using Answer = std::function<std::optional<ObelonServerResponse>(const std::optional<std::string>&)>;
  explicit TipSetServer(qor::ObelonAgentSettings& settings)
      : ObelonServerInterface(qor::test::FakeServerInterface::prepared(settings),
                              qor::ServerEnrolment("127.0.0.1:8443", "server-token"), nullptr,
                              Seams{std::make_shared<qor::test::RefusingConnectionFactory>(), nullptr}) {}

  std::optional<ObelonServerResponse> get_tipset(const std::optional<std::string>& source,
                                                 const std::optional<std::string>& last_etag) override {
    Answer answer;
    bool block = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.emplace_back(source, last_etag);
      answer = answer_;
      block = std::exchange(block_next_, false);
      if (block) blocked_ = true;
    }
    cv_.notify_all();
    if (block) {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return released_; });
      released_ = false;
      blocked_ = false;
    }
    return answer ? answer(source) : std::nullopt;
  }

  void answer(Answer a) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(a);
  }
  void block_next() {
    std::lock_guard<std::mutex> lock(mutex_);
    block_next_ = true;
  }
  bool wait_blocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 30s, [this] { return blocked_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Answer answer_;
  bool block_next_ = false;
  bool blocked_ = false;
  bool released_ = false;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> calls_;
};

struct ProviderFixture {
  ProviderFixture() {
    server = std::make_shared<TipSetServer>(settings);
    provider = std::make_shared<TipSetProviderInstrument>();
    provider->settings = &settings;
    provider->server_interface = server;
    provider->set_timer_factory(timers);
    provider->set_utc_clock(clock.function());
    provider->set_jitter_source([] { return 7; });
  }
  UtcTime now() const { return std::chrono::floor<std::chrono::microseconds>(clock.now()); }
  std::vector<std::string> idents() const {
    std::vector<std::string> out;
    for (const TipSetPtr& t : *provider->tipset_list()) out.push_back(t->ident);
    return out;
  }

  qor::ObelonAgentSettings settings;
  qor::test::FakeClock clock;
  std::shared_ptr<qor::test::FakeTimerFactory> timers = std::make_shared<qor::test::FakeTimerFactory>();
  std::shared_ptr<TipSetServer> server;
  std::shared_ptr<TipSetProviderInstrument> provider;
};

// ---- one download --------------------------------------------------------------------------------

TEST(TipSetUpdate, OutcomesTable) {
  const HeaderList json_type{{"Content-Type", "application/json; charset=utf-8"}, {"ETag", "\"e2\""}};
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> term_offset;  // of the given record, from now
    std::optional<std::string> source;
    std::optional<ObelonServerResponse> answer;
    bool asks;                          // whether get_tipset is called
    bool replaced;                      // a new record comes back
    std::string line;                   // the completion line's distinctive part
    std::vector<std::string> texts;     // of a new record, sorted
    std::optional<std::string> etag;    // of a new record
    std::chrono::seconds term_after_now{43200};
  };
  const std::string body2 = R"(["198.51.100.7", "198.51.100.7", "203.0.113.9"])";
  const Case cases[] = {
      {"term one second ahead", 1s, "/s", std::nullopt, false, false, "Result(Success) and Reason(TipSet not Expired).", {}, std::nullopt},
      {"term equal to now", 0s, "/s", std::nullopt, true, false, "Result(Failure) and Reason(No Response).", {}, std::nullopt},
      {"empty source", std::nullopt, "", std::nullopt, false, false, "Result(Failure) and Reason(No Source).", {}, std::nullopt},
      {"no source", std::nullopt, std::nullopt, std::nullopt, false, false, "Result(Failure) and Reason(No Source).", {}, std::nullopt},
      {"no response", -5s, "/s", std::nullopt, true, false, "Result(Failure) and Reason(No Response).", {}, std::nullopt},
      // A 304 keeps the body and the tag and takes its term from its own headers.
      {"304 with a max-age", -5s, "/s", reply(304, HeaderList{{"Cache-Control", "max-age=60"}}, std::nullopt), true,
       true, "Result(Success) and Reason(Not Modified).", {"old"}, "\"e1\"", 60s},
      {"304 with a new tag keeps the old one", -5s, "/s",
       reply(304, HeaderList{{"ETag", "\"e9\""}, {"Expires", "Thu, 01 Jan 2099 00:00:00 GMT"}}, std::nullopt), true,
       true, "Result(Success) and Reason(Not Modified).", {"old"}, "\"e1\""},
      {"304 without cache headers: the ceiling", -5s, "/s", reply(304, HeaderList{{"Server", "double"}}, std::nullopt),
       true, true, "Result(Success) and Reason(Not Modified).", {"old"}, "\"e1\""},
      {"304 with a bad max-age", -5s, "/s", reply(304, HeaderList{{"Cache-Control", "max-age=soon"}}, std::nullopt),
       true, false, "Result(Failure) and LastStep(Parsing) and UnexpectedException(", {}, std::nullopt},
      {"JSON with charset", std::nullopt, "/s", reply(200, json_type, body2), true, true,
       "TipSetLength(2) and Result(Success).", {"198.51.100.7", "203.0.113.9"}, "\"e2\""},
      {"lower-case content type, no ETag", std::nullopt, "/s",
       reply(200, HeaderList{{"content-type", "text/plain"}}, "a\nb"), true, true, "TipSetLength(2) and Result(Success).",
       {"a", "b"}, std::nullopt},
      {"empty ETag counts as none", std::nullopt, "/s",
       reply(200, HeaderList{{"Content-Type", "text/plain"}, {"ETag", ""}}, "a"), true, true,
       "TipSetLength(1) and Result(Success).", {"a"}, std::nullopt},
      {"max-age within the ceiling", std::nullopt, "/s",
       reply(200, HeaderList{{"Content-Type", "text/plain"}, {"Cache-Control", "public, max-age=60"}}, "a"), true, true,
       "TipSetLength(1) and Result(Success).", {"a"}, std::nullopt, 60s},
      {"max-age beyond the ceiling", std::nullopt, "/s",
       reply(200, HeaderList{{"Content-Type", "text/plain"}, {"Cache-Control", "max-age=99999999"}}, "a"), true, true,
       "TipSetLength(1) and Result(Success).", {"a"}, std::nullopt},
      {"no content type", std::nullopt, "/s", reply(200, HeaderList{{"ETag", "\"e\""}}, "[]"), true, false,
       "Result(Failure) and LastStep(Parsing) and UnexpectedException(Content-Type: is not Supported).", {}, std::nullopt},
      {"comma-separated values", std::nullopt, "/s", reply(200, HeaderList{{"Content-Type", "text/csv"}}, "a"), true,
       false, "Result(Failure) and LastStep(Parsing) and UnexpectedException(Content-Type:text/csv is not Supported).", {}, std::nullopt},
      {"JSON type in capitals", std::nullopt, "/s",
       reply(200, HeaderList{{"Content-Type", "APPLICATION/JSON"}}, "[]"), true, false,
       "UnexpectedException(Content-Type:APPLICATION/JSON is not Supported).", {}, std::nullopt},
      {"bad max-age", std::nullopt, "/s",
       reply(200, HeaderList{{"Content-Type", "text/plain"}, {"Cache-Control", "max-age=soon"}}, "a"), true, false,
       "Result(Failure) and LastStep(Parsing) and UnexpectedException(", {}, std::nullopt},
      {"invalid UTF-8", std::nullopt, "/s", reply(200, HeaderList{{"Content-Type", "text/plain"}}, "\xff"), true, false,
       "Result(Failure) and LastStep(Parsing) and UnexpectedException(", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderFixture f;
    const std::optional<ObelonServerResponse> answer = c.answer;
    f.server->answer([answer](const auto&) { return answer; });
    const std::optional<UtcTime> term =
        c.term_offset ? std::optional<UtcTime>(f.now() + *c.term_offset) : std::nullopt;
    const auto given = std::make_shared<const TipSet>("i", "Name", c.source, TipSetBody({"old"}),
                                                      std::optional<std::string>("\"e1\""), term);
    qor::test::LogCapture log;
    const TipSetPtr got = f.provider->_update_tipset(given, f.now());
    const auto calls = f.server->calls();
    ASSERT_EQ(calls.size(), c.asks ? 1u : 0u);
    if (c.asks) {
      EXPECT_EQ(calls[0].first, c.source);
      EXPECT_EQ(calls[0].second, std::optional<std::string>("\"e1\""));
    }
    const std::vector<std::string> messages = log.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "UpdateTipSet for TipSetProviderInstrument Progressing with TipSet(" +
                                    given->text_form() + ").");
    const std::string last = messages.back();
    EXPECT_NE(last.find(c.line), std::string::npos) << last;
    EXPECT_EQ(last.rfind("UpdateTipSet for TipSetProviderInstrument is Complete with TipSet(", 0), 0u) << last;
    if (!c.replaced) {
      EXPECT_EQ(got, given);
      continue;
    }
    ASSERT_NE(got, given);
    EXPECT_EQ(got->ident, "i");
    EXPECT_EQ(got->name, "Name");
    EXPECT_EQ(got->source, c.source);
    EXPECT_EQ(sorted_texts(*got->body), c.texts);
    EXPECT_EQ(got->etag, c.etag);
    EXPECT_EQ(got->term, f.now() + c.term_after_now);
    EXPECT_NE(last.find("TipSet(" + got->text_form() + ")"), std::string::npos) << last;
  }
}

TEST(TipSetUpdate, ExporterReceivesTheNewRecord) {
  ProviderFixture f;
  qor::test::TempDir dir;
  f.settings.set("qor.Exporting.Enabled", true);
  f.settings.set("qor.Exporting.Path", dir.path().string());
  qor::Exporter exporter(f.settings);
  f.provider->exporter = &exporter;
  f.server->answer([](const auto&) {
    return reply(200, HeaderList{{"Content-Type", "text/plain"}, {"ETag", "\"new\""}}, "203.0.113.9");
  });
  const auto given = std::make_shared<const TipSet>("moss_heron", "Moss Heron", std::string("/api/tips/moss_heron"),
                                                    std::nullopt, std::optional<std::string>("\"old\""));
  f.provider->_update_tipset(given, f.now());
  std::ifstream in(dir.path() / "moss_heron.tipset");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("LastETag:    \"new\"\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"203.0.113.9\""), std::string::npos) << text.str();
}

// ---- begin --------------------------------------------------------------------------------------------

TEST(TipSetBegin, DefaultsInstallFourRecordsAndArmOneTimer) {
  ProviderFixture f;
  qor::test::LogCapture log;
  f.provider->begin();
  EXPECT_EQ(f.idents(),
            (std::vector<std::string>{"tor_exitnode_list", "quillbarn_banlist", "alienvault_ip_rep", "moss_heron"}));
  for (const TipSetPtr& t : *f.provider->tipset_list()) EXPECT_FALSE(t->body || t->etag || t->term);
  const auto calls = f.server->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].first, std::optional<std::string>("/api/tips/quillbarn/tor"));
  for (const auto& call : calls) EXPECT_EQ(call.second, std::nullopt);
  ASSERT_EQ(f.timers->armed_count(), 1u);
  const auto timer = f.timers->last();
  EXPECT_EQ(timer->name(), "TipSetProviderInstrument-qor.TipSets-UpdateTimer");
  EXPECT_DOUBLE_EQ(timer->interval(), 43207.0);  // twelve hours plus the jitter
  EXPECT_EQ(f.provider->max_interval_seconds(), 43200.0);
  EXPECT_EQ(log.count("Call for TipSetProviderInstrument Progressing"), 1u);
  EXPECT_EQ(log.count("Call for TipSetProviderInstrument Progressing with TimerName("
                      "TipSetProviderInstrument-qor.TipSets-UpdateTimer) [43207.0 seconds] and ThreadId(" +
                      std::to_string(timer->ident()) + ")."),
            1u);
  EXPECT_EQ(log.count("Call for TipSetProviderInstrument is Complete"), 1u);
}

// A stop requested during the first download (a server that does not
// answer) leaves the other three sources unasked; every record keeps what
// it held.
TEST(TipSetBegin, AStopDuringADownloadAsksNoFurtherSource) {
  ProviderFixture f;
  f.server->answer([](const std::optional<std::string>&) {
    qor::request_stop();
    return std::optional<ObelonServerResponse>();
  });
  f.provider->begin();
  qor::clear_stop_request();
  EXPECT_EQ(f.server->calls().size(), 1u);
  EXPECT_EQ(f.idents(),
            (std::vector<std::string>{"tor_exitnode_list", "quillbarn_banlist", "alienvault_ip_rep", "moss_heron"}));
  for (const TipSetPtr& t : *f.provider->tipset_list()) EXPECT_FALSE(t->body || t->etag || t->term);
}

TEST(TipSetBegin, SourcesAreWalkedAsPythonWalksThem) {
  struct Case {
    const char* name;
    Json sources;
    std::vector<std::string> idents;
    std::size_t failures;
    bool raises;
  };
  const Case cases[] = {
      {"bad second element",
       Json::parse(R"([{"ident": "a", "name": "A", "source": "/a"}, {"ident": "b", "name": "B"},
                       {"ident": "c", "name": "C", "source": "/c"}])"),
       {"a", "c"}, 1, false},
      {"null: the empty default", Json(nullptr), {}, 0, false},
      {"a mapping: its keys fail", Json::parse(R"({"ident": "a", "name": "A"})"), {}, 2, false},
      {"a text: its characters fail", Json("ab"), {}, 2, false},
      {"a number fails begin", Json(3), {"old"}, 0, true},
      {"true fails begin", Json(true), {"old"}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderFixture f;
    f.provider->_install_tipset_list({std::make_shared<const TipSet>("old", "Old", std::string("/o"))});
    f.settings.set("qor.TipSets.Sources", c.sources);
    qor::test::LogCapture log;
    if (c.raises) {
      EXPECT_ANY_THROW(f.provider->begin());
      EXPECT_EQ(f.timers->armed_count(), 0u);
    } else {
      f.provider->begin();
    }
    EXPECT_EQ(f.idents(), c.idents);
    EXPECT_EQ(log.count_containing("TipSetFromSettingListItem for qor_TipSetProviderInstrument is Complete with "
                                   "Result(Failure) ..."),
              c.failures);
  }
}

TEST(TipSetBegin, MaxIntervalSecondsTable) {
  struct Case {
    const char* name;
    Json value;
    std::optional<double> want;  // none: begin raises before the swap
  };
  const Case cases[] = {
      {"integer", Json(3600), 3600.0},
      {"text", Json("3600"), 3600.0},
      {"text with blanks and fraction", Json(" 90.5 "), 90.5},
      {"null: twelve hours", Json(nullptr), 43200.0},
      {"not a number", Json("soon"), std::nullopt},
      {"a list", Json::array({1}), std::nullopt},
      {"infinite", Json("inf"), std::nullopt},
      {"not a number at all", Json("nan"), std::nullopt},
      {"too large for a time span", Json(1e300), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderFixture f;
    f.settings.set("qor.TipSets.Update.MaxIntervalSeconds", c.value);
    f.provider->_install_tipset_list({std::make_shared<const TipSet>("old", "Old", std::string("/o"))});
    if (c.want) {
      f.provider->begin();
      EXPECT_EQ(f.provider->max_interval_seconds(), *c.want);
      ASSERT_EQ(f.timers->armed_count(), 1u);
      EXPECT_DOUBLE_EQ(f.timers->last()->interval(), std::max(*c.want, 300.0) + 7.0);
    } else {
      EXPECT_ANY_THROW(f.provider->begin());
      EXPECT_EQ(f.provider->max_interval_seconds(), 43200.0);
      EXPECT_EQ(f.idents(), std::vector<std::string>{"old"});
      EXPECT_EQ(f.timers->armed_count(), 0u);
    }
  }
}

// ---- the refresh chain -------------------------------------------------------------------------------

Json one_source(const std::string& ident) {
  return Json::array({{{"ident", ident}, {"name", ident + " Name"}, {"source", "/api/tips/" + ident}}});
}

TEST(TipSetChain, TimerRefreshesAtTheSoonestTermAndResendsTheEtag) {
  ProviderFixture f;
  f.settings.set("qor.TipSets.Sources", one_source("a"));
  f.server->answer([](const auto&) {
    return reply(200, HeaderList{{"Content-Type", "text/plain"}, {"ETag", "\"t1\""}, {"Cache-Control", "max-age=7200"}},
                 "198.51.100.7");
  });
  f.provider->begin();
  EXPECT_EQ(f.provider->query_all("198.51.100.7"), std::vector<std::string>{"a Name"});
  ASSERT_EQ(f.timers->armed_count(), 1u);
  EXPECT_DOUBLE_EQ(f.timers->last()->interval(), 7207.0);
  EXPECT_EQ(f.provider->interval(), 2h);

  // Two hours on the server answers 304 with a max-age of an hour: the body
  // and the tag stay, and the next refresh comes after that hour, not at
  // the five-minute minimum.
  f.clock.advance(2h);
  f.server->answer([](const auto&) { return reply(304, HeaderList{{"Cache-Control", "max-age=3600"}}, std::nullopt); });
  ASSERT_TRUE(f.timers->fire_armed());
  auto calls = f.server->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].second, std::optional<std::string>("\"t1\""));
  EXPECT_EQ(f.provider->query_all("198.51.100.7"), std::vector<std::string>{"a Name"});
  const TipSetPtr renewed = f.provider->tipset_list()->at(0);
  EXPECT_EQ(renewed->etag, std::optional<std::string>("\"t1\""));
  EXPECT_EQ(renewed->term, std::optional<UtcTime>(f.now() + 1h));
  ASSERT_EQ(f.timers->armed_count(), 1u);
  EXPECT_DOUBLE_EQ(f.timers->last()->interval(), 3607.0);
  EXPECT_EQ(f.provider->interval(), 1h);

  // A 304 without cache headers is held for the maximum interval, as a
  // fresh reply without them is.
  f.clock.advance(1h);
  f.server->answer([](const auto&) { return reply(304, HeaderList{{"Server", "double"}}, std::nullopt); });
  ASSERT_TRUE(f.timers->fire_armed());
  calls = f.server->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].second, std::optional<std::string>("\"t1\""));
  EXPECT_EQ(f.provider->query_all("198.51.100.7"), std::vector<std::string>{"a Name"});
  EXPECT_DOUBLE_EQ(f.timers->last()->interval(), 43207.0);
  EXPECT_LE(f.timers->most_armed_at_creation(), 1u);
}

TEST(TipSetChain, CeaseDuringADownloadArmsNothing) {
  ProviderFixture f;
  f.settings.set("qor.TipSets.Sources", one_source("a"));
  f.server->answer([](const auto&) { return reply(200, HeaderList{{"Content-Type", "text/plain"}}, "x"); });
  f.server->block_next();
  std::thread beginner([&] { f.provider->begin(); });
  ASSERT_TRUE(f.server->wait_blocked());
  f.provider->cease(3000);
  f.server->release();
  beginner.join();
  EXPECT_EQ(f.provider->query_all("x"), std::vector<std::string>{"a Name"});  // installed all the same
  EXPECT_EQ(f.timers->armed_count(), 0u);
  EXPECT_TRUE(f.timers->timers().empty());
  f.provider->cease(3000);  // a second cease is harmless
}

TEST(TipSetChain, BeginDuringAnOldRefreshLeavesOneTimerAndTheNewList) {
  ProviderFixture f;
  f.settings.set("qor.TipSets.Sources", one_source("old"));
  f.server->answer([](const std::optional<std::string>& source) {
    return reply(200, HeaderList{{"Content-Type", "text/plain"}}, *source);
  });
  f.provider->begin();
  ASSERT_EQ(f.timers->armed_count(), 1u);

  // The armed timer fires; its refresh blocks in the download.
  f.server->block_next();
  f.clock.advance(13h);
  std::thread old_refresh([&] { f.timers->fire_armed(); });
  ASSERT_TRUE(f.server->wait_blocked());
  // A restart meanwhile, as the manager makes it for a changed setting.
  f.settings.set("qor.TipSets.Sources", one_source("new"));
  f.provider->cease(3000);
  f.provider->begin();
  f.server->release();
  old_refresh.join();

  EXPECT_EQ(f.idents(), std::vector<std::string>{"new"});
  EXPECT_EQ(f.provider->query_all("/api/tips/new"), std::vector<std::string>{"new Name"});
  EXPECT_TRUE(f.provider->query_all("/api/tips/old").empty());
  EXPECT_EQ(f.timers->armed_count(), 1u);
  EXPECT_LE(f.timers->most_armed_at_creation(), 1u);
}

class ThrowingProvider final : public TipSetProviderInstrument {
 public:
  std::atomic<int> calls{0};
  TipSetPtr _update_tipset(const TipSetPtr& tipset, UtcTime datetime_now) override {
    if (++calls == 2) throw qor::RuntimeError("download broke");
    return TipSetProviderInstrument::_update_tipset(tipset, datetime_now);
  }
};

TEST(TipSetChain, AThrowingDownloadInstallsNothingAndRearmsAtTheMinimum) {
  ProviderFixture f;
  auto provider = std::make_shared<ThrowingProvider>();
  provider->settings = &f.settings;
  provider->server_interface = f.server;
  provider->set_timer_factory(f.timers);
  provider->set_utc_clock(f.clock.function());
  provider->set_jitter_source([] { return 1800; });
  f.settings.set("qor.TipSets.Sources",
                 Json::parse(R"([{"ident": "a", "name": "A", "source": "/a"}, {"ident": "b", "name": "B", "source": "/b"},
                                 {"ident": "c", "name": "C", "source": "/c"}])"));
  qor::test::LogCapture log;
  EXPECT_NO_THROW(provider->begin());
  EXPECT_EQ(provider->calls.load(), 2);  // the third is not visited
  EXPECT_EQ(provider->tipset_list()->size(), 3u);
  EXPECT_EQ(provider->interval(), 12h);  // unchanged
  ASSERT_EQ(f.timers->armed_count(), 1u);
  EXPECT_DOUBLE_EQ(f.timers->last()->interval(), 2100.0);
  EXPECT_EQ(log.count_containing("Call for TipSetProviderInstrument is Complete with LastStep(UpdateTipSets) and "
                                 "UnexpectedException(download broke)."),
            1u);
}

TEST(TipSetChain, QueriesOnOtherThreadsDuringRefreshes) {
  ProviderFixture f;
  f.settings.set("qor.TipSets.Sources", one_source("a"));
  std::atomic<int> n{0};
  f.server->answer([&](const auto&) {
    return reply(200, HeaderList{{"Content-Type", "text/plain"}}, "x\n" + std::to_string(++n));
  });
  f.provider->begin();
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (f.provider->query_all("x").size() != 1) ++misses;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    f.clock.advance(13h);
    ASSERT_TRUE(f.timers->fire_armed());
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(f.timers->armed_count(), 1u);
}

// Real NamedTimers whose delays are cut to a few milliseconds, so the chain
// runs refresh after refresh on its own; every timer made is kept.
class QuickTimers final : public qor::TimerFactory {
 public:
  qor::TimerPtr make_timer(double, std::function<void()> function, std::string name) override {
    auto timer = qor::make_named_timer(0.002, std::move(function), std::move(name));
    std::lock_guard<std::mutex> lock(mutex_);
    made_.push_back(timer);
    return timer;
  }
  std::vector<std::shared_ptr<qor::NamedTimer>> made() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }
  // No timer runs or waits any more (one never started counts as waiting
  // until it is cancelled).
  bool all_ended() const {
    for (const auto& timer : made()) {
      if (!timer->finished() || (timer->is_started() && timer->is_alive())) return false;
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<qor::NamedTimer>> made_;
};

// A real timer chain, ceased while it runs: no refresh starts afterwards,
// and no timer is left armed or running.
TEST(TipSetChain, RealTimersCeasePromptly) {
  ProviderFixture f;
  auto timers = std::make_shared<QuickTimers>();
  f.provider->set_timer_factory(timers);
  // Every reading of the clock is thirteen hours later, so each refresh
  // finds the tip set expired and downloads it again.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  f.provider->set_utc_clock([ticks] {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::hours(1'000'000) + 13h * ++*ticks));
  });
  f.settings.set("qor.TipSets.Sources", one_source("a"));
  f.server->answer([](const auto&) { return reply(200, HeaderList{{"Content-Type", "text/plain"}}, "x"); });
  f.provider->begin();
  ASSERT_TRUE(qor::test::wait_until([&] { return f.server->calls().size() >= 5; }, 30s));  // the chain runs

  f.provider->cease(0.003);
  const std::size_t downloads_at_cease = f.server->calls().size();
  EXPECT_EQ(f.provider->timer(), nullptr);
  ASSERT_TRUE(qor::test::wait_until([&] { return timers->all_ended(); }, 30s));
  // Only a refresh already running when cease came may still finish; it
  // arms nothing, and nothing is left that could start another.
  const std::size_t made = timers->made().size();
  EXPECT_LE(f.server->calls().size(), downloads_at_cease + 1);
  EXPECT_EQ(f.provider->timer(), nullptr);
  EXPECT_TRUE(timers->all_ended());
  EXPECT_EQ(timers->made().size(), made);
}

}  // namespace tsprov_test
}  // namespace
