// Cue delivery of the server interface: post reactions, backlog, spool,
// transaction with its drain, settings sync and containment check-in, over
// a real disk queue in a temporary folder and scripted replies of the verbs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/qor_filetools.hpp"
#include "common/qor_json.hpp"
#include "cues/qor_CueSendingInstrumentSupport.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "storage/qor_FifoDiskQueue.hpp"
#include "support/qor_crash_points.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"
#include "delivery_fixture.hpp"

namespace {

using namespace qor::test::delivery;
using qor::CuePostOutcome;
using qor::ObelonCuePostResult;

TEST(DeliveryBacklog, RepairsMadeWhileOpeningAreLoggedAsWarnings) {
  DeliveryFixture f;
  const fs::path dir = f.dir.path() / "Cues";
  {
    qor::FifoDiskQueue queue(dir.string());
    queue.push("whole");
    queue.close();
  }
  // A torn second record, as a stop in the middle of a push leaves it.
  qor::test::write_file(dir / "q00000", qor::test::read_file(dir / "q00000") + std::string("\x00\x00\x00\x09" "ab", 6));
  qor::test::LogCapture log;
  const auto queue = f.server->_init_byte_cue_deep_queue();
  ASSERT_EQ(queue->repairs().size(), 1u);
  EXPECT_EQ(log.count_containing("Repaired the Backlog with Torn Record Cut from Chunk(q00000)."), 1u)
      << ::testing::PrintToString(log.messages());
  EXPECT_EQ(queue->size(), 1);
}

// A backlog chunk that cannot be read (a folder stands at its name): the
// drain posts each record before it once, sets the chunk aside with one
// warning, and posts the records after it.
TEST(DeliveryBacklog, AChunkThatCannotBeReadIsSetAsideAndTheRecordsAfterItArePostedOnce) {
  DeliveryFixture f;
  f.settings.set("qor.Application.Cues.Queue.ChunkSize", 2);
  const fs::path dir = f.dir.path() / "Cues";
  const std::vector<std::string> records = f.rejected_into_backlog(6);
  fs::remove(dir / "q00001");
  fs::create_directory(dir / "q00001");
  qor::test::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    try {
      f.server->try_transact_with_server(f.cue("qor.New"));
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
  std::vector<std::string> posted;
  for (const auto& sent : f.server->sent) {
    if (sent.body.find("qor.Old") != std::string::npos) posted.push_back(sent.body);
  }
  EXPECT_EQ(posted, (std::vector<std::string>{records[0], records[1], records[4], records[5]}));
  EXPECT_EQ(log.count_containing("Repaired the Backlog with Unreadable Chunk(q00001) Set Aside with Error(Is a "
                                 "directory)."),
            1u)
      << ::testing::PrintToString(log.messages());
  EXPECT_EQ(f.backlog(), std::vector<std::string>{});
}

// ---- post -------------------------------------------------------------------------

TEST(DeliveryPost, StatusesToOutcomesAndLogLines) {
  struct Case {
    int status;
    std::optional<std::string> body;
    CuePostOutcome outcome;
    std::string line_end;
  };
  const std::vector<Case> cases{
      {200, "{}", ObelonCuePostResult::Accepted, "Success with Status(Okay:Cue Consumed)."},
      {202, std::nullopt, ObelonCuePostResult::Accepted, "Success with Status(Accepted:Cue Consumed)."},
      {401, std::nullopt, ObelonCuePostResult::Rejected, "Failure with Status(Unauthorized:Token Non-Existent)."},
      {403, std::nullopt, CuePostOutcome::forbidden(), "Failure with Status(Forbidden:Token Deactivated)."},
      {413, std::nullopt, ObelonCuePostResult::Dismissed, "Failure with Status(Payload Too Large:Cue Dismissed)."},
      {500, std::nullopt, ObelonCuePostResult::Rejected, "Failure with Status(InternalServerError:Cue Rejected)."},
      {0, std::nullopt, ObelonCuePostResult::Rejected, "Failure with Status(UnmappedServerResponse[0,]:Cue Rejected)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    DeliveryFixture f;
    qor::test::LogCapture log;
    f.script({{c.status, c.body}});
    const auto cue = f.cue();
    EXPECT_EQ(f.server->post_cue_to_server(*cue), c.outcome);
    ASSERT_EQ(f.server->sent.size(), 1u);
    EXPECT_EQ(f.server->sent[0].host, "obelon.test:8443");
    EXPECT_EQ(f.server->sent[0].url, "/api/collection/v2/data");
    EXPECT_EQ(f.server->sent[0].body, cue->as_binary());
    EXPECT_EQ(log.count("Emit with CueId(" + cue->id + ") and Facility(qor.Test) for ObelonServerInterface resulted in " +
                        c.line_end),
              1u)
        << ::testing::PrintToString(log.messages());
  }
}

TEST(DeliveryPost, BacklogRecordIsSentByteForByteAndBadRecordsRaise) {
  DeliveryFixture f;
  qor::test::LogCapture log;
  const std::string record = R"([{"id": "abc", "timestamp": "t", "data": {}, "version": 2}])";
  EXPECT_EQ(f.server->post_cue_to_server(record, true), ObelonCuePostResult::Accepted);
  ASSERT_EQ(f.server->sent.size(), 1u);
  EXPECT_EQ(f.server->sent[0].body, record);
  EXPECT_EQ(log.count_containing("CueId(abc) and Facility(<unknown>)"), 1u);
  EXPECT_THROW(f.server->post_cue_to_server(R"({"id": "x"})", true), qor::KeyError);
  EXPECT_THROW(f.server->post_cue_to_server("[]", true), qor::IndexError);
  EXPECT_ANY_THROW(f.server->post_cue_to_server("not json", true));
  EXPECT_EQ(f.server->sent.size(), 1u);
}

TEST(DeliveryPost, SettingsCheckOnlyAfterAnAcceptedReplyWithABodyAndNotForChangeReports) {
  // A hash that never matches, so every check that runs sends one query.
  const std::string hashes = R"({"qor.Containment.Enabled": "0000"})";
  struct Case {
    const char* label;
    const char* form;  // "cue", "change" (a settings-change cue record) or "record" (its backlog bytes)
    DeliveryReply reply;
    std::size_t queries;
  };
  const std::vector<Case> cases{
      {"accepted cue", "cue", {200, hashes}, 1},
      {"accepted change report", "change", {200, hashes}, 0},
      {"change report from the backlog", "record", {200, hashes}, 1},
      {"accepted without a body", "cue", {202, std::string("")}, 0},
      {"201 is no acceptance", "cue", {201, hashes}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeliveryFixture f;
    f.script({c.reply, {200, std::string("true")}});
    const qor::SettingsChangeCueSchema change("qor.Containment.Enabled", 2, true);
    const std::string form = c.form;
    if (form == "cue") {
      f.server->post_cue_to_server(*f.cue());
    } else if (form == "change") {
      EXPECT_EQ(f.server->post_cue_to_server(change), ObelonCuePostResult::Accepted);
    } else {
      EXPECT_EQ(f.server->post_cue_to_server(change.as_binary(), true), ObelonCuePostResult::Accepted);
    }
    std::size_t queries = 0;
    for (const auto& sent : f.server->sent) queries += sent.method == "GET" ? 1 : 0;
    EXPECT_EQ(queries, c.queries);
  }
}

// ---- transaction ----------------------------------------------------------------------

// A cue that cannot be posted yet, for want of the heartbeat instrument or
// of a client token, waits in the backlog as a rejected one does, and the
// first drain after a post the server accepts sends it.
TEST(DeliveryTransaction, KeptWithoutHeartOrTokenAndPostedByTheNextDrain) {
  struct Case {
    const char* missing;
    std::string line_start;
    int defibs;  // the heartbeat is restarted only when there is one
  };
  const std::vector<Case> cases{{"heart", "Missing Heart. Cue(", 0},
                                {"token", "Authorization Token has not yet been obtained. Cue(", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    DeliveryFixture f;
    int fetches = 0;
    f.tokens->on_get = [&] { ++fetches; };
    const std::shared_ptr<DeliveryFakeHeart> heart = f.heart;
    if (std::string(c.missing) == "heart") {
      f.server->heart.store(std::weak_ptr<qor::ServerHeartbeatKind>());
    } else {
      f.tokens->token = "";
    }
    qor::test::LogCapture log;
    std::vector<std::shared_ptr<qor::CueSchema>> kept{f.cue("qor.First"), f.cue("qor.Honeyport.Second")};
    for (const auto& cue : kept) {
      EXPECT_FALSE(f.server->try_transact_with_server(cue));
      EXPECT_EQ(log.count(c.line_start + cue->summary() + ") will be kept."), 1u)
          << ::testing::PrintToString(log.messages());
    }
    EXPECT_TRUE(f.server->sent.empty());
    EXPECT_EQ(heart->defibs, 2 * c.defibs);
    EXPECT_EQ(fetches, 2 * c.defibs);
    EXPECT_EQ(strictly_saved(f.dir.path() / "Cues"),
              (std::vector<std::string>{kept[0]->as_binary(), kept[1]->as_binary()}));

    f.server->heart.store(heart);
    f.tokens->token = "client-token";
    const auto next = f.cue("qor.Next");
    EXPECT_TRUE(f.server->try_transact_with_server(next));
    ASSERT_EQ(f.server->sent.size(), 3u);
    EXPECT_EQ(f.server->sent[0].body, next->as_binary());
    EXPECT_EQ(f.server->sent[1].body, kept[0]->as_binary());
    EXPECT_EQ(f.server->sent[2].body, kept[1]->as_binary());
    EXPECT_FALSE(f.server->_byte_cue_deep_queue);
  }
}

TEST(DeliveryTransaction, VerdictsFileTheCue) {
  struct Case {
    int status;
    bool result;
    std::size_t backlog;  // records on disk afterwards
    std::size_t spool;
  };
  const std::vector<Case> cases{{200, true, 0, 0}, {403, true, 0, 0}, {500, false, 1, 0}, {0, false, 1, 0},
                                {413, false, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    DeliveryFixture f;
    f.script({{c.status, std::nullopt}});
    const auto cue = f.cue();
    EXPECT_EQ(f.server->try_transact_with_server(cue), c.result);
    EXPECT_EQ(f.server->sent.size(), 1u);
    if (f.server->_byte_cue_deep_queue) f.server->_byte_cue_deep_queue->close();
    f.server->_byte_cue_deep_queue.reset();
    const auto records = f.backlog();
    EXPECT_EQ(records.size(), c.backlog);
    EXPECT_EQ(f.spool().size(), c.spool);
    if (c.status == 500) {
      EXPECT_EQ(records[0], cue->as_binary());
    }
    if (c.status == 413) {
      const Json note = qor::json_loads(records[0])[0];
      EXPECT_EQ(note["facility"], "qor.ObelonServerInterface.CueDismissed");
      EXPECT_EQ(note["version"], 2);
      EXPECT_EQ(note["data"]["id"], cue->id);
      EXPECT_FALSE(note["data"].contains("data"));
      EXPECT_EQ(f.spool()[0].filename().string(), note["data"]["persisted_at"]);
      std::ifstream in(f.spool()[0]);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), cue->as_json());
    }
  }
}

TEST(DeliveryTransaction, DrainsOldestFirstThenClosesTheQueue) {
  DeliveryFixture f;
  f.script({{500}, {500}, {500}});
  std::vector<std::shared_ptr<qor::CueSchema>> cues{f.cue("a"), f.cue("b"), f.cue("c")};
  for (const auto& c : cues) EXPECT_FALSE(f.server->try_transact_with_server(c));
  f.server->sent.clear();
  f.script({{202}});
  EXPECT_TRUE(f.server->try_transact_with_server(f.cue("d")));
  ASSERT_EQ(f.server->sent.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.server->sent[i + 1].body, cues[i]->as_binary());
  EXPECT_FALSE(f.server->_byte_cue_deep_queue);
  EXPECT_FALSE(fs::exists(f.dir.path() / "Cues"));
}

// A stopping cue sender pushes from its own thread while the sender's
// thread drains the backlog: every record is posted or still held, once
// (run under ThreadSanitizer it also checks the backlog's lock).
TEST(DeliveryTransaction, PushesDuringADrainLoseNothing) {
  DeliveryFixture f;
  f.script({{500}});
  std::set<std::string> all;
  for (int i = 0; i < 30; ++i) {
    auto old = f.cue("qor.Old", Json{{"i", i}});
    all.insert(old->as_binary());
    EXPECT_FALSE(f.server->try_transact_with_server(old));
  }
  f.server->sent.clear();
  f.script({{200}});
  std::vector<std::shared_ptr<qor::CueSchema>> late;
  for (int i = 0; i < 30; ++i) late.push_back(f.cue("qor.Late", Json{{"i", i}}));
  const auto first = f.cue("qor.First");
  std::thread pusher([&] {
    for (const auto& c : late) f.server->_queue_cue(*c);
  });
  EXPECT_TRUE(f.server->try_transact_with_server(first));
  pusher.join();
  for (const auto& c : late) all.insert(c->as_binary());
  std::multiset<std::string> seen;
  for (std::size_t i = 1; i < f.server->sent.size(); ++i) seen.insert(f.server->sent[i].body);
  f.server->_byte_cue_deep_queue.reset();  // closed by the destructor; reopened below
  for (const std::string& record : f.backlog()) seen.insert(record);
  EXPECT_EQ(seen.size(), all.size());
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), all);
}

TEST(DeliveryTransaction, RejectedRecordStopsTheDrainAndGoesLast) {
  DeliveryFixture f;
  f.script({{500}});
  std::vector<std::shared_ptr<qor::CueSchema>> cues{f.cue("a"), f.cue("b"), f.cue("c")};
  for (const auto& c : cues) f.server->try_transact_with_server(c);
  f.script({{200}, {200}, {500}, {200}});
  EXPECT_TRUE(f.server->try_transact_with_server(f.cue("d")));
  ASSERT_TRUE(f.server->_byte_cue_deep_queue);
  f.server->_byte_cue_deep_queue->close();
  f.server->_byte_cue_deep_queue.reset();
  const auto records = f.backlog();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], cues[2]->as_binary());
  EXPECT_EQ(records[1], cues[1]->as_binary());
}

