// The client token manager: the token file (real files in a temporary
// folder, plus a file-system seam for failures root cannot meet), the
// enrolment gate on an injected steady clock, the request body, the reply
// reader, the load sequence with its single flight, and that no log line
// carries a token.
#include "server/qor_ObelonClientTokenManager.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/qor_errors.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qor::ObelonClientTokenManager;
using qor::ObelonServerResponse;

constexpr const char* kIssued = "issued-token-5f3a";

// The real file system with failures a test switches on.
class SeamFileSystem : public qor::TokenFileSystem {
 public:
  bool is_regular_file(const std::string& path) const override { return real_->is_regular_file(path); }
  std::string read_file(const std::string& path) const override {
    ++reads;
    if (fail_read) throw qor::PermissionError("[Errno 13] Permission denied: '" + path + "'");
    return real_->read_file(path);
  }
  void write_file(const std::string& path, std::string_view bytes) const override {
    ++writes;
    if (fail_write) throw qor::OSError("[Errno 28] No space left on device: '" + path + "'");
    real_->write_file(path, bytes);
  }
  void remove_file(const std::string& path) const override {
    if (fail_remove) throw qor::PermissionError("[Errno 1] Operation not permitted: '" + path + "'");
    real_->remove_file(path);
  }
  std::size_t remove_leftover_temporaries(const std::string& path) const override {
    return real_->remove_leftover_temporaries(path);
  }
  bool fail_read = false;
  bool fail_write = false;
  bool fail_remove = false;
  mutable std::atomic<int> reads{0};
  mutable std::atomic<int> writes{0};

 private:
  std::shared_ptr<const qor::TokenFileSystem> real_ = qor::default_token_file_system();
};

struct ManualClocks {
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall{std::chrono::sys_days(std::chrono::year_month_day(
      std::chrono::year(2024), std::chrono::March, std::chrono::day(5)))};
  void advance(std::chrono::seconds d) {
    steady += d;
    wall += d;
  }
};

qor::EnrolmentHostFacts fake_facts(std::optional<std::string> fqdn = std::string("mac-17.corp.example")) {
  qor::EnrolmentHostFacts facts;
  facts.fqdn = [fqdn] { return fqdn; };
  facts.operating_system = [] { return std::string("Darwin/23.4.0 (macOS 14.4 Sonoma; Build 23E214; x86_64)"); };
  facts.ipv4_addresses = [] { return std::vector<std::string>{"127.0.0.1", "192.168.1.20", "127.0.0.1"}; };
  facts.application_version = [] { return std::string("OWK-Obelon-Agent/4.23.0"); };
  return facts;
}

ObelonServerResponse reply(int status, std::optional<std::string> body) {
  return ObelonServerResponse("obelon.example", "/api/authorize", true, false, "POST", {}, std::string("{}"), status,
                              "R", {}, std::move(body));
}

// A manager over a token file in a temporary folder, with a scripted
// enrolment callable that records its calls.
struct TokenFixture {
  explicit TokenFixture(std::optional<std::vector<std::string>> groups = std::nullopt,
                   std::optional<std::string> fqdn = std::string("mac-17.corp.example")) {
    ObelonClientTokenManager::Seams seams;
    seams.file_system = files;
    seams.host_facts = fake_facts(fqdn);
    seams.steady_clock = [this] { return clocks.steady; };
    seams.wall_clock = [this] { return clocks.wall; };
    manager = std::make_unique<ObelonClientTokenManager>(
        path.string(), std::move(groups),
        [this](const std::string& host, const std::string& url, bool secure, bool debug, const std::string& body) {
          std::lock_guard lock(mutex);
          calls.push_back({host, url, secure, debug, body});
          if (before_reply) before_reply();
          if (server_token_missing) throw qor::ServerTokenIsNone();
          return next_reply;
        },
        "obelon.example:8443", "/api/authorize", true, false, seams);
  }
  struct Call {
    std::string host, url;
    bool secure, debug;
    std::string body;
  };
  std::size_t call_count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }

  qor::test::TempDir dir;
  fs::path path = dir / "tbf";
  std::shared_ptr<SeamFileSystem> files = std::make_shared<SeamFileSystem>();
  ManualClocks clocks;
  std::mutex mutex;
  std::vector<Call> calls;
  std::function<void()> before_reply;
  bool server_token_missing = false;
  ObelonServerResponse next_reply = reply(201, std::string("{\"apiKey\": \"") + kIssued + "\"}");
  std::unique_ptr<ObelonClientTokenManager> manager;
};

