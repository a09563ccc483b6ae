// A whole-file write at every crash point, and what the crash points see.
#include "support/qor_crash_points.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "storage/qor_storagefiles.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using storagefiles::write_file_atomically;

// Each copy holds the old bytes or all of the new ones, never a part; the
// last one holds the new bytes and no temporary file.
TEST(CrashPoints, AWholeFileWriteLeavesTheOldOrTheNewBytesAtEveryCall) {
  test::TempDir tmp;
  const auto folder = tmp / "state";
  std::filesystem::create_directories(folder);
  write_file_atomically((folder / "state.json").string(), "old bytes");

  test::CrashPoints points(folder, tmp / "copies");
  write_file_atomically((folder / "state.json").string(), std::string(100000, 'n'));
  const auto& copies = points.finish();

  std::string calls;
  for (const auto& c : copies) calls += c.call + " ";
  EXPECT_EQ(calls.rfind("open write", 0), 0u) << test::describe(copies);
  EXPECT_NE(calls.find("fsync rename fsync end"), std::string::npos) << test::describe(copies);
  for (const auto& c : copies) {
    const std::string got = test::read_file(c.folder / "state.json");
    EXPECT_TRUE(got == "old bytes" || got == std::string(100000, 'n')) << c.call << " " << c.path;
  }
  std::size_t names = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(copies.back().folder)) ++names;
  EXPECT_EQ(names, 1u) << test::describe(copies);
}