TEST(DeliveryTransaction, ForbiddenDropsCueAndDrainedRecords) {
  DeliveryFixture f;
  f.script({{500}});
  f.server->try_transact_with_server(f.cue("a"));
  f.server->try_transact_with_server(f.cue("b"));
  f.script({{403}});
  EXPECT_TRUE(f.server->try_transact_with_server(f.cue("c")));
  EXPECT_FALSE(f.server->_byte_cue_deep_queue);
  EXPECT_TRUE(f.backlog().empty());
}

TEST(DeliveryTransaction, DrainOfAServerThatDismissesEverythingEnds) {
  DeliveryFixture f;
  f.script({{500}});
  f.server->try_transact_with_server(f.cue("a"));
  f.server->try_transact_with_server(f.cue("b"));
  f.script({{200}, {413}});
  EXPECT_TRUE(f.server->try_transact_with_server(f.cue("c")));
  // Two records dismissed: their two notifications wait for the next drain.
  EXPECT_EQ(f.server->sent.size(), 5u);
  EXPECT_EQ(f.spool().size(), 2u);
  ASSERT_TRUE(f.server->_byte_cue_deep_queue);
  EXPECT_EQ(f.server->_byte_cue_deep_queue->size(), 2);
}

TEST(DeliveryTransaction, BacklogOfAnEarlierRunDrainsAtTheFirstAcceptedPost) {
  DeliveryFixture f;
  const auto old = f.cue("old");
  {
    qor::FifoDiskQueue queue((f.dir.path() / "Cues").string(), 130);
    queue.push(old->as_binary());
    queue.close();
  }
  EXPECT_TRUE(f.server->try_transact_with_server(f.cue("new")));
  ASSERT_EQ(f.server->sent.size(), 2u);
  EXPECT_EQ(f.server->sent[1].body, old->as_binary());
  EXPECT_FALSE(fs::exists(f.dir.path() / "Cues"));
}