int file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return static_cast<int>(st.st_mode & 07777);
}

const std::string kMissingLine =
    "Load with Path(%s) for ObelonClientTokenManager resulted in Failure with Reason(File Exists Check Failed).";
const std::string kEmptyLine =
    "Load for ObelonClientTokenManager is Complete with LastStep(File Read) and Result(Failure::Empty File).";

std::string with_path(std::string line, const fs::path& p) { return line.replace(line.find("%s"), 2, p.string()); }

// ---- the token file --------------------------------------------------------------

TEST(TokenFile, ContentsToTokenAndFileAfterwards) {
  struct Case {
    const char* label;
    std::string content;
    std::optional<std::string> token;
    std::string file_after;
    int writes;
  };
  const Case cases[] = {
      {"plain token", "tok-1", std::string("tok-1"), "tok-1", 0},
      {"mixed CR LF run", "tok-1\r\n\r\n", std::string("tok-1"), "tok-1", 1},
      {"blank and tab stay", "tok 1\t\n", std::string("tok 1\t"), "tok 1\t", 1},
      {"inner and leading line ends stay", "\ntok\r\n1", std::string("\ntok\r\n1"), "\ntok\r\n1", 0},
      {"only line ends", "\r\n\r", std::string(""), "", 1},
      {"empty file", "", std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TokenFixture f;
    qor::test::write_file(f.path, c.content);
    qor::test::LogCapture capture;
    EXPECT_EQ(f.manager->_load_from_file(), c.token);
    EXPECT_EQ(qor::test::read_file(f.path), c.file_after);
    EXPECT_EQ(f.files->writes.load(), c.writes);
    EXPECT_EQ(capture.count(kEmptyLine), c.content.empty() ? 1u : 0u);
  }
}

TEST(TokenFile, MissingFileOrDirectoryGivesNoneAndCreatesNothing) {
  TokenFixture f;
  qor::test::LogCapture capture;
  EXPECT_EQ(f.manager->_load_from_file(), std::nullopt);
  EXPECT_FALSE(fs::exists(f.path));
  fs::create_directory(f.path);
  EXPECT_EQ(f.manager->_load_from_file(), std::nullopt);
  EXPECT_EQ(capture.count(with_path(kMissingLine, f.path)), 2u);
}

TEST(TokenFile, SavesOwnerOnlyThroughATemporaryFile) {
  TokenFixture f;
  EXPECT_TRUE(f.manager->_save_into_file("tok\x01\xff"));
  EXPECT_EQ(qor::test::read_file(f.path), "tok\x01\xff");  // no terminator
  EXPECT_EQ(file_mode(f.path), 0600);
  EXPECT_TRUE(f.manager->_save_into_file(""));
  EXPECT_EQ(qor::test::read_file(f.path), "");

  // Rewriting a world-readable file (the clean rewrite of a load) leaves it owner-only.
  qor::test::write_file(f.path, "tok\n");
  fs::permissions(f.path, fs::perms(0644));
  EXPECT_EQ(f.manager->_load_from_file(), "tok");
  EXPECT_EQ(file_mode(f.path), 0600);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path()), fs::directory_iterator()), 1);
}

