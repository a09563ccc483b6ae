#include "storage/qor_storagefiles.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "common/qor_errors.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

std::string storagefiles_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

mode_t storagefiles_mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
  test::TempDir dir;
  const std::string path = dir.path().string() + "/state";
  storagefiles::write_file_atomically(path, "old");
  storagefiles::write_file_atomically(path, std::string(100000, 'n'));
  EXPECT_EQ(storagefiles_read(path), std::string(100000, 'n'));
  EXPECT_EQ(storagefiles_mode(path), 0600u);
  EXPECT_FALSE(storagefiles::lexists(storagefiles::temporary_path_for(path)));
}

TEST(AtomicWrite, StaleTemporaryFromAnInterruptedWriteIsReplaced) {
  test::TempDir dir;
  const std::string path = dir.path().string() + "/state";
  storagefiles::write_file_atomically(path, "old");
  { std::ofstream(storagefiles::temporary_path_for(path)) << "half"; }
  storagefiles::write_file_atomically(path, "new");
  EXPECT_EQ(storagefiles_read(path), "new");
  EXPECT_FALSE(storagefiles::lexists(storagefiles::temporary_path_for(path)));
}

TEST(AtomicWrite, KeepsModeOfTheReplacedFileWhenAsked) {
  test::TempDir dir;
  const std::string path = dir.path().string() + "/hosts";
  { std::ofstream(path) << "127.0.0.1 localhost\n"; }
  ::chmod(path.c_str(), 0644);
  storagefiles::AtomicWriteOptions keep;
  keep.keep_owner_and_mode = true;
  storagefiles::write_file_atomically(path, "x\n", keep);
  EXPECT_EQ(storagefiles_mode(path), 0644u);
  storagefiles::AtomicWriteOptions group_readable;
  group_readable.mode = 0640;
  storagefiles::write_file_atomically(path, "y\n", group_readable);
  EXPECT_EQ(storagefiles_mode(path), 0640u);
}

TEST(AtomicWrite, LinkAtThePathIsReplacedNotFollowed) {
  test::TempDir dir;
  const std::string target = dir.path().string() + "/elsewhere";
  const std::string path = dir.path().string() + "/state";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  storagefiles::write_file_atomically(path, "new");
  EXPECT_EQ(storagefiles_read(target), "keep");
  EXPECT_EQ(storagefiles_read(path), "new");
}

TEST(AtomicWrite, MissingDirectoryIsAnOSErrorNamingThePath) {
  test::TempDir dir;
  const std::string path = dir.path().string() + "/none/state";
  try {
    storagefiles::write_file_atomically(path, "x");
    FAIL() << "no error";
  } catch (const OSError& error) {
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
  }
}

// A writer killed at any point leaves the old bytes or the new ones, never
// a mix or an empty file, and the next write clears what it left behind.
TEST(AtomicWrite, WriterKilledAtRandomPointsLeavesOldOrNewBytes) {
  test::TempDir dir;
  const std::string path = dir.path().string() + "/state";
  const std::string first(256 * 1024, 'a');
  const std::string second(256 * 1024, 'b');
  storagefiles::write_file_atomically(path, first);
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  for (int round = 0; round < 50; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Alternates the two contents until it is killed.
      for (unsigned i = 0;; ++i) storagefiles::write_file_atomically(path, i % 2 ? first : second);
    }
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string now = storagefiles_read(path);
    EXPECT_TRUE(now == first || now == second) << "round " << round << ": " << now.size() << " bytes";
    storagefiles::write_file_atomically(path, first);
    EXPECT_EQ(storagefiles_read(path), first);
    EXPECT_FALSE(storagefiles::lexists(storagefiles::temporary_path_for(path))) << "round " << round;
  }
}

}  // namespace
}  // namespace qor