TEST(DeliveryTransaction, ACorruptBacklogRecordFailsOneDrainAndIsGoneAfterIt) {
  DeliveryFixture f;
  const auto good = f.cue("good");
  f.server->_queue_cue(std::string("not a cue"), true);
  f.server->_queue_cue(*good);
  f.script({{200}});
  EXPECT_ANY_THROW(f.server->try_transact_with_server(f.cue("first")));
  // The next accepted post drains what follows the bad record.
  const auto second = f.cue("second");
  EXPECT_TRUE(f.server->try_transact_with_server(second));
  ASSERT_EQ(f.server->sent.size(), 3u);
  EXPECT_EQ(f.server->sent[1].body, second->as_binary());
  EXPECT_EQ(f.server->sent[2].body, good->as_binary());
  EXPECT_FALSE(f.server->_byte_cue_deep_queue);
}

// What a stop leaves on disk, read from a copy of the backlog's folder as a
// process that ended at that moment would leave it.
std::vector<std::string> saved_backlog(const fs::path& queue_dir, const fs::path& copy) {
  fs::remove_all(copy);
  fs::copy(queue_dir, copy, fs::copy_options::recursive);
  std::vector<std::string> out;
  {
    qor::FifoDiskQueue queue(copy.string());
    while (!queue.empty()) out.push_back(queue.pop());
  }
  fs::remove_all(copy);
  return out;
}

// A stop (from another thread, as a stopping cue sender makes it) while a
// drained record is in flight: the saved backlog still holds that record and
// everything after it, and the drain posts nothing more. Once the record's
// post is accepted it leaves the backlog.
TEST(DeliveryStop, AStopDuringADrainKeepsTheRecordInFlightAndEndsTheDrain) {
  DeliveryFixture f;
  const std::vector<std::string> records = f.rejected_into_backlog(5);
  const auto late = f.cue("qor.Late");
  std::vector<std::string> at_stop;
  f.server->on_request = [&](const std::string& body) {
    if (body != records[2]) return;
    std::thread([&] { f.server->stop_delivery({late->as_binary()}); }).join();
    at_stop = saved_backlog(f.dir.path() / "Cues", f.dir.path() / "copy");
  };
  EXPECT_TRUE(f.server->try_transact_with_server(f.cue("qor.First")));
  EXPECT_EQ(at_stop, (std::vector<std::string>{records[2], records[3], records[4], late->as_binary()}));
  ASSERT_EQ(f.server->sent.size(), 4u);  // the cue, then records 0 to 2
  EXPECT_EQ(f.server->sent.back().body, records[2]);
  EXPECT_EQ(saved_backlog(f.dir.path() / "Cues", f.dir.path() / "copy"),
            (std::vector<std::string>{records[3], records[4], late->as_binary()}));
  // A new begin of the sender lets the next transaction drain again.
  f.server->on_request = nullptr;
  f.server->resume_delivery();
  EXPECT_TRUE(f.server->try_transact_with_server(f.cue("qor.Next")));
  EXPECT_EQ(f.server->sent.size(), 8u);
  EXPECT_FALSE(f.server->_byte_cue_deep_queue);
}

// The cue of a transaction is in flight when the stop comes: the stop keeps
// it, older than the cues it flushes, and a rejection afterwards does not
// keep it twice.
TEST(DeliveryStop, TheCueOfATransactionInFlightIsKeptOnce) {
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    DeliveryFixture f;
    f.script({{status}});
    const auto cue = f.cue("qor.InFlight");
    const auto queued = f.cue("qor.Queued");
    std::vector<std::string> at_stop;
    f.server->on_request = [&](const std::string&) {
      std::thread([&] { f.server->stop_delivery({queued->as_binary()}); }).join();
      at_stop = saved_backlog(f.dir.path() / "Cues", f.dir.path() / "copy");
    };
    f.server->try_transact_with_server(cue);
    const std::vector<std::string> kept{cue->as_binary(), queued->as_binary()};
    EXPECT_EQ(at_stop, kept);
    EXPECT_EQ(saved_backlog(f.dir.path() / "Cues", f.dir.path() / "copy"), kept);
  }
}