TEST(TokenFile, ALinkAtThePathIsReplacedNotFollowed) {
  TokenFixture f;
  const fs::path elsewhere = f.dir / "elsewhere";
  qor::test::write_file(elsewhere, "keep me");
  fs::create_symlink(elsewhere, f.path);
  EXPECT_TRUE(f.manager->_save_into_file("tok"));
  EXPECT_FALSE(fs::is_symlink(f.path));
  EXPECT_EQ(qor::test::read_file(f.path), "tok");
  EXPECT_EQ(qor::test::read_file(elsewhere), "keep me");
}

// Each temporary file a crash left beside the token file holds a token:
// the manager made at start deletes them, and nothing else.
TEST(TokenFile, TheStartDeletesTheTemporaryFilesACrashLeft) {
  qor::test::TempDir dir;
  const fs::path path = dir / "tbf";
  qor::test::write_file(path, "tok");
  const std::vector<std::string> leftovers{"tbf.tmp-4242-123456789", "tbf.tmp-1-0"};
  const std::vector<std::string> others{"tbf.tmp", "tbf.tmp-4242-", "tbf.tmp-x-1", "tbf.tmp-1-2.bak", "other.tmp-1-2"};
  for (const auto& name : leftovers) qor::test::write_file(dir / name, "secret-token");
  for (const auto& name : others) qor::test::write_file(dir / name, "x");
  fs::create_directory(dir / "tbf.tmp-5-6");
  qor::test::LogCapture capture;
  ObelonClientTokenManager manager(path.string(), std::nullopt, nullptr, "h", "/api/authorize", true, false,
                                   {nullptr, fake_facts(), nullptr, nullptr});
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / "tbf.tmp-5-6"));
  EXPECT_EQ(qor::test::read_file(path), "tok");
  EXPECT_TRUE(capture.messages().empty());
  // A token file in a folder that is not there yet: nothing to delete.
  ObelonClientTokenManager elsewhere((dir / "absent" / "tbf").string(), std::nullopt, nullptr, "h", "/api/authorize",
                                     true, false, {nullptr, fake_facts(), nullptr, nullptr});
  EXPECT_TRUE(capture.messages().empty());
}

// A token path in folders that are not there yet: the save makes them
// (0700) and the token is kept; where a file stands in a folder's place,
// the save fails and logs.
TEST(TokenFile, SaveIntoAMissingDirectoryMakesItOwnerOnly) {
  qor::test::TempDir dir;
  const fs::path path = dir / "absent" / "nested" / "tbf";
  ObelonClientTokenManager manager(path.string(), std::nullopt, nullptr, "h", "/api/authorize", true, false,
                                   {nullptr, fake_facts(), nullptr, nullptr});
  qor::test::LogCapture capture;
  EXPECT_TRUE(manager._save_into_file("secret-token"));
  EXPECT_EQ(qor::test::read_file(path), "secret-token");
  EXPECT_EQ(file_mode(path), 0600);
  EXPECT_EQ(file_mode(dir / "absent"), 0700);
  EXPECT_EQ(file_mode(dir / "absent" / "nested"), 0700);
  EXPECT_EQ(manager._load_from_file(), "secret-token");
  EXPECT_TRUE(capture.messages().empty());

  qor::test::write_file(dir / "plain", "x");
  const fs::path under_file = dir / "plain" / "tbf";
  ObelonClientTokenManager blocked(under_file.string(), std::nullopt, nullptr, "h", "/api/authorize", true, false,
                                   {nullptr, fake_facts(), nullptr, nullptr});
  EXPECT_FALSE(blocked._save_into_file("secret-token"));
  EXPECT_EQ(qor::test::read_file(dir / "plain"), "x");
  EXPECT_EQ(capture.count("Save with Path(" + under_file.string() +
                          ") for ObelonClientTokenManager resulted in an UnexpectedException([Errno 20] Not a "
                          "directory: '" + under_file.string() + "')."),
            1u);
  EXPECT_EQ(capture.count_containing("secret-token"), 0u);
}

