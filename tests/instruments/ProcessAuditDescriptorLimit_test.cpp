// The process audit at a low descriptor limit, over the real table, the
// provider and the rule consumer, as pid 1 of a private pid namespace: how
// many descriptors the agent has left never decides which processes are
// audited, nor whether an ordered action is done.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "instruments/qor_ProcessAuditingProviderInstrument.hpp"
#include "instruments/qor_ProtectionRuleHandlingProcessAuditingInstrument.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_hooked_tables.hpp"
#include "support/qor_pid_namespace.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

constexpr rlim_t kLowLimit = 256;

// The soft descriptor limit set to `soft` for the life of the object.
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit low = saved_;
    low.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

// Every descriptor still free, taken until given back, as the agent's other
// work would hold them.
class TakenDescriptors {
 public:
  void take_all() {
    for (;;) {
      const int fd = ::dup(2);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  void give_back() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  ~TakenDescriptors() { give_back(); }
  std::size_t count() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// The hooked table, giving back the descriptors taken for an action as soon
// as the action's table calls are over: once its open failed, or once its
// signal call returned or failed. The rest of the tick runs with descriptors
// to spare: the sanitizers' runtime needs some for its own checks, and with
// none free it reports a live object as having an invalid vptr.
class ShortForTheActionTable : public test::HookedProcessTable {
 public:
  ShortForTheActionTable(std::shared_ptr<ProcessTable> inner, test::TableHook hook, TakenDescriptors& taken)
      : HookedProcessTable(std::move(inner), std::move(hook)), taken_(taken) {}

  ProcessInfo read_opening(int pid, AttributeSet attrs, OpenedProcess& opened) const override {
    try {
      return HookedProcessTable::read_opening(pid, attrs, opened);
    } catch (...) {
      taken_.give_back();
      throw;
    }
  }
  void send_signal_checked(int pid, double create_time, int signal) override {
    struct GiveBack {
      TakenDescriptors& taken;
      ~GiveBack() { taken.give_back(); }
    } back{taken_};
    HookedProcessTable::send_signal_checked(pid, create_time, signal);
  }

 private:
  TakenDescriptors& taken_;
};

std::filesystem::path copy_of_sleep(const std::filesystem::path& dir, const std::string& name) {
  const auto path = dir / name;
  std::filesystem::copy_file("/bin/sleep", path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Whether `pid` (a child of this process) ended by SIGKILL; left unreaped.
bool killed(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid &&
         info.si_code == CLD_KILLED && info.si_status == SIGKILL;
}

Json rule_on(const std::filesystem::path& path) {
  return Json::array({Json{{"identifier", "rule-" + path.filename().string()},
                           {"specs", Json::array({Json{{"fullpath", path.string()}}})}}});
}

// The rule consumer's cues about `pid`, as their "result" members.
std::vector<Json> results_for(const test::CueRecorder& cues, pid_t pid) {
  std::vector<Json> out;
  for (const CuePtr& cue : cues.cues())
    if (cue->data.at("details").at("pid") == pid) out.push_back(cue->data.at("result"));
  return out;
}

std::set<int> seen_pids(const ProcessAuditingProviderInstrument& provider) {
  std::set<int> out;
  if (auto ids = provider.seen_process_ids())
    for (const std::string& id : *ids) out.insert(std::stoi(id.substr(0, id.find('~'))));
  return out;
}

// At a soft limit of 256, two ways of running short of descriptors:
// - churn: more than half the limit of processes end between two ticks and
//   more start. Every live process is listed at the second tick, the
//   Terminate target (started after the churn) is killed there, and the
//   process of a Notification rule gives one cue over three ticks.
// - every free descriptor is taken just before the action's open, or just
//   before its signal. The action is reported as a failure, and the next
//   tick (with the descriptors given back) offers the process again and
//   kills it.
TEST(ProcessAuditDescriptorLimit, ShortDescriptorsNeitherHideAProcessNorLoseAnAction) {
  QOR_IN_PID_NAMESPACE();
  enum class Shortage { Churn, TakenBeforeOpen, TakenBeforeSignal };
  struct Case {
    std::string what;
    Shortage shortage;
  };
  const std::vector<Case> cases{
      {"churn of more than half the limit between two ticks", Shortage::Churn},
      {"every free descriptor taken before the action's open", Shortage::TakenBeforeOpen},
      {"every free descriptor taken before the action's signal", Shortage::TakenBeforeSignal},
  };
  test::TempDir dir;
  const auto evil = copy_of_sleep(dir.path(), "evil");
  const auto noted = copy_of_sleep(dir.path(), "noted");
  const Json failure = {{"failure", Json::array({"ProcessTable.ProcessTableError"})}};
  const Json success = {{"success", nullptr}};
  // Idle processes take low pids; the rules' processes sort after them.
  pid_t next_low = 100, next_high = 30000;
  auto idle_process = [&] { return test::spawn_at(next_low++, {"/bin/sleep", "1000"}); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::NsProcess notified = test::spawn_at(next_high++, {noted.string(), "1000"});
    test::NsProcess target;
    if (c.shortage != Shortage::Churn) target = test::spawn_at(next_high++, {evil.string(), "1000"});

    int tick = 0, target_opens = 0;
    TakenDescriptors taken;
    std::size_t taken_in_tick = 0;
    auto hook = [&](std::string_view call, int pid) {
      if (tick != 1 || !target || pid != target.pid() || taken_in_tick > 0) return;
      // The provider's read of the record comes first; the action's open second.
      if (call == "read_opening" && ++target_opens == 2 && c.shortage == Shortage::TakenBeforeOpen) taken.take_all();
      if (call == "send_signal_checked" && c.shortage == Shortage::TakenBeforeSignal) taken.take_all();
      taken_in_tick = taken.count();
    };
    auto table = std::make_shared<ShortForTheActionTable>(std::make_shared<LinuxProcessTable>(), hook, taken);
    ObelonAgentSettings settings;
    settings.set("qor.Protecting.Rules.TerminateList", rule_on(evil));
    settings.set("qor.Protecting.Rules.NotificationList", rule_on(noted));
    test::CueRecorder cues;
    auto rules = std::make_shared<ProtectionRuleHandlingProcessAuditingInstrument>(table);
    rules->settings = &settings;
    rules->cue_consumer = cues.consumer();
    rules->begin();
    auto provider = std::make_shared<ProcessAuditingProviderInstrument>(table);
    provider->settings = &settings;
    provider->post_register_hook(*rules);
    auto run_tick = [&](int n) {
      tick = n;
      SoftLimit limit(kLowLimit);
      ASSERT_TRUE(limit.ok());
      taken_in_tick = 0;
      (*provider)();
      taken.give_back();
    };

    if (c.shortage == Shortage::Churn) {
      std::vector<test::NsProcess> first;
      for (rlim_t i = 0; i < kLowLimit / 2 + 50; ++i) first.push_back(idle_process());
      run_tick(1);
      first.clear();  // all of them end
      std::vector<test::NsProcess> second;
      std::set<int> live;
      for (rlim_t i = 0; i < kLowLimit / 2 + 100; ++i) {
        second.push_back(idle_process());
        live.insert(second.back().pid());
      }
      target = test::spawn_at(next_high++, {evil.string(), "1000"});
      live.insert(target.pid());
      live.insert(notified.pid());
      run_tick(2);
      std::set<int> missing;
      const std::set<int> seen = seen_pids(*provider);
      for (int pid : live)
        if (!seen.count(pid)) missing.insert(pid);
      EXPECT_TRUE(missing.empty()) << missing.size() << " of " << live.size()
                                   << " live processes were not listed at the second tick";
      EXPECT_TRUE(test::wait_until([&] { return killed(target.pid()); })) << "the Terminate target outlived the tick that first listed it";
      EXPECT_EQ(results_for(cues, target.pid()), std::vector<Json>{success});
      run_tick(3);
      EXPECT_EQ(results_for(cues, notified.pid()), std::vector<Json>{success})
          << "the notified process was not reported exactly once";
    } else {
      run_tick(1);
      EXPECT_GT(taken_in_tick, 0u) << "the action's table call was not reached";
      EXPECT_FALSE(killed(target.pid()));
      EXPECT_EQ(results_for(cues, target.pid()), std::vector<Json>{failure})
          << "the action that could not be tried was not reported as a failure";
      run_tick(2);
      EXPECT_TRUE(test::wait_until([&] { return killed(target.pid()); })) << "the process was not offered again at the next tick";
      EXPECT_EQ(results_for(cues, target.pid()), (std::vector<Json>{failure, success}));
      EXPECT_EQ(results_for(cues, notified.pid()), std::vector<Json>{success});
    }
  }
}

}  // namespace
}  // namespace qor