// The settings query that an accepted post's reply calls for is an exchange
// of its own. A stop during it, or right after its answer, costs the query
// and never the accepted cue (a transaction's, or a drained record), which
// has left its hold or the backlog already: at the stop's moment it is not
// in the backlog, and it is not posted again.
TEST(DeliveryStop, AnAcceptedCueIsNotKeptByAStopDuringTheSettingsQueryItsReplyCalls) {
  struct Case {
    const char* label;
    bool drained;   // the accepted cue is a backlog record the drain posted
    bool answered;  // the query's answer came before the stop
  };
  const std::vector<Case> cases{
      {"a transaction's cue, the query cut", false, false},
      {"a transaction's cue, the query answered", false, true},
      {"a drained record, the query cut", true, false},
      {"a drained record, the query answered", true, true},
  };
  const std::string key = "qor.Application.Http.TimeoutSeconds";
  const std::string hashes = qor::json_dumps(Json{{key, "0000"}});
  const auto backlog_of = [](DeliveryFixture& f) {
    const fs::path dir = f.dir.path() / "Cues";
    return fs::exists(dir) ? saved_backlog(dir, f.dir.path() / "copy") : std::vector<std::string>{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeliveryFixture f;
    const std::vector<std::string> records = c.drained ? f.rejected_into_backlog(2) : std::vector<std::string>{};
    const auto cue = f.cue("qor.Accepted");
    const std::string accepted = c.drained ? records[0] : cue->as_binary();
    const Json before = f.settings.get(key);
    if (c.drained) {
      f.script({{200}, {200, hashes}, {200, "1.0"}});
    } else {
      f.script({{200, hashes}, {200, "1.0"}});
    }
    std::optional<std::vector<std::string>> at_stop;
    f.server->on_request = [&](const std::string&) {
      if (f.server->sent.back().url.rfind("/api/collection/settings", 0) != 0) return;
      f.server->answered_at_stop = c.answered;
      qor::request_stop();
      std::thread([&] { f.server->stop_delivery({}); }).join();
      at_stop = backlog_of(f);
    };
    f.server->try_transact_with_server(cue);
    qor::clear_stop_request();
    ASSERT_TRUE(at_stop) << "no settings query";
    const std::vector<std::string> left =
        c.drained ? std::vector<std::string>{records[1]} : std::vector<std::string>{};
    EXPECT_EQ(*at_stop, left);
    EXPECT_EQ(backlog_of(f), left);
    EXPECT_EQ(std::count_if(f.server->sent.begin(), f.server->sent.end(),
                            [&](const DeliverySent& sent) { return sent.body == accepted; }),
              1);
    EXPECT_EQ(f.settings.get(key), c.answered ? Json(1.0) : before);
  }
}

// A push into a full backlog while a drained record is in flight drops that
// record itself (the oldest): its accepted post then takes no other record.
TEST(DeliveryStop, APushIntoAFullBacklogDuringAPostTakesNoOtherRecord) {
  DeliveryFixture f;
  f.server->_deep_queue_maker = [&] {
    return std::make_unique<qor::FifoDiskQueue>((f.dir.path() / "Cues").string(), 130, 3);
  };
  const std::vector<std::string> records = f.rejected_into_backlog(3);
  const auto pushed = f.cue("qor.Pushed");
  f.server->on_request = [&](const std::string& body) {
    if (body == records[0]) std::thread([&] { f.server->_queue_cue(*pushed); }).join();
  };
  EXPECT_TRUE(f.server->try_transact_with_server(f.cue("qor.First")));
  // The drain posts the three records it found; the pushed cue waits.
  ASSERT_EQ(f.server->sent.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.server->sent[i + 1].body, records[i]);
  EXPECT_EQ(saved_backlog(f.dir.path() / "Cues", f.dir.path() / "copy"),
            std::vector<std::string>{pushed->as_binary()});
}

// The cue the sender's tick has taken, while the tick is still matching
// it or fetching the token (which may enrol), when the stop comes: the stop
// keeps it ahead of the queued cue, and the tick posts nothing afterwards.
// (Posted after the stop and refused, it went behind the newer cue.)
TEST(DeliveryStop, TheCueTheSendersTickHoldsIsKeptFirstAndNeverPosted) {
  struct BlockingPrefilter final : qor::CuePrefilterKind {
    std::function<void()> on_match;
    long long definition_version() const override { return 1; }
    std::optional<Json> find_match(const qor::CuePtr&) override {
      if (on_match) on_match();
      return std::nullopt;
    }
  };
  for (const char* moment : {"prefilter match", "token fetch"}) {
    SCOPED_TRACE(moment);
    DeliveryFixture f;
    f.script({{500}});
    auto prefilter = std::make_shared<BlockingPrefilter>();
    auto sender = std::make_shared<qor::CueSendingInstrumentSupport>();
    sender->set_interval_seconds(3600);
    sender->server_interface = f.server;
    sender->cue_prefilter = prefilter;
    f.server->_cue_sender.store(sender);
    qor::test::Gate entered, release;
    std::function<void()> block = [&] {
      entered.open();
      release.wait();
    };
    (std::string(moment) == "prefilter match" ? prefilter->on_match : f.tokens->on_get) = block;
    sender->begin();
    const auto taken = f.cue("qor.Taken");
    const auto queued = f.cue("qor.Queued");
    sender->queue_cue(taken);
    std::thread tick([&] { (*sender)(); });
    entered.wait();
    sender->queue_cue(queued);
    sender->cease_support();
    const std::vector<std::string> at_stop = saved_backlog(f.dir.path() / "Cues", f.dir.path() / "copy");
    release.open();
    tick.join();
    EXPECT_TRUE(f.server->sent.empty()) << "posted after the stop";
    const std::vector<std::string> kept{taken->as_binary(), queued->as_binary()};
    EXPECT_EQ(at_stop, kept);
    EXPECT_EQ(saved_backlog(f.dir.path() / "Cues", f.dir.path() / "copy"), kept);
    sender->cease(3.0);
  }
}

// After a stop a transaction posts nothing and fetches no token: its cue
// waits in the backlog. A new begin of the sender lets it post again.
TEST(DeliveryStop, ATransactionAfterTheStopKeepsItsCueAndPostsNothing) {
  DeliveryFixture f;
  int fetches = 0;
  f.tokens->on_get = [&] { ++fetches; };
  f.server->stop_delivery({});
  const auto late = f.cue("qor.Late");
  EXPECT_FALSE(f.server->try_transact_with_server(late));
  EXPECT_TRUE(f.server->sent.empty());
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(saved_backlog(f.dir.path() / "Cues", f.dir.path() / "copy"), std::vector<std::string>{late->as_binary()});
  f.server->resume_delivery();
  EXPECT_TRUE(f.server->try_transact_with_server(f.cue("qor.Next")));
  ASSERT_EQ(f.server->sent.size(), 2u);
  EXPECT_EQ(f.server->sent[1].body, late->as_binary());
}

// Backlog records are routed as queued cues are: one the prefilter claims
// goes to its destinations and leaves the backlog without a post; one whose
// destination fails leaves it too, and the error ends that drain.
TEST(DeliveryTransaction, TheDrainOffersEachRecordToThePrefilterFirst) {
  DeliveryFixture f;
  f.script({{500}});
  const std::vector<std::shared_ptr<qor::CueSchema>> records{f.cue("qor.Claimed"), f.cue("qor.Other"),
                                                             f.cue("qor.Claimed"), f.cue("qor.FailingDestination"),
                                                             f.cue("qor.After")};
  for (const auto& c : records) f.server->try_transact_with_server(c);
  f.server->sent.clear();
  f.script({{200}});
  EXPECT_ANY_THROW(f.server->try_transact_with_server(f.cue("qor.First")));
  ASSERT_EQ(f.server->sent.size(), 2u);
  EXPECT_EQ(f.server->sent[1].body, records[1]->as_binary());
  EXPECT_EQ(f.sender->claimed, (std::vector<std::string>{records[0]->id, records[2]->id}));
  ASSERT_TRUE(f.server->_byte_cue_deep_queue);
  EXPECT_EQ(f.server->_byte_cue_deep_queue->size(), 1);
  EXPECT_TRUE(f.server->try_transact_with_server(f.cue("qor.Second")));
  ASSERT_EQ(f.server->sent.size(), 4u);
  EXPECT_EQ(f.server->sent.back().body, records[4]->as_binary());
  EXPECT_FALSE(f.server->_byte_cue_deep_queue);
}

// A record the server dismisses leaves the backlog even when the spool
// cannot be written (here a file stands where its folder belongs): the
// failure is logged, the drain goes on, and the record is not posted again.
TEST(DeliveryTransaction, ADismissedRecordLeavesTheBacklogWhateverTheSpoolWriteDoes) {
  DeliveryFixture f;
  const std::vector<std::string> records = f.rejected_into_backlog(2);
  qor::test::write_file(f.dir.path() / "Cache", "in the way");
  f.script({{200}, {413}, {200}});
  qor::test::LogCapture log;
  EXPECT_TRUE(f.server->try_transact_with_server(f.cue("qor.First")));
  ASSERT_EQ(f.server->sent.size(), 3u);
  EXPECT_EQ(f.server->sent[1].body, records[0]);
  EXPECT_EQ(f.server->sent[2].body, records[1]);
  EXPECT_EQ(log.count_containing("DismissCue for ObelonServerInterface is Complete with UnexpectedException("), 1u)
      << ::testing::PrintToString(log.messages());
  EXPECT_FALSE(f.server->_byte_cue_deep_queue);
  EXPECT_TRUE(f.server->try_transact_with_server(f.cue("qor.Second")));
  EXPECT_EQ(f.server->sent.size(), 4u);
}

// A drain whose read drops a damaged chunk has changed the backlog: a stop
// during the next post saves the state that no longer names that chunk, so
// the folder it leaves opens without repair.
TEST(DeliveryStop, AChunkDroppedByTheDrainsReadIsSavedByTheStop) {
  DeliveryFixture f;
  const fs::path dir = f.dir.path() / "Cues";
  f.server->_deep_queue_maker = [&] { return std::make_unique<qor::FifoDiskQueue>(dir.string(), 2); };
  std::vector<std::string> records;
  {
    qor::FifoDiskQueue queue(dir.string(), 2);
    for (int i = 0; i < 4; ++i) {
      records.push_back(f.cue("qor.Old", Json{{"i", i}})->as_binary());
      queue.push(records.back());
    }
    queue.close();
  }
  // Chunk 0's first record claims almost 4 GiB.
  std::string chunk0 = qor::test::read_file(dir / "q00000");
  chunk0.replace(0, 4, std::string("\xff\xff\xff\xf0", 4));
  qor::test::write_file(dir / "q00000", chunk0);
  std::vector<std::string> at_stop;
  std::string strict_error;
  f.server->on_request = [&](const std::string& body) {
    if (body != records[2]) return;
    std::thread([&] { f.server->stop_delivery({}); }).join();
    try {
      at_stop = qor::test::read_queue_folder_strictly(dir);
    } catch (const std::exception& error) {
      strict_error = error.what();
    }
  };
  EXPECT_TRUE(f.server->try_transact_with_server(f.cue("qor.First")));
  EXPECT_EQ(strict_error, "");
  EXPECT_EQ(at_stop, (std::vector<std::string>{records[2], records[3]}));
}

// The push of one of the cues a stop keeps fails (its write, ENOSPC): that
// push fails as any other, with one line, and the stop keeps the cues after
// it and saves them. The cue it could not store stays in memory, which an
// error line counts.
TEST(DeliveryStop, AStopWhosePushFailsForOneCueKeepsTheOthersAndSaves) {
  DeliveryFixture f;
  const fs::path dir = f.dir.path() / "Cues";
  const std::string first(100, 'a'), second(100, 'b'), failing_one(150, 'c'), last(50, 'd');
  f.server->_queue_cue(first, true);
  qor::test::LogCapture log;
  {
    // The stop's calls: the write of the second cue, then that of the third.
    qor::test::FailingCalls failing(dir, qor::test::FailPlan{1, ENOSPC});
    EXPECT_NO_THROW(f.server->stop_delivery({second, failing_one, last}));
    const auto calls = failing.calls();
    ASSERT_GT(calls.size(), 1u);
    EXPECT_EQ(calls[1].path, (dir / "q00000").string());
    EXPECT_EQ(calls[1].error, ENOSPC);
  }
  EXPECT_EQ(log.count_containing("State(UnexpectedException::"), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_EQ(log.count("QueueCue for ObelonServerInterface is Complete."), 3u);
  EXPECT_EQ(strictly_saved(dir), (std::vector<std::string>{first, second, last}));
  EXPECT_EQ(f.server->unstored_records(), std::vector<std::string>{failing_one});
  EXPECT_EQ(error_lines(log), std::vector<std::string>{"StopDelivery for ObelonServerInterface could not store "
                                                       "Count(1) Cue(s) in the Backlog: they are held in memory only."});
}

// A backlog save that fails leaves the backlog unsaved, with one line and
// nothing raised: the stop that follows saves it, with the cue whose save
// failed.
TEST(DeliveryStop, ABacklogSaveThatFailedIsRetriedByTheStop) {
  DeliveryFixture f;
  const fs::path dir = f.dir.path() / "Cues";
  f.server->_queue_cue(std::string("first"), true);
  fs::create_directory(dir / "info.json.tmp");
  qor::test::LogCapture log;
  EXPECT_NO_THROW(f.server->_queue_cue(std::string("second"), true));
  EXPECT_EQ(log.count_containing("QueueCue for ObelonServerInterface is complete with State(DeepQueueChanged::True) "
                                 "and State(UnexpectedException::"),
            1u)
      << ::testing::PrintToString(log.messages());
  fs::remove(dir / "info.json.tmp");
  f.server->stop_delivery({});
  EXPECT_EQ(strictly_saved(dir), (std::vector<std::string>{"first", "second"}));
}

// The drain empties the backlog and closes it; the close saves, and then
// one of its files cannot go (a folder stands at a chunk's name). The
// backlog is closed all the same: once the folder is gone, a refused cue
// opens it again and is kept.
TEST(DeliveryTransaction, ADrainWhoseCloseCannotRemoveAFileLeavesTheBacklogUsable) {
  DeliveryFixture f;
  const fs::path dir = f.dir.path() / "Cues";
  f.rejected_into_backlog(2);
  fs::create_directory(dir / "q00099");
  try {
    f.server->try_transact_with_server(f.cue("a"));
  } catch (const std::exception&) {
    // the failed removal may end the transaction; what matters is what follows
  }
  ASSERT_EQ(f.server->sent.size(), 3u);
  fs::remove(dir / "q00099");
  f.script({{500}});
  const auto later = f.cue("later");
  EXPECT_FALSE(f.server->try_transact_with_server(later));
  EXPECT_EQ(strictly_saved(dir), (std::vector<std::string>{later->as_binary()}));
}

// The earlier run left an empty backlog with an entry its close cannot
// remove (a folder at a chunk's name). The drain's first look opens it,
// finds it empty and closes it; the close saves and then fails while the
// files go. The closed queue is dropped all the same: once the folder is
// gone, refused cues open the backlog again and are kept.
TEST(DeliveryTransaction, AFailedCloseOfAnEarlierRunsEmptyBacklogLeavesTheBacklogUsable) {
  DeliveryFixture f;
  const fs::path dir = f.dir.path() / "Cues";
  {
    qor::FifoDiskQueue queue(dir.string(), 1);
    queue.push("delivered");
    queue.pop();
    queue.save();
  }
  fs::create_directory(dir / "q00099");
  try {
    f.server->try_transact_with_server(f.cue("qor.First"));
  } catch (const std::exception&) {
    // the failed removal may end the transaction; what matters is what follows
  }
  ASSERT_EQ(f.server->sent.size(), 1u);
  fs::remove(dir / "q00099");
  f.script({{500}});
  std::vector<std::string> refused;
  for (int i = 0; i < 3; ++i) {
    const auto cue = f.cue("qor.Refused", Json{{"i", i}});
    refused.push_back(cue->as_binary());
    EXPECT_FALSE(f.server->try_transact_with_server(cue));
  }
  EXPECT_EQ(strictly_saved(dir), refused);
  EXPECT_TRUE(f.server->unstored_records().empty());
}

TEST(DeliveryTransaction, SuspiciousExecutableShortensTheHeartbeat) {
  DeliveryFixture f;
  f.server->try_transact_with_server(f.cue("qor.Watcher.Directory.Executable.Suspicious"));
  f.server->try_transact_with_server(f.cue("qor.Watcher.Directory.Executable.suspicious"));
  EXPECT_EQ(f.heart->temp, std::vector<double>{6.0});
  EXPECT_EQ(f.heart->defibs, 2);
}

// ---- cues the backlog cannot store ---------------------------------------------------------

// A refused cue that the backlog cannot store (its folder cannot be made,
// or the next chunk's name is taken by a folder) is held in memory, behind
// the cues held before it. Once the backlog takes records again the next
// push stores them first, in order; while it cannot, the next drain posts
// them after the backlog's own records.
TEST(DeliveryBacklog, ACueTheBacklogCannotStoreIsHeldInMemoryAndLeavesInOrder) {
  struct Case {
    const char* label;
    bool chunk_blocked;  // the disk is full once a record is stored; else the backlog's folder is blocked
    bool recovers;       // the backlog takes records again before the next post
  };
  const std::vector<Case> cases{{"folder blocked, recovers", false, true},
                                {"folder blocked for good", false, false},
                                {"disk full at the next chunk, recovers", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeliveryFixture f;
    const fs::path dir = f.dir.path() / "Cues";
    // Two records a chunk: the push that completes chunk 0 opens chunk 1.
    f.server->_deep_queue_maker = [&] { return std::make_unique<qor::FifoDiskQueue>(dir.string(), 2); };
    f.script({{500}});
    std::vector<std::string> stored;
    const fs::path blocker = dir;
    // A disk that is full from the next file call on, until it recovers.
    std::optional<qor::test::FailingCalls> full_disk;
    if (c.chunk_blocked) {
      const auto first = f.cue("qor.Stored");
      EXPECT_FALSE(f.server->try_transact_with_server(first));
      stored.push_back(first->as_binary());
      full_disk.emplace(dir, qor::test::FailPlan{0, ENOSPC, false, false, true});
    } else {
      qor::test::write_file(blocker, "in the way");
    }
    qor::test::LogCapture log;
    std::vector<std::string> held;
    for (const char* facility : {"qor.HeldA", "qor.HeldB"}) {
      const auto cue = f.cue(facility);
      held.push_back(cue->as_binary());
      EXPECT_FALSE(f.server->try_transact_with_server(cue));
    }
    EXPECT_EQ(f.server->unstored_records(), held);
    EXPECT_EQ(log.count_containing("State(Held in Memory)"), 2u) << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(error_lines(log).empty());

    std::vector<std::string> want_posted;
    if (c.recovers) {
      if (full_disk) {
        full_disk->recover();
      } else {
        fs::remove(blocker);
      }
      const auto later = f.cue("qor.Later");
      EXPECT_FALSE(f.server->try_transact_with_server(later));
      EXPECT_TRUE(f.server->unstored_records().empty());
      std::vector<std::string> on_disk = stored;
      on_disk.insert(on_disk.end(), held.begin(), held.end());
      on_disk.push_back(later->as_binary());
      EXPECT_EQ(strictly_saved(dir), on_disk);
      want_posted = on_disk;
    } else {
      want_posted = held;
    }
    f.server->sent.clear();
    f.script({{200}});
    const auto next = f.cue("qor.Next");
    EXPECT_TRUE(f.server->try_transact_with_server(next));
    std::vector<std::string> posted;
    for (const auto& sent : f.server->sent) posted.push_back(sent.body);
    want_posted.insert(want_posted.begin(), next->as_binary());
    EXPECT_EQ(posted, want_posted);
    EXPECT_TRUE(f.server->unstored_records().empty());
    EXPECT_FALSE(f.server->_byte_cue_deep_queue);
  }
}

// The memory the cues held there take is bounded by the backlog's record
// limit: beyond it the oldest goes, and each drop is an error with the
// count so far.
TEST(DeliveryBacklog, CuesHeldInMemoryAreBoundedAndEachDropIsAnError) {
  DeliveryFixture f;
  f.settings.set("qor.Application.Cues.Queue.MaxCount", 3);
  qor::test::write_file(f.dir.path() / "Cues", "in the way");
  f.script({{500}});
  qor::test::LogCapture log;
  std::vector<std::string> cues;
  for (int i = 0; i < 5; ++i) {
    const auto cue = f.cue("qor.Refused", Json{{"i", i}});
    cues.push_back(cue->as_binary());
    EXPECT_FALSE(f.server->try_transact_with_server(cue));
  }
  EXPECT_EQ(f.server->unstored_records(), std::vector<std::string>(cues.begin() + 2, cues.end()));
  const std::string drop =
      "QueueCue for ObelonServerInterface dropped a Cue held in memory that the Backlog could not store, Count(";
  EXPECT_EQ(error_lines(log), (std::vector<std::string>{drop + "1) so far.", drop + "2) so far."}));
}

// The opening of the backlog is one of the calls a push makes: an opening
// that fails once (too many open files) fails that one push, whose cue is
// held in memory; nothing is raised, and the push after it, or the stop's
// next cue, opens the backlog and stores what it can.
TEST(DeliveryStop, AnOpeningThatFailsOnceIsOneFailedPush) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "queue");
    DeliveryFixture f;
    const fs::path dir = f.dir.path() / "Cues";
    int openings = 0;
    f.server->_deep_queue_maker = [&] {
      if (++openings == 1) qor::raise_os_error(EMFILE, (dir / "q00000").string());
      return std::make_unique<qor::FifoDiskQueue>(dir.string(), 130);
    };
    const std::vector<std::string> cues{"x0", "x1", "x2"};
    qor::test::LogCapture log;
    if (stop) {
      EXPECT_NO_THROW(f.server->stop_delivery(cues));
      EXPECT_EQ(strictly_saved(dir), (std::vector<std::string>{"x1", "x2"}));
      EXPECT_EQ(f.server->unstored_records(), std::vector<std::string>{"x0"});
      EXPECT_EQ(error_lines(log), std::vector<std::string>{"StopDelivery for ObelonServerInterface could not store "
                                                           "Count(1) Cue(s) in the Backlog: they are held in memory "
                                                           "only."});
    } else {
      for (const std::string& cue : cues) EXPECT_NO_THROW(f.server->_queue_cue(cue, true));
      EXPECT_EQ(strictly_saved(dir), cues);
      EXPECT_TRUE(f.server->unstored_records().empty());
    }
    EXPECT_EQ(log.count_containing("State(UnexpectedException::[Errno 24] Too many open files"), 1u)
        << ::testing::PrintToString(log.messages());
  }
}