TEST(TokenFile, FailuresThroughTheSeam) {
  TokenFixture f;
  qor::test::write_file(f.path, "tok\r\n");
  qor::test::LogCapture capture;

  // A rewrite that fails still gives the cleaned token, every time.
  f.files->fail_write = true;
  EXPECT_EQ(f.manager->_load_from_file(), "tok");
  EXPECT_EQ(f.manager->_load_from_file(), "tok");
  EXPECT_EQ(capture.count_containing("Save with Path(" + f.path.string() +
                                     ") for ObelonClientTokenManager resulted in an UnexpectedException([Errno 28]"),
            2u);
  EXPECT_EQ(qor::test::read_file(f.path), "tok\r\n");

  // An unreadable file gives none and the read-failure line; it stays as it was.
  f.files->fail_read = true;
  EXPECT_EQ(f.manager->_load_from_file(), std::nullopt);
  EXPECT_EQ(capture.count("Load with Path(" + f.path.string() +
                          ") for ObelonClientTokenManager resulted in an UnexpectedException([Errno 13] Permission "
                          "denied: '" + f.path.string() + "') with Step(File Read)."),
            1u);
  EXPECT_TRUE(fs::exists(f.path));
  EXPECT_EQ(capture.count_containing("tok\r"), 0u);
}

TEST(TokenFile, NukeClearsTheCacheAndTheFile) {
  TokenFixture f;
  qor::test::write_file(f.path, "tok");
  EXPECT_EQ(f.manager->get(), "tok");
  {
    qor::test::LogCapture capture;
    f.manager->nuke();
    EXPECT_TRUE(capture.messages().empty());
  }
  EXPECT_EQ(f.manager->_get_cached_client_token(), std::nullopt);
  EXPECT_FALSE(fs::exists(f.path));
  f.manager->nuke();  // no file: returns normally

  // A failed deletion raises after the cache was cleared.
  qor::test::write_file(f.path, "tok2");
  EXPECT_EQ(f.manager->get(), "tok2");
  f.files->fail_remove = true;
  EXPECT_THROW(f.manager->nuke(), qor::PermissionError);
  EXPECT_EQ(f.manager->_get_cached_client_token(), std::nullopt);
}

// ---- the enrolment gate ------------------------------------------------------------

// Wall times in the gate's lines are local; pin the zone for the scope.
struct ScopedUtcZone {
  ScopedUtcZone() { ::tzset(); }
  ~ScopedUtcZone() { ::tzset(); }
  qor::test::ScopedEnv tz{"TZ", std::string("UTC")};
};

TEST(EnrolmentGate, OncePerHourOnTheSteadyClock) {
  ScopedUtcZone utc;
  ::tzset();
  TokenFixture f;
  qor::test::LogCapture capture;
  EXPECT_TRUE(f.manager->_okay_to_load_from_http());
  EXPECT_EQ(capture.count("Next Token Request is not set, token will be requested."), 1u);

  f.clocks.advance(std::chrono::minutes(59));
  EXPECT_FALSE(f.manager->_okay_to_load_from_http());
  f.clocks.advance(std::chrono::minutes(1));  // exactly at the next-attempt time: not yet
  EXPECT_FALSE(f.manager->_okay_to_load_from_http());
  EXPECT_EQ(capture.count("Next Token Request(2024-03-05 01:00:00) is in the future, token will not be requested "
                          "Now(2024-03-05 01:00:00)."),
            1u);
  f.clocks.steady += std::chrono::microseconds(1);
  f.clocks.wall += std::chrono::microseconds(1);
  EXPECT_TRUE(f.manager->_okay_to_load_from_http());
  EXPECT_EQ(capture.count("Next Token Request(2024-03-05 01:00:00) is in the past, token will be requested "
                          "now(2024-03-05 01:00:00.000001)."),
            1u);
  // The next hour counts from this permitted attempt.
  f.clocks.advance(std::chrono::minutes(60));
  EXPECT_FALSE(f.manager->_okay_to_load_from_http());
}

