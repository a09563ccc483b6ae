#include "cues/qor_CueSendingInstrumentSupport.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "cues/prefilter_fakes.hpp"
#include "storage/qor_FifoDiskQueue.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

// Counts the saves of a disk queue's state: "info.json" renamed into place
// in the queue's directory, as the kernel reports it.
class StateSaves {
 public:
  explicit StateSaves(const fs::path& directory) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    fs::create_directories(directory);
    ::inotify_add_watch(fd_, directory.c_str(), IN_MOVED_TO);
  }
  ~StateSaves() { ::close(fd_); }
  StateSaves(const StateSaves&) = delete;
  StateSaves& operator=(const StateSaves&) = delete;
  int count() {
    alignas(inotify_event) char buffer[16384];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->len > 0 && std::string(event->name) == "info.json") ++saves_;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return saves_;
  }

 private:
  int fd_;
  int saves_ = 0;
};

CuePtr make_cue(const std::string& name) {
  return std::make_shared<CueSchema>("qor.Process.New", 1, Json::object({{"name", name}}));
}

// A prefilter whose version and claims the test sets.
class FakePrefilter final : public CuePrefilterKind {
 public:
  long long definition_version() const override { return version.load(); }
  std::optional<Json> find_match(const CuePtr& cue) override {
    std::lock_guard<std::mutex> lock(mutex);
    offered.push_back(cue->data.at("name").get<std::string>());
    if (cue->data.at("name") == claim) return Json::object({{"Id", "d"}});
    return std::nullopt;
  }
  std::atomic<long long> version{0};
  std::string claim = "claimed";
  std::mutex mutex;
  std::vector<std::string> offered;
};

class CueSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backlog is the server interface's own disk queue, in this folder.
    settings.set("qor.Application.Cues.Queue.Path", backlog_dir().string());
    // The periodic thread never ticks during a test: ticks are called here.
    sender->set_interval_seconds(3600);
    sender->server_interface = server;
    sender->set_delivery([this](ObelonServerInterface&, const CuePtr& cue) {
      std::lock_guard<std::mutex> lock(mutex_);
      delivered_.push_back(cue->data.at("name").get<std::string>());
      return true;
    });
  }
  void TearDown() override { sender->cease(3.0); }
  fs::path backlog_dir() const { return dir / "Cues"; }
  std::vector<std::string> delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }
  // The names of the cues in the disk backlog, oldest first, as a process
  // that ended now would leave it (read from a copy of its folder).
  std::vector<std::string> backlogged() {
    std::vector<std::string> names;
    if (!fs::exists(backlog_dir() / "info.json")) return names;
    const fs::path copy = dir / "backlog-copy";
    fs::remove_all(copy);
    fs::copy(backlog_dir(), copy, fs::copy_options::recursive);
    {
      FifoDiskQueue queue(copy.string());
      while (!queue.empty()) names.push_back(json_loads(queue.pop()).at(0).at("data").at("name").get<std::string>());
    }
    fs::remove_all(copy);
    return names;
  }

  test::TempDir dir;
  ObelonAgentSettings settings;
  std::shared_ptr<test::FakeServerInterface> server = std::make_shared<test::FakeServerInterface>(settings);
  std::shared_ptr<CueSendingInstrumentSupport> sender = std::make_shared<CueSendingInstrumentSupport>();
  std::shared_ptr<FakePrefilter> prefilter = std::make_shared<FakePrefilter>();
  LogCapture logs;
  std::mutex mutex_;
  std::vector<std::string> delivered_;
};

TEST_F(CueSenderTest, IdentityTexts) {
  EXPECT_EQ(sender->facility(), "qor.Application.CueSending");
  EXPECT_TRUE(sender->dependency_list().empty());
  EXPECT_EQ(sender->identification(), "CueSendingInstrumentSupport[Depth:None]");
  EXPECT_EQ(_format_qsize_of_queue_or_none(nullptr), "None");
  EXPECT_EQ(sender->format("s"), "CueSendingInstrumentSupport");
  EXPECT_EQ(sender->format(""), "CueSendingInstrumentSupport");
  EXPECT_EQ(sender->format("x"), std::nullopt);
  sender->begin();
  sender->queue_cue(make_cue("a"));
  sender->queue_cue(make_cue("b"));
  EXPECT_EQ(sender->format("v"), "CueSendingInstrumentSupport[Depth:2]");
  EXPECT_EQ(sender->py_repr(), "CueSendingInstrumentSupport[Depth:2]");
  EXPECT_EQ(logs.count("Begin for CueSendingInstrumentSupport[Depth:None] Progressing."), 1u);
  EXPECT_EQ(logs.count("Begin for CueSendingInstrumentSupport[Depth:0] is Complete."), 1u);
}