// ---- backlog limits -----------------------------------------------------------------------

TEST(DeliveryBacklog, FullAndByteLimitOutcomes) {
  struct Case {
    std::int64_t maxcount;
    std::int64_t maxbytes;
    std::vector<std::string> lines;
    std::vector<std::string> backlog;  // what the call leaves there
  };
  const std::string p = "QueueCue for ObelonServerInterface is progressing with State(DeepQueueChanged::";
  const std::string record(80, 'x');
  const std::string no_room =
      "QueueCue for ObelonServerInterface dropped a Cue with no room left under the Backlog's byte limit, Count(1) "
      "so far.";
  const std::vector<Case> cases{
      {10, 1000, {p + "True) and State(Push::Initial)."}, {record, record + "y"}},
      {1, 1000, {p + "False) and State(Reason::Full).", p + "True) and State(Push::QueueFullPushAgain)."},
       {record + "y"}},
      // At the byte limit the older record stays and the new one is dropped.
      {10, 150, {p + "False) and State(Reason::MemoryError).", no_room}, {record}},
      // Full and without room: the oldest does not go for a record that
      // would not fit all the same.
      {1, 150, {p + "False) and State(Reason::Full).", no_room}, {record}},
      {10, 50,
       {"QueueCue for ObelonServerInterface is complete with State(DeepQueueChanged::False) and "
        "State(Reason::ValueError).",
        "QueueCue for ObelonServerInterface dropped a Cue larger than the Backlog may hold, Count(2) so far."},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxcount * 100000 + c.maxbytes);
    DeliveryFixture f;
    const std::string path = (f.dir.path() / "Cues").string();
    f.server->_deep_queue_maker = [&] { return std::make_unique<qor::FifoDiskQueue>(path, 1, c.maxcount, c.maxbytes); };
    f.server->_queue_cue(record, true);
    qor::test::LogCapture log;
    f.server->_queue_cue(record + "y", true);
    for (const std::string& line : c.lines) EXPECT_EQ(log.count(line), 1u) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(log.count("QueueCue for ObelonServerInterface is Complete."), 1u);
    EXPECT_EQ(log.count_containing("Push::QueueMemoryErrorPushAgain"), 0u);
    f.server->_byte_cue_deep_queue.reset();  // closed without saving: info.json is what the calls saved
    EXPECT_EQ(f.backlog(), c.backlog);
  }
}