TEST(EnrolmentGate, AWallClockSteppedBackDoesNotHoldEnrolmentOff) {
  ScopedUtcZone utc;
  ::tzset();
  TokenFixture f;
  EXPECT_TRUE(f.manager->_okay_to_load_from_http());
  f.clocks.wall -= std::chrono::hours(48);  // the wall clock is set back two days
  f.clocks.steady += std::chrono::minutes(61);
  qor::test::LogCapture capture;
  EXPECT_TRUE(f.manager->_okay_to_load_from_http());
  EXPECT_EQ(capture.count("Next Token Request(2024-03-05 01:00:00) is in the past, token will be requested "
                          "now(2024-03-03 00:00:00)."),
            1u);
}

// ---- the request body ----------------------------------------------------------------

TEST(EnrolmentBody, BytesFromTheHostFacts) {
  struct Case {
    const char* label;
    std::optional<std::vector<std::string>> groups;
    std::optional<std::string> fqdn;
    std::string expected;
  };
  const std::string head =
      "{\"fqdn\": \"mac-17.corp.example\", \"operatingSystem\": \"Darwin/23.4.0 (macOS 14.4 Sonoma; Build 23E214; "
      "x86_64)\", \"ipAddresses\": [\"127.0.0.1\", \"192.168.1.20\", \"127.0.0.1\"], \"applicationVersion\": "
      "\"OWK-Obelon-Agent/4.23.0\"";
  const Case cases[] = {
      {"no groups", std::nullopt, std::string("mac-17.corp.example"), head + "}"},
      {"empty groups", std::vector<std::string>{}, std::string("mac-17.corp.example"), head + "}"},
      {"groups last, escaped", std::vector<std::string>{"Finance", "B\xc3\xbcro"}, std::string("mac-17.corp.example"),
       head + ", \"assetGroups\": [\"Finance\", \"B\\u00fcro\"]}"},
      {"no fqdn", std::nullopt, std::nullopt,
       "{\"fqdn\": null" + head.substr(std::string("{\"fqdn\": \"mac-17.corp.example\"").size()) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TokenFixture f(c.groups, c.fqdn);
    EXPECT_EQ(f.manager->_get_http_request_body(), c.expected);
  }
}

// ---- the enrolment exchange ------------------------------------------------------------

TEST(EnrolmentReply, RepliesToTokensAndReasons) {
  struct Case {
    const char* label;
    int status;
    std::optional<std::string> body;
    std::optional<std::string> token;
    const char* reason;  // nullptr: no line
  };
  const Case cases[] = {
      {"issued", 201, std::string("{\"apiKey\": \"tok-9\"}"), std::string("tok-9"), nullptr},
      {"non-ASCII token", 201, std::string("{\"apiKey\": \"t\\u00f6k\"}"), std::string("t\xc3\xb6k"), nullptr},
      {"200 is no enrolment", 200, std::string("{\"apiKey\": \"tok-9\"}"), std::nullopt, nullptr},
      {"network failure", 0, std::nullopt, std::nullopt, nullptr},
      {"no body", 201, std::nullopt, std::nullopt, "Response Body is None"},
      {"empty body", 201, std::string(""), std::nullopt, "Response Body is None"},
      {"not JSON", 201, std::string("apiKey=tok"), std::nullopt, "Response Body Failed to Parse as JSON"},
      {"not UTF-8", 201, std::string("{\"apiKey\": \"\xff\"}"), std::nullopt, "Response Body Failed to Parse as JSON"},
      {"array", 201, std::string("[\"tok\"]"), std::nullopt, "Response Body as JSON did not contain apiKey"},
      {"string", 201, std::string("\"tok\""), std::nullopt, "Response Body as JSON did not contain apiKey"},
      {"no member", 201, std::string("{\"token\": \"tok\"}"), std::nullopt, "Response Body as JSON did not contain apiKey"},
      {"empty key", 201, std::string("{\"apiKey\": \"\"}"), std::nullopt, "Response Body as JSON did not contain apiKey"},
      {"null key", 201, std::string("{\"apiKey\": null}"), std::nullopt, "Response Body as JSON did not contain apiKey"},
      {"number key", 201, std::string("{\"apiKey\": 5}"), std::nullopt, "Client Token Failed to Encode as UTF8"},
      {"list key", 201, std::string("{\"apiKey\": [\"tok\"]}"), std::nullopt, "Client Token Failed to Encode as UTF8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TokenFixture f;
    f.next_reply = reply(c.status, c.body);
    qor::test::LogCapture capture;
    EXPECT_EQ(f.manager->_load_from_http(), c.token);
    // Every failed enrolment ends in one WARNING line with its reason and
    // the next try (the reply statuses: the reason the reply reader names).
    std::vector<std::string> lines;
    std::vector<std::string> warnings;
    for (const auto& record : capture.records()) (record.levelno == qor::WARNING ? warnings : lines).push_back(record.message);
    if (c.reason) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], std::string("Load for ObelonClientTokenManager resulted in Failure with Stage(Request from "
                                      "Server) and Reason(") + c.reason + ").");
    } else {
      EXPECT_TRUE(lines.empty());
    }
    if (c.token) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      const std::string why = c.reason ? c.reason
                              : c.status == 0 ? "No Reply"
                                              : "Status(" + std::to_string(c.status) + " R)";
      EXPECT_TRUE(warnings[0].starts_with("Enrolment at Server(") &&
                  warnings[0].find(") resulted in Failure with Reason(" + why + "); the Next Try is in 1 Hour, at ") !=
                      std::string::npos)
          << warnings[0];
    }
  }
}