// Calls outside the folder, reads, and calls on other threads before and
// after recording take no copy; a call on another thread while recording does.
TEST(CrashPoints, OnlyChangesBelowTheWatchedFolderWhileRecordingTakeCopies) {
  test::TempDir tmp;
  const auto folder = tmp / "watched";
  std::filesystem::create_directories(folder);
  write_file_atomically((folder / "a").string(), "a");
  {
    test::CrashPoints points(folder, tmp / "copies");
    write_file_atomically((tmp / "elsewhere").string(), "x");
    EXPECT_EQ(test::read_file(folder / "a"), "a");
    std::thread([&] { std::filesystem::remove(folder / "a"); }).join();
    const auto& copies = points.finish();
    ASSERT_EQ(copies.size(), 2u) << test::describe(copies);
    EXPECT_EQ(copies[0].call, "unlink");
    EXPECT_EQ(copies[0].path, (folder / "a").string());
    EXPECT_EQ(test::read_file(copies[0].folder / "a"), "a");
    EXPECT_FALSE(std::filesystem::exists(copies[1].folder / "a"));
  }
  test::CrashPoints again(folder, tmp / "copies2");
  EXPECT_EQ(again.finish().size(), 1u);
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// A small sequence of raw calls on one file below `dir`, each result noted
// as "ok", "-1 <errno>" or the byte count of a write: what the code under
// a FailingCalls sees. Its watched calls: open, write, write, ftruncate,
// fsync, rename.
std::vector<std::string> raw_sequence(const std::filesystem::path& dir) {
  std::vector<std::string> seen;
  const auto note = [&](long r) {
    seen.push_back(r >= 0 ? std::to_string(r) : "-1 " + std::string(std::strerror(errno)));
  };
  const std::string a = (dir / "a").string();
  const int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  note(fd >= 0 ? 0 : -1);
  if (fd < 0) return seen;
  note(static_cast<long>(::write(fd, "0123456789", 10)));
  const iovec parts[2] = {{const_cast<char*>("abcd"), 4}, {const_cast<char*>("efgh"), 4}};
  note(static_cast<long>(::writev(fd, parts, 2)));
  note(::ftruncate(fd, 3));
  note(::fsync(fd));
  ::close(fd);
  note(::rename(a.c_str(), (dir / "b").string().c_str()));
  return seen;
}

// Counting fails nothing and lists the calls; each plan fails what it says
// and nothing else, and the calls after it run (the disk has recovered).
TEST(FailingCalls, EachPlanFailsItsCallAndTheCallsItNames) {
  test::TempDir tmp;
  const auto dir = tmp / "watched";
  {
    std::filesystem::create_directories(dir);
    test::FailingCalls counting(dir);
    EXPECT_EQ(raw_sequence(dir), (std::vector<std::string>{"0", "10", "8", "0", "0", "0"}));
    EXPECT_EQ(test::read_file(dir / "b"), "012");
    std::string calls;
    for (const auto& c : counting.calls()) calls += c.call + " ";
    EXPECT_EQ(calls, "open write write ftruncate fsync rename ");
    EXPECT_FALSE(counting.fired());
  }
  struct Case {
    const char* name;
    test::FailPlan plan;
    std::vector<std::string> seen;
    std::string file;  // "a" or "b" afterwards, with its bytes
  };
  const std::string nospc = "-1 " + std::string(std::strerror(ENOSPC));
  const std::string eio = "-1 " + std::string(std::strerror(EIO));
  const std::vector<Case> cases = {
      {"the open fails", {0, ENOSPC}, {nospc}, ""},
      {"a write fails", {1, EIO}, {"0", eio, "8", "0", "0", "0"}, "b:abc"},
      {"a short write, then ENOSPC", {1, ENOSPC, true}, {"0", "5", nospc, "0", "0", "0"}, "b:012"},
      {"a short write, then ENOSPC, then the rollback fails",
       {1, ENOSPC, true, true},
       {"0", "5", nospc, eio, "0", "0"},
       "b:01234"},
      {"the rollback after a failed write fails", {2, ENOSPC, false, true}, {"0", "10", nospc, eio, "0", "0"},
       "b:0123456789"},
      {"the disk stays full", {1, ENOSPC, false, false, true}, {"0", nospc, nospc, nospc, nospc, nospc}, "a:"},
      {"beyond the sequence", {6, EIO}, {"0", "10", "8", "0", "0", "0"}, "b:012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    test::FailingCalls failing(dir, c.plan);
    EXPECT_EQ(raw_sequence(dir), c.seen) << test::describe(failing.calls());
    EXPECT_EQ(failing.fired(), c.plan.call < 6);
    failing.stop();
    std::string file;
    for (const char* name : {"a", "b"}) {
      if (std::filesystem::exists(dir / name)) file = std::string(name) + ":" + test::read_file(dir / name);
    }
    EXPECT_EQ(file, c.file);
  }
}

// Reads count only for a FailingCalls that watches them; after recover()
// nothing fails; the sweep's plans per kind of call.
TEST(FailingCalls, ReadsAreWatchedOnlyWhenAskedAndRecoverEndsTheFailures) {
  test::TempDir tmp;
  const auto dir = tmp / "watched";
  std::filesystem::create_directories(dir);
  write_file_atomically((dir / "r").string(), "read me");
  {
    test::FailingCalls changes(dir, test::FailPlan{0, EIO});
    EXPECT_EQ(test::read_file(dir / "r"), "read me");
    EXPECT_EQ(changes.count(), 0u);
  }
  {
    test::FailingCalls reads(dir, test::FailPlan{0, EACCES}, test::Watch::changes_and_reads);
    const int fd = ::open((dir / "r").string().c_str(), O_RDONLY);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
    const int again = ::open((dir / "r").string().c_str(), O_RDONLY);
    ASSERT_GE(again, 0);
    char buf[16];
    EXPECT_EQ(::pread(again, buf, sizeof buf, 0), 7);
    ::close(again);
    const auto calls = reads.calls();
    ASSERT_EQ(calls.size(), 3u) << test::describe(calls);
    EXPECT_TRUE(calls[0].read && calls[1].read && calls[2].read);
    EXPECT_EQ(calls[2].call, "read");
    EXPECT_EQ(test::sweep_plans(2, calls[2]).size(), 2u);
  }
  {
    test::FailingCalls full(dir, test::FailPlan{0, ENOSPC, false, false, true});
    EXPECT_THROW(write_file_atomically((dir / "s").string(), "x"), std::exception);
    full.recover();
    write_file_atomically((dir / "s").string(), "x");
    EXPECT_EQ(test::read_file(dir / "s"), "x");
    const auto calls = full.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().error, ENOSPC);
    EXPECT_EQ(calls.back().error, 0) << test::describe(calls);
    EXPECT_EQ(test::sweep_plans(0, calls.front()).size(), calls.front().call == "write" ? 6u : 4u);
  }
}

}  // namespace
}  // namespace qor