// A drain's record rejected again goes behind the others only when the
// backlog has room for it: at the byte limit it stays the oldest, where it
// was, and no line counts it as dropped (before, making room for it dropped
// the whole chunk, the record after it too). The next drain posts both.
TEST(DeliveryBacklog, ARecordRejectedAgainAtTheByteLimitStaysTheOldest) {
  DeliveryFixture f;
  const fs::path dir = f.dir.path() / "Cues";
  const auto first = f.cue("qor.Old", Json{{"i", 0}}), second = f.cue("qor.Old", Json{{"i", 1}});
  const std::vector<std::string> records{first->as_binary(), second->as_binary()};
  const auto room = static_cast<std::int64_t>(records[0].size() + records[1].size() + 8);
  f.server->_deep_queue_maker = [&] { return std::make_unique<qor::FifoDiskQueue>(dir.string(), 130, 100, room); };
  f.script({{500}});
  for (const auto& cue : {first, second}) EXPECT_FALSE(f.server->try_transact_with_server(cue));
  ASSERT_EQ(strictly_saved(dir), records);
  qor::test::LogCapture log;
  // The new cue is accepted, the drain's first record refused again.
  f.script({{200}, {500}});
  EXPECT_TRUE(f.server->try_transact_with_server(f.cue("qor.New")));
  EXPECT_EQ(strictly_saved(dir), records);
  EXPECT_TRUE(error_lines(log).empty()) << ::testing::PrintToString(error_lines(log));
  f.server->sent.clear();
  f.script({{200}});
  EXPECT_TRUE(f.server->try_transact_with_server(f.cue("qor.Newer")));
  ASSERT_EQ(f.server->sent.size(), 3u);
  EXPECT_EQ(f.server->sent[1].body, records[0]);
  EXPECT_EQ(f.server->sent[2].body, records[1]);
  EXPECT_FALSE(fs::exists(dir / "info.json"));
}