TEST(EnrolmentReply, MissingServerTokenAndTheCallArguments) {
  TokenFixture f({{"Laptops"}});
  f.server_token_missing = true;
  qor::test::LogCapture capture;
  EXPECT_EQ(f.manager->_load_from_http(), std::nullopt);
  EXPECT_EQ(capture.count("Load for ObelonClientTokenManager resulted in Failure with Stage(Request from Server) and "
                          "Reason(Server Token is None)."),
            1u);
  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_EQ(f.calls[0].host, "obelon.example:8443");
  EXPECT_EQ(f.calls[0].url, "/api/authorize");
  EXPECT_TRUE(f.calls[0].secure);
  EXPECT_FALSE(f.calls[0].debug);
  EXPECT_EQ(f.calls[0].body, f.manager->_get_http_request_body());
}

// ---- the load ----------------------------------------------------------------------------

TEST(TokenLoad, FreshManagerEnrolsSavesReadsBackAndCaches) {
  TokenFixture f;
  qor::test::LogCapture capture;
  EXPECT_EQ(f.manager->get(), kIssued);
  EXPECT_EQ(f.call_count(), 1u);
  EXPECT_EQ(qor::test::read_file(f.path), kIssued);
  EXPECT_EQ(file_mode(f.path), 0600);
  // Cached: no file read, no gate, no enrolment.
  const int reads = f.files->reads.load();
  EXPECT_EQ(f.manager->get(), kIssued);
  EXPECT_EQ(f.files->reads.load(), reads);
  EXPECT_EQ(f.call_count(), 1u);
  // No line ever carries the token.
  EXPECT_EQ(capture.count_containing(kIssued), 0u);
}

TEST(TokenLoad, FileTokenIsCachedWithoutMovingTheGate) {
  TokenFixture f;
  qor::test::write_file(f.path, "from-file\n");
  EXPECT_EQ(f.manager->get(), "from-file");
  EXPECT_EQ(f.call_count(), 0u);
  // The gate was never asked, so after a reset the next call enrols at once.
  f.manager->nuke();
  EXPECT_EQ(f.manager->get(), kIssued);
  EXPECT_EQ(f.call_count(), 1u);
}

