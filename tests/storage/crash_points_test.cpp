// A whole-file write at every crash point, and what the crash points see.
#include "support/qor_crash_points.hpp"

#include <gtest/gtest.h>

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