// A full backlog whose oldest record is damaged (its length promises almost
// 4 GiB): the pop that makes room drops the damage, which empties the one
// shared chunk, and the refused cue is pushed into the room that left.
TEST(DeliveryBacklog, AFullBacklogWhoseOldestRecordIsDamagedStillTakesTheCue) {
  DeliveryFixture f;
  const fs::path dir = f.dir.path() / "Cues";
  f.server->_deep_queue_maker = [&] { return std::make_unique<qor::FifoDiskQueue>(dir.string(), 130, 3); };
  f.rejected_into_backlog(3);
  ASSERT_EQ(f.server->_byte_cue_deep_queue->size(), 3);
  std::string chunk0 = qor::test::read_file(dir / "q00000");
  chunk0.replace(0, 4, std::string("\xff\xff\xff\xf0", 4));
  qor::test::write_file(dir / "q00000", chunk0);
  f.script({{500}});
  const auto refused = f.cue("qor.Refused");
  EXPECT_FALSE(f.server->try_transact_with_server(refused));
  EXPECT_EQ(strictly_saved(dir), std::vector<std::string>{refused->as_binary()});
  EXPECT_TRUE(f.server->unstored_records().empty());
}

TEST(DeliveryBacklog, BookkeepingIsSavedOnlyWhenTheQueueChanged) {
  DeliveryFixture f;
  const fs::path info = f.dir.path() / "Cues" / "info.json";
  const std::string path = (f.dir.path() / "Cues").string();
  f.server->_deep_queue_maker = [&] { return std::make_unique<qor::FifoDiskQueue>(path, 130, 10, 100); };
  // A queue built in the call is saved even when nothing is stored.
  f.server->_queue_cue(std::string(200, 'x'), true);
  EXPECT_TRUE(fs::exists(info));
  // A held queue that refuses the record is not saved again.
  fs::remove(info);
  f.server->_queue_cue(std::string(200, 'x'), true);
  EXPECT_FALSE(fs::exists(info));
  f.server->_queue_cue(std::string(10, 'y'), true);
  EXPECT_TRUE(fs::exists(info));
}

// ---- spool --------------------------------------------------------------------------------

TEST(DeliverySpool, TrimsOldestFirstAndKeepsTheNewFile) {
  DeliveryFixture f;
  const fs::path cache = f.dir.path() / "Cache";
  fs::create_directories(cache);
  for (const char* name : {"dmc-f", "dmc-0"}) std::ofstream(cache / name) << std::string(100, 'o');
  fs::last_write_time(cache / "dmc-f", fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(cache / "dmc-0", fs::file_time_type::clock::now() - std::chrono::hours(1));
  std::ofstream(cache / "other") << std::string(500, 'o');
  const auto cue = f.cue();
  f.settings.set("qor.Application.Cues.Dismissed.MaxInBytes", static_cast<int>(cue->as_json().size()) + 100);
  f.server->_dismiss_cue(*cue);
  std::vector<std::string> names;
  for (const auto& p : f.spool()) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "other");
  EXPECT_TRUE(names[0].starts_with("dmc-") && names[0].size() == 40u);

  // A cap of zero empties the spool and still ends.
  f.settings.set("qor.Application.Cues.Dismissed.MaxInBytes", 0);
  f.server->_dismiss_cue(*cue);
  EXPECT_EQ(f.spool().size(), 1u);
}

// A spool file appears whole or not at all: a process ended before any of
// the spool's file calls leaves no "dmc-*" file with part of the cue.
TEST(DeliverySpool, ASpoolFileIsWholeAtEveryCallThatWritesIt) {
  DeliveryFixture f;
  const fs::path cache = f.dir.path() / "Cache";
  fs::create_directories(cache);
  const auto cue = f.cue("qor.Dismissed", Json{{"payload", std::string(3000, 'p')}});
  qor::test::TempDir copies_dir;
  std::vector<qor::test::CrashCopy> copies;
  {
    qor::test::CrashPoints points(cache, copies_dir.path());
    f.server->_dismiss_cue(*cue);
    copies = points.finish();
  }
  ASSERT_GE(copies.size(), 3u) << qor::test::describe(copies);
  std::size_t whole = 0;
  for (const qor::test::CrashCopy& copy : copies) {
    SCOPED_TRACE(copy.call + " " + copy.path);
    for (const auto& entry : fs::directory_iterator(copy.folder)) {
      if (!entry.path().filename().string().starts_with("dmc-")) continue;
      EXPECT_EQ(qor::test::read_file(entry.path()), cue->as_json());
      ++whole;
    }
  }
  EXPECT_GE(whole, 1u) << qor::test::describe(copies);
}