TEST(TokenLoad, AfterNukeEnrolmentWaitsForTheHour) {
  TokenFixture f;
  EXPECT_EQ(f.manager->get(), kIssued);
  f.manager->nuke();
  f.clocks.advance(std::chrono::minutes(30));
  EXPECT_EQ(f.manager->get(), std::nullopt);
  EXPECT_EQ(f.manager->get(), std::nullopt);
  EXPECT_EQ(f.call_count(), 1u);
  EXPECT_FALSE(fs::exists(f.path));  // a refused call writes nothing
  f.clocks.advance(std::chrono::minutes(31));
  EXPECT_EQ(f.manager->get(), kIssued);
  EXPECT_EQ(f.call_count(), 2u);
}

TEST(TokenLoad, AnUnwritableFileMeansTheIssuedTokenIsNotUsed) {
  TokenFixture f;
  f.files->fail_write = true;
  EXPECT_EQ(f.manager->get(), std::nullopt);
  EXPECT_EQ(f.manager->_get_cached_client_token(), std::nullopt);
  EXPECT_EQ(f.call_count(), 1u);
}

TEST(TokenLoad, FailedEnrolmentCachesNothing) {
  TokenFixture f;
  f.next_reply = reply(500, std::nullopt);
  EXPECT_EQ(f.manager->get(), std::nullopt);
  EXPECT_EQ(f.manager->_get_cached_client_token(), std::nullopt);
  EXPECT_FALSE(fs::exists(f.path));
}

TEST(TokenLoad, ConcurrentCallersShareOneLoadAndOneEnrolment) {
  TokenFixture f;
  qor::test::Gate release;
  std::atomic<bool> entered{false};
  f.before_reply = [&] {
    entered = true;
    release.wait();
  };
  std::vector<std::optional<std::string>> results(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = f.manager->get(); });
  }
  ASSERT_TRUE(qor::test::wait_until([&] { return entered.load(); }));
  release.open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.call_count(), 1u);
  for (const auto& r : results) EXPECT_EQ(r, kIssued);
}

// ---- wiring into the server interface ------------------------------------------------------

class NoNetwork : public qor::HttpsConnectionFactory {
 public:
  std::unique_ptr<qor::HttpsConnection> make_connection(const std::string&) const override {
    throw std::runtime_error("no network in this test");
  }
};

TEST(TokenManagerWiring, TakesTheAuthorizationEndpointWithItsPort) {
  qor::test::TempDir dir;
  qor::ObelonAgentSettings settings;
  settings.set("qor.Application.Http.UserAgentString", "OWK-Obelon-Agent/4.23.0 Test");
  settings.set("qor.Application.Authorization.Token.Path", (dir / "tbf").string());
  settings.set("qor.Application.Debug.Authorization.Enabled", true);
  std::shared_ptr<ObelonClientTokenManager> made;
  qor::ObelonServerInterface::Seams seams;
  seams.connection_factory = std::make_shared<NoNetwork>();
  seams.client_token_manager_maker = [&made](qor::ObelonServerInterface& si, const auto& groups) {
    auto source = ObelonClientTokenManager::make_for(si, groups);
    made = std::dynamic_pointer_cast<ObelonClientTokenManager>(source);
    return source;
  };
  auto server = std::make_shared<qor::ObelonServerInterface>(
      settings, qor::ServerEnrolment("127.0.0.1:8443", "server-secret", std::vector<std::string>{"G"}), nullptr,
      seams);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->file_path(), (dir / "tbf").string());
  EXPECT_EQ(made->http_host(), "127.0.0.1:8443");  // the port is kept
  EXPECT_EQ(made->http_url(), "/api/authorize");
  EXPECT_TRUE(made->http_ssl());
  EXPECT_TRUE(made->http_debug());
}

}  // namespace
