#include "storage/qor_storagefiles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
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
  storagefiles::write_file_atomically(path, "x\n", {.mode = 0600, .keep_owner_and_mode = true, .temp_path = {}});
  EXPECT_EQ(storagefiles_mode(path), 0644u);
  storagefiles::write_file_atomically(path, "y\n", {.mode = 0640, .temp_path = {}});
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

}  // namespace
}  // namespace qor