TEST(DeliverySpool, ReachingTheCapStartsRemoval) {
  struct Case {
    std::int64_t cap_over_total;  // the cap minus the spool size after the write
    bool old_removed;
  };
  for (const Case c : {Case{0, true}, Case{1, false}}) {
    SCOPED_TRACE(c.cap_over_total);
    DeliveryFixture f;
    const fs::path cache = f.dir.path() / "Cache";
    fs::create_directories(cache);
    std::ofstream(cache / "dmc-old") << std::string(100, 'o');
    fs::last_write_time(cache / "dmc-old", fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto cue = f.cue();
    const auto size = static_cast<std::int64_t>(cue->as_json().size());
    f.settings.set("qor.Application.Cues.Dismissed.MaxInBytes", 100 + size + c.cap_over_total);
    qor::test::LogCapture log;
    f.server->_dismiss_cue(*cue);
    fs::path written;
    for (const auto& p : f.spool()) {
      if (p.filename() != "dmc-old") written = p;
    }
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(log.count("DismissCue for ObelonServerInterface Complete with TargetFile(" + written.string() +
                        ") and FileSizeInBytes(" + std::to_string(size) + ")."),
              1u);
    EXPECT_EQ(fs::exists(cache / "dmc-old"), !c.old_removed);
    EXPECT_EQ(log.count("DismissedCueCleanup for ObelonServerInterface Progressing with RemovalTarget(" +
                        (cache / "dmc-old").string() + ") and TargetSizeInBytes(100)."),
              c.old_removed ? 1u : 0u);
  }
}

// ---- settings sync -----------------------------------------------------------------------

TEST(DeliverySettings, HashRepliesToQueriesStoresAndCues) {
  struct Case {
    std::string key;
    Json current;
    std::string reply;  // the settings query's body
    bool stored;
  };
  const std::vector<Case> cases{
      {"qor.Application.Http.TimeoutSeconds", 1, "1.0", true},
      {"qor.Application.Http.TimeoutSeconds", 1, "1", false},
      {"qor.Application.Debug.Cues.Enabled", 1, "true", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    DeliveryFixture f;
    f.settings.set_from_server(c.key, c.current);
    f.script({{200, c.reply}});
    f.server->_check_settings(qor::json_dumps(Json{{"qor.No.Such.Key", "X"}, {c.key, "0000"}}));
    ASSERT_EQ(f.server->sent.size(), 1u);
    EXPECT_EQ(f.server->sent[0].url, "/api/collection/settings?key=" + c.key);
    EXPECT_EQ(f.settings.get(c.key), c.stored ? qor::json_loads(c.reply) : c.current);
    ASSERT_EQ(f.sender->cues.size(), 1u);
    EXPECT_EQ(f.sender->cues[0]->facility, c.key);
    EXPECT_EQ(f.sender->cues[0]->class_name(), "SettingsChangeCueSchema");
  }
}

TEST(DeliverySettings, MatchingHashFetchesNothingAndObjectsSplitOneLevel) {
  DeliveryFixture f;
  const auto [hash, json] = f.settings.get_hash("qor.Containment.Enabled");
  f.server->_check_settings(qor::json_dumps(Json{{"qor.Containment.Enabled", hash}}));
  EXPECT_TRUE(f.server->sent.empty());
  f.script({{200, R"({"Enabled": true})"}});
  f.server->_check_settings(R"({"qor.Containment": "X"})");
  EXPECT_EQ(f.settings.get("qor.Containment.Enabled"), true);
  ASSERT_EQ(f.sender->cues.size(), 1u);
  EXPECT_EQ(f.sender->cues[0]->facility, "qor.Containment");
  EXPECT_TRUE(f.sender->cues[0]->data.is_object());
  // A hash reply that is not an object, or not JSON, ends quietly.
  EXPECT_NO_THROW(f.server->_check_settings("[1]"));
  EXPECT_NO_THROW(f.server->_check_settings("\xff"));
}

TEST(DeliverySettings, AFailedQueryIsLoggedAndTheWalkGoesOn) {
  const std::string first = "qor.Containment.IntervalSeconds";
  const std::string second = "qor.Containment.CheckinIntervalSeconds";
  const std::vector<DeliveryReply> failures{{404, std::nullopt}, {500, std::nullopt}, {0, std::nullopt},
                                            {200, std::string("")}};
  for (const DeliveryReply& failure : failures) {
    SCOPED_TRACE(failure.status);
    DeliveryFixture f;
    qor::test::LogCapture log;
    f.script({failure, {200, std::string("60")}});
    f.server->_check_settings(qor::json_dumps(Json{{first, "0000"}, {second, "0000"}}));
    EXPECT_EQ(log.count("UpdateSettings with Host(obelon.test:8443) and Url(/api/collection/settings?key=" + first +
                        ") and Secure(True) and ConnectionDebugEnabled(False) for ObelonServerInterface resulted in "
                        "Failure."),
              1u)
        << ::testing::PrintToString(log.messages());
    EXPECT_EQ(f.settings.get(first), 5);
    EXPECT_EQ(f.settings.get(second), 60);
    ASSERT_EQ(f.sender->cues.size(), 1u);
    EXPECT_EQ(f.sender->cues[0]->facility, second);
  }
}

TEST(DeliverySettings, OnlyTheExactHashTextMatches) {
  DeliveryFixture f;
  const std::string key = "qor.Containment.IntervalSeconds";
  const std::string hash = f.settings.get_hash(key).first;
  std::string lower = hash;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    Json server_hash;
    std::size_t queries;
  };
  for (const Case& c : {Case{hash, 0}, Case{lower, 1}, Case{5, 1}}) {
    SCOPED_TRACE(qor::json_dumps(c.server_hash));
    f.server->sent.clear();
    f.script({{200, std::string("5")}});
    f.server->_check_settings(qor::json_dumps(Json{{key, c.server_hash}}));
    EXPECT_EQ(f.server->sent.size(), c.queries);
  }
  // Each fetch is reported, even when the value fetched was already held.
  EXPECT_EQ(f.sender->cues.size(), 2u);
}

TEST(DeliverySettings, ServerPathsOutsideTheSiteDirectoriesAreRefused) {
  DeliveryFixture f;
  EXPECT_FALSE(f.server->_update_settings_value("qor.Application.CuePrefiltering.Destinations",
                                                Json::array({"stdout://", "file:///etc/cron.d/x"})));
  EXPECT_FALSE(f.server->_update_settings_value("qor.Application.CuePrefiltering.Destinations",
                                                Json::array({"file://~/x"})));
  EXPECT_TRUE(f.server->_update_settings_value("qor.Application.CuePrefiltering.Destinations",
                                               Json::array({"stdout://"})));
  EXPECT_FALSE(f.server->_update_settings_value("qor.Application.Cues.Queue", Json{{"Path", "/etc/evil"}}));
  EXPECT_FALSE(f.server->_update_settings_value("qor.Application.Cues", Json{{"Queue", {{"Path", "/etc/evil"}}}}));
}

// ---- containment check-in ------------------------------------------------------------------

TEST(DeliveryContainment, BodiesRepliesResultsAndCues) {
  struct Case {
    int status;
    std::optional<std::string> body;
    bool result;
    std::size_t cues;
    std::string line;
  };
  const std::vector<Case> cases{
      {200, "{}", true, 0, ""},
      {200, R"({"qor.Containment.Enabled": false})", true, 0, "qor.Containment.Enabled: False"},
      {200, R"({"qor.Containment.CheckinIntervalSeconds": 7, "qor.Containment.Enabled": "yes",
                "qor.Containment.IntervalSeconds": 1})",
       true, 2, "qor.Containment.Enabled: yes"},
      {201, "{}", false, 0, "Request for containment status failed with response 201"},
      {0, std::nullopt, false, 0, "Request for containment status failed with response 0"},
      {200, "", false, 0, "Call to CheckSettings for ObelonServerInterface skipped due to empty response."},
      {200, "nope", false, 0, ""},
      {200, "[1]", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.value_or("<none>"));
    DeliveryFixture f;
    qor::test::LogCapture log;
    f.script({{c.status, c.body}});
    EXPECT_EQ(f.server->post_containment_status_to_server(c.status != 0), c.result);
    EXPECT_EQ(f.server->sent[0].body, c.status != 0 ? R"({"OWKContained": true})" : R"({"OWKContained": false})");
    EXPECT_EQ(f.server->sent[0].url, "/api/containment");
    ASSERT_EQ(f.sender->cues.size(), c.cues);
    if (c.cues == 2) {
      EXPECT_EQ(f.sender->cues[0]->facility, "qor.Containment.Enabled");
      EXPECT_EQ(f.sender->cues[1]->facility, "qor.Containment.CheckinIntervalSeconds");
    }
    if (!c.line.empty()) {
      EXPECT_EQ(log.count(c.line), 1u) << ::testing::PrintToString(log.messages());
    }
    if (c.body == "nope" || c.body == "[1]") {
      EXPECT_EQ(log.count_containing("Error decoding containment response: "), 1u);
    }
  }
  DeliveryFixture f;
  f.tokens->token.reset();
  EXPECT_THROW(f.server->post_containment_status_to_server(true), qor::ClientTokenIsNone);
}

}  // namespace