TEST_F(CueSenderTest, DropsCuesBeforeBegin) {
  sender->queue_cue(make_cue("a"));
  EXPECT_EQ(logs.count("Call for CueSendingInstrumentSupport[Depth:None] is Complete with State(Accepting: False)"),
            1u);
  EXPECT_FALSE(sender->queue());
}

TEST_F(CueSenderTest, HoldsBackTwentyTicksThenSends) {
  sender->cue_prefilter = prefilter;
  sender->begin();
  sender->queue_cue(make_cue("a"));
  for (int i = 0; i < 20; ++i) (*sender)();
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(sender->prefilter_delay_count(), 20);
  (*sender)();
  EXPECT_EQ(delivered(), (std::vector<std::string>{"a"}));
}

TEST_F(CueSenderTest, HoldBackBudgetIsSharedAcrossRestarts) {
  sender->cue_prefilter = prefilter;
  sender->begin();
  for (int i = 0; i < 15; ++i) (*sender)();
  sender->cease(3.0);
  sender->begin();
  sender->queue_cue(make_cue("a"));
  for (int i = 0; i < 5; ++i) (*sender)();
  EXPECT_TRUE(delivered().empty());
  (*sender)();
  EXPECT_EQ(delivered(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(sender->prefilter_delay_count(), 20);
}

TEST_F(CueSenderTest, NoHoldBackOnceDefinitionsLoadedOrWithoutPrefilter) {
  prefilter->version = 1;
  sender->cue_prefilter = prefilter;
  sender->begin();
  sender->queue_cue(make_cue("a"));
  (*sender)();
  EXPECT_EQ(sender->prefilter_delay_count(), 0);
  sender->cue_prefilter = nullptr;
  sender->queue_cue(make_cue("b"));
  (*sender)();
  EXPECT_EQ(delivered(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(CueSenderTest, ClaimedCuesAreNotSentAndNoServerDrops) {
  prefilter->version = 1;
  sender->cue_prefilter = prefilter;
  sender->begin();
  for (const char* name : {"claimed", "a", "b"}) sender->queue_cue(make_cue(name));
  (*sender)();
  (*sender)();
  EXPECT_EQ(delivered(), (std::vector<std::string>{"a"}));
  sender->server_interface = nullptr;
  (*sender)();
  EXPECT_EQ(delivered(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(prefilter->offered, (std::vector<std::string>{"claimed", "a", "b"}));
  EXPECT_EQ(sender->queue()->qsize(), 0u);
  EXPECT_EQ(sender->queue_size(), 0.0);
}

// A tick that finds the queue empty does not sleep: it listens instead, and
// a cue queued right after it leaves at once, on the periodic thread (whose
// own interval here is an hour), as from a tick that waited for it.
TEST_F(CueSenderTest, AnEmptyTickListensForACueWithoutSleeping) {
  sender->begin();
  (*sender)();
  EXPECT_TRUE(delivered().empty());
  sender->queue_cue(make_cue("a"));
  EXPECT_TRUE(test::wait_until([&] { return !delivered().empty(); }));
  EXPECT_EQ(delivered(), (std::vector<std::string>{"a"}));
  // The window is used up: the next cue waits for a tick.
  sender->queue_cue(make_cue("b"));
  EXPECT_EQ(sender->queue()->qsize(), 1u);
  EXPECT_EQ(delivered(), (std::vector<std::string>{"a"}));
}

TEST_F(CueSenderTest, MemoryWarningAboveTheThreshold) {
  sender->set_record_size([](const CueSchema&) { return 25'000'000.0; });
  sender->begin();
  const std::string warning = "Memory used IN CueSendingInstrumenSupport::queue_cue to server is HIGH: ";
  sender->queue_cue(make_cue("a"));
  sender->queue_cue(make_cue("b"));  // exactly 50,000,000: silent
  EXPECT_EQ(logs.count_containing(warning), 0u);
  sender->queue_cue(make_cue("c"));
  sender->queue_cue(make_cue("d"));
  // The mark is also the bound: each cue beyond it sends the oldest to the
  // backlog, so the queue never holds more than 50 MB.
  EXPECT_EQ(logs.count(warning + "75.000000 MB."), 2u);
  EXPECT_EQ(logs.count_containing(warning + "100.000000 MB."), 0u);
  EXPECT_EQ(sender->queue_size(), 50'000'000.0);
  EXPECT_EQ(backlogged(), (std::vector<std::string>{"a", "b"}));
}

// From cease_support on nothing more is sent: the queued cues go to the
// backlog at once, and cues handed over later follow them, oldest first.
TEST_F(CueSenderTest, CeaseSupportKeepsQueuedAndLaterCuesInTheBacklogInOrder) {
  sender->begin();
  sender->queue_cue(make_cue("a"));
  sender->queue_cue(make_cue("b"));
  sender->cease_support();
  sender->queue_cue(make_cue("late"));
  (*sender)();
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(backlogged(), (std::vector<std::string>{"a", "b", "late"}));
  EXPECT_EQ(logs.count_containing("is Complete with State(Accepting: False) and Result(Kept in Backlog)"), 1u);
  EXPECT_EQ(logs.count("CeaseSupport for CueSendingInstrumentSupport[Depth:0] Progressing with Step(Backlog) and "
                       "Count(2)."),
            1u);
  sender->queue_cue(make_cue("later"));
  sender->cease(3.0);
  EXPECT_EQ(backlogged(), (std::vector<std::string>{"a", "b", "late", "later"}));
}

// A stop consults no prefilter: its destinations may be network exchanges.
// Claimed cues too go to the backlog, in queue order; so do later cues.
TEST_F(CueSenderTest, CeaseKeepsQueuedCuesInTheBacklogWithoutThePrefilter) {
  prefilter->version = 1;
  sender->cue_prefilter = prefilter;
  sender->begin();
  for (const char* name : {"a", "claimed", "b", "c"}) sender->queue_cue(make_cue(name));
  sender->cease(3.0);
  EXPECT_EQ(backlogged(), (std::vector<std::string>{"a", "claimed", "b", "c"}));
  EXPECT_TRUE(prefilter->offered.empty());
  EXPECT_EQ(sender->identification(), "CueSendingInstrumentSupport[Depth:0]");
  EXPECT_EQ(sender->queue_size(), 0.0);
  sender->queue_cue(make_cue("d"));
  (*sender)();
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(backlogged(), (std::vector<std::string>{"a", "claimed", "b", "c", "d"}));
  EXPECT_NO_THROW(sender->cease(3.0));
  EXPECT_EQ(sender->queue_size(), 0.0);
  // Cues handed over before any begin are not the sender's: dropped as before.
  auto fresh = std::make_shared<CueSendingInstrumentSupport>();
  fresh->server_interface = server;
  fresh->queue_cue(make_cue("early"));
  EXPECT_EQ(backlogged().size(), 5u);
}

// The flush of a stop saves the backlog's state once, however many cues it
// keeps (each save costs two fsyncs on the stopping thread).
TEST_F(CueSenderTest, AStopSavesTheBacklogOnce) {
  StateSaves saves(backlog_dir());
  sender->begin();
  for (int i = 0; i < 20; ++i) sender->queue_cue(make_cue("c" + std::to_string(i)));
  sender->cease_support();
  EXPECT_EQ(saves.count(), 1);
  EXPECT_EQ(backlogged().size(), 20u);
  sender->cease(3.0);
  EXPECT_EQ(saves.count(), 1);
}

// A producer's list handed over while the sender stops (the honey-port
// aggregator's last batch) goes to the backlog in one call: one save for
// all of them, behind what the stop kept; before a stop each is queued.
TEST_F(CueSenderTest, AListHandedOverWhileStoppingIsKeptWithOneSave) {
  StateSaves saves(backlog_dir());
  sender->begin();
  sender->queue_cues({make_cue("q1"), make_cue("q2")});
  EXPECT_EQ(sender->queue()->qsize(), 2u);
  sender->cease_support();
  const int at_stop = saves.count();
  std::vector<CuePtr> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(make_cue("b" + std::to_string(i)));
  batch.push_back(nullptr);
  sender->queue_cues(batch);
  EXPECT_EQ(saves.count(), at_stop + 1);
  std::vector<std::string> expected{"q1", "q2"};
  for (int i = 0; i < 10; ++i) expected.push_back("b" + std::to_string(i));
  EXPECT_EQ(backlogged(), expected);
}

// With the real prefilter and an HTTPS destination that claims every cue:
// the stop sends nothing anywhere and keeps the claimed cues.
TEST_F(CueSenderTest, ClaimedCuesAtAStopAreKeptWithoutAnExchange) {
  settings.set("qor.Application.CuePrefiltering.Destinations", Json::array({"https://127.0.0.1:8443/p"}));
  auto real = std::make_shared<CuePrefilteringProviderInstrument>();
  real->settings = &settings;
  real->server_interface = server;
  real->set_timer_factory(std::make_shared<test::FakeTimerFactory>());
  real->begin();
  real->_publish_definitions(json_loads(
      R"([{"Id": "all", "FriendlyName": "every new process", "Enabled": true, "EventType": "qor.Process.New",)"
      R"( "Groups": [{"JsonPath": "$.Data.name", "Regexes": "."}]}])"));
  ASSERT_TRUE(real->find_match(make_cue("probe")));
  ASSERT_EQ(server->requests().size(), 1u);
  sender->cue_prefilter = real;
  sender->begin();
  for (const char* name : {"a", "b", "c"}) sender->queue_cue(make_cue(name));
  sender->cease_support();
  sender->queue_cue(make_cue("late"));
  sender->cease(3.0);
  real->cease(3.0);
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(backlogged(), (std::vector<std::string>{"a", "b", "c", "late"}));
}

// A tick that is delivering while the sender ceases: cease does not wait for
// it and keeps the cue being delivered, the queue's cues, and a cue handed
// over later, in the backlog at once (a process that ends right after the
// stop keeps them).
TEST_F(CueSenderTest, CeaseDuringADeliveryKeepsTheQueueAtOnce) {
  test::Gate entered;
  test::Gate release;
  sender->set_delivery([&](ObelonServerInterface&, const CuePtr& cue) {
    entered.open();
    release.wait();
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_.push_back(cue->data.at("name").get<std::string>());
    return true;
  });
  sender->begin();
  for (const char* name : {"first", "a", "b"}) sender->queue_cue(make_cue(name));
  std::thread tick([&] { (*sender)(); });
  entered.wait();
  sender->cease(0.003);
  sender->queue_cue(make_cue("late"));
  EXPECT_EQ(backlogged(), (std::vector<std::string>{"first", "a", "b", "late"}));
  release.open();
  tick.join();
  EXPECT_EQ(delivered(), (std::vector<std::string>{"first"}));
}

struct Producer : Instrument<Producer, CueProducerInstrumentAbstract> {
  static constexpr std::string_view kClassName = "Producer";
  std::optional<std::string> facility() const override { return "qor.Test"; }
  std::optional<int> version() const override { return 1; }
};

TEST_F(CueSenderTest, HookReplacesTheConsumerOfProducers) {
  auto producer = std::make_shared<Producer>();
  sender->post_register_hook(*producer);
  sender->begin();
  producer->_produce_cue(Json::object({{"name", "p"}}));
  EXPECT_EQ(sender->queue()->qsize(), 1u);
}

// The periodic thread, begin/cease and producers at once (run under TSan).
TEST_F(CueSenderTest, ConcurrentProducersTicksAndRestarts) {
  sender->set_interval_seconds(0.001);
  prefilter->version = 1;
  sender->cue_prefilter = prefilter;
  sender->begin();
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([&] {
      while (!stop.load()) sender->queue_cue(make_cue("x"));
    });
  }
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender->cease(3.0);
    sender->begin();
  }
  ASSERT_TRUE(test::wait_until([&] { return !delivered().empty(); }));
  stop = true;
  for (auto& p : producers) p.join();
  sender->cease(3.0);
  EXPECT_EQ(sender->queue_size(), 0.0);
  const auto thread = sender->current_thread();
  ASSERT_TRUE(thread);
  EXPECT_FALSE(thread->is_alive());
}

}  // namespace
}  // namespace qor
