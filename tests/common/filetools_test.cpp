/*
 * Tests error texts, the rotation of numbered log copies and the setting of execute bits, on real
 * files in temporary directories. Rotation starts once the live file has reached the byte limit:
 * the oldest copy is removed, the others move up one number from the top down, and the live file
 * becomes copy 1. FakeInstrument stands in for the logging host, so tests can check the order of
 * the steps as well as the files left behind. The link test calls shift_numbered_files directly,
 * without the size check.
 */
#include "common/qor_filetools.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/qor_errors.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

TEST(OsErrorText, WithAndWithoutAPath) {
  // 98 and 24 are Linux's numbers for these errors, so the expected texts are tied to that
  // platform.
  EXPECT_EQ(os_error_text(EADDRINUSE), "[Errno 98] Address already in use");
  EXPECT_EQ(os_error_text(EMFILE), "[Errno 24] Too many open files");
  try {
    // ENOENT selects the FileNotFoundError type; an unrelated type would pass the catch below and
    // fail the test.
    raise_os_error(ENOENT, "/tmp/gone");
    FAIL() << "raise_os_error returned";
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/tmp/gone'");
  }
}

// Records what rotation logs, filled as the log would fill it.
struct FakeInstrument {
  // The logging methods are const, so what they record has to be mutable.
  mutable std::vector<std::string> debug;
  mutable std::vector<std::string> verbose;
  mutable int identifications = 0;
  std::string identification() const {
    ++identifications;
    return "FakeInstrument";
  }
  template <class... A>
  void _logger_debug(std::string_view tmpl, const A&... a) const { debug.push_back(py_sprintf(tmpl, a...)); }
  template <class... A>
  void _logger_verbose(std::string_view tmpl, const A&... a) const { verbose.push_back(py_sprintf(tmpl, a...)); }
};

// GoogleTest builds a new fixture for each test, so every test starts with an empty directory and
// empty logs.
class RotateFiles : public ::testing::Test {
 protected:
  std::string live() const { return (dir_.path() / "update.log").string(); }
  void make(const std::string& path, const std::string& content) { test::write_file(path, content); }
  // Contents of the live file and copies 1..8, "-" for absent ones.
  std::vector<std::string> family() const {
    std::vector<std::string> out{fs::exists(live()) ? test::read_file(live()) : "-"};
    // Looks past the largest count used here, 4, so that a copy moved too far or a stray file
    // shows up. fs::exists follows links, so a dangling link would read as absent.
    for (int i = 1; i <= 8; ++i) {
      const std::string p = live() + "." + std::to_string(i);
      out.push_back(fs::exists(p) ? test::read_file(p) : "-");
    }
    return out;
  }
  void rotate(long long max_bytes, long long max_count) {
    rotate_files(host_, dir_.path().string(), "update.log", max_bytes, max_count);
  }
  test::TempDir dir_;
  FakeInstrument host_;
};

TEST_F(RotateFiles, AFileBelowTheLimitStaysAndOneAtTheLimitRotates) {
  make(live(), "12345");
  // Five bytes are below a limit of 6 and exactly at a limit of 5, which is enough to rotate.
  rotate(6, 4);
  EXPECT_EQ(family(), (std::vector<std::string>{"12345", "-", "-", "-", "-", "-", "-", "-", "-"}));
  EXPECT_TRUE(host_.debug.empty());
  rotate(5, 4);
  EXPECT_EQ(family(), (std::vector<std::string>{"-", "12345", "-", "-", "-", "-", "-", "-", "-"}));
  EXPECT_EQ(host_.debug, (std::vector<std::string>{
                             "RotateFiles for FakeInstrument Progressing with RotationTarget(" + live() + ".1)."}));
}

TEST_F(RotateFiles, AFullFamilyShiftsUpAndTheOldestGoes) {
  make(live(), "live");
  for (int i = 1; i <= 4; ++i) make(live() + "." + std::to_string(i), "c" + std::to_string(i));
  // With a count of 4, copy 7 lies outside the family and must be neither moved nor removed.
  make(live() + ".7", "stray");
  rotate(1, 4);
  EXPECT_EQ(family(), (std::vector<std::string>{"-", "live", "c1", "c2", "c3", "-", "-", "stray", "-"}));
  const std::string p = "RotateFiles for FakeInstrument Progressing with ";
  // The order matters: .4 goes first, then .3 moves into its place, and so on down to the live
  // file. Starting from the live file would overwrite c1 before it had moved.
  EXPECT_EQ(host_.debug, (std::vector<std::string>{
                             p + "RemovalTarget(" + live() + ".4).",
                             p + "RotationTarget(" + live() + ".4).",
                             p + "RotationTarget(" + live() + ".3).",
                             p + "RotationTarget(" + live() + ".2).",
                             p + "RotationTarget(" + live() + ".1).",
                         }));
  // The name is asked for once for each line logged, at either level, and at no other time.
  EXPECT_EQ(host_.identifications, static_cast<int>(host_.debug.size() + host_.verbose.size()));
}

TEST_F(RotateFiles, GapsMoveUpWithTheCopiesAboveThem) {
  make(live(), "live");
  make(live() + ".1", "c1");
  make(live() + ".3", "c3");
  // Gaps are not closed: c1 moves to 2 and c3 to 4, so the gap at 2 becomes a gap at 3.
  rotate(1, 4);
  EXPECT_EQ(family(), (std::vector<std::string>{"-", "live", "c1", "-", "c3", "-", "-", "-", "-"}));
}

TEST_F(RotateFiles, ACountOfOneOrLessReplacesCopyOne) {
  // Counts below 1 act as 1: "old" is removed, "new" takes its place, and copy 2 lies outside the
  // family. Each round uses up the live file, so the files are written afresh.
  for (long long count : {1LL, 0LL, -3LL}) {
    make(live(), "new");
    make(live() + ".1", "old");
    make(live() + ".2", "keep");
    host_.debug.clear();
    rotate(1, count);
    EXPECT_EQ(family(), (std::vector<std::string>{"-", "new", "keep", "-", "-", "-", "-", "-", "-"})) << count;
    EXPECT_EQ(host_.debug.size(), 2u) << count;  // RemovalTarget(.1), RotationTarget(.1)
  }
}

TEST_F(RotateFiles, MissingDirectoryOrLiveFileIsReportedAndNothingChanges) {
  rotate(1, 4);
  EXPECT_EQ(host_.debug, (std::vector<std::string>{"RotateFiles for FakeInstrument is Complete with "
                                                   "Result(LogFilename:\"" + live() + "\" does not Exist)."}));
  host_.debug.clear();
  const std::string missing = (dir_.path() / "nowhere").string();
  rotate_files(host_, missing, "update.log", 1, 4);
  // An empty directory name is reported as missing, not taken as the current directory.
  rotate_files(host_, "", "update.log", 1, 4);
  EXPECT_EQ(host_.debug, (std::vector<std::string>{
                             "RotateFiles for FakeInstrument is Complete with Result(LogDirectory:\"" + missing +
                                 "\" does not Exist).",
                             "RotateFiles for FakeInstrument is Complete with Result(LogDirectory:\"\" does not Exist).",
                         }));
}

TEST_F(RotateFiles, AFileSystemErrorStopsTheRotationAndReachesTheCaller) {
  make(live(), "live");
  make(live() + ".1", "c1");
  make(live() + ".2", "c2");
  fs::create_directory(live() + ".3");  // a directory in the way of copy 3
  // With a count of 3, slot 3 has to be cleared before anything moves, so the error comes while
  // all the other files are still in place.
  EXPECT_THROW(rotate(1, 3), OSError);
  // Nothing further was done.
  EXPECT_EQ(test::read_file(live()), "live");
  EXPECT_EQ(test::read_file(live() + ".1"), "c1");
  EXPECT_EQ(test::read_file(live() + ".2"), "c2");
}

// The log file's rotation and the update log's share the renames: links in
// the family are moved and removed themselves, never followed.
TEST_F(RotateFiles, LinksInTheFamilyMoveThemselves) {
  const std::string outside = (dir_.path() / "outside").string();
  make(outside, "not ours");
  make(live(), "live");
  fs::create_symlink(outside, live() + ".1");                      // moves up, still a link
  fs::create_symlink(dir_.path() / "gone", live() + ".2");         // dangling: moves up as well
  fs::create_symlink(outside, live() + ".3");                      // the oldest: removed, not its target
  // Removes the link at .3, then moves .2 to .3, .1 to .2 and the live file to .1.
  shift_numbered_files(live(), 3);
  EXPECT_EQ(test::read_file(live() + ".1"), "live");
  EXPECT_TRUE(fs::is_symlink(live() + ".2"));
  EXPECT_EQ(fs::read_symlink(live() + ".2"), outside);
  EXPECT_TRUE(fs::is_symlink(live() + ".3"));
  EXPECT_EQ(fs::read_symlink(live() + ".3"), dir_.path() / "gone");
  EXPECT_EQ(test::read_file(outside), "not ours");
  // symlink_status does not follow links, so even a dangling link left at the live path would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(live())));
}

TEST(MakeExecutable, AddsExecuteBesideEachReadBit) {
  test::TempDir dir;
  struct Row {
    mode_t before;
    mode_t after;
  };
  // Each read bit brings the execute bit of the same class: 0640 has read for owner and group,
  // which adds 0110 and gives 0750. 0200 has no read bit and stays as it is.
  const Row rows[] = {{0640, 0750}, {0644, 0755}, {0600, 0700}, {0200, 0200}, {0755, 0755}, {0404, 0505}};
  for (const auto& row : rows) {
    const std::string path = (dir.path() / "script.sh").string();
    test::write_file(path, "#!/bin/sh\n");
    // Set explicitly because the mode of a newly created file depends on the umask.
    ASSERT_EQ(::chmod(path.c_str(), row.before), 0);
    make_executable(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, row.after) << std::oct << row.before;
  }
}

TEST(MakeExecutable, LeavesDirectoriesAndMissingPathsAlone) {
  test::TempDir dir;
  const std::string sub = (dir.path() / "sub").string();
  fs::create_directory(sub);
  // The owner's read bit is set, so treating this directory like a file would turn 0600 into 0700.
  ASSERT_EQ(::chmod(sub.c_str(), 0600), 0);
  make_executable(sub);
  struct stat st {};
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::chmod(sub.c_str(), 0700);
  EXPECT_NO_THROW(make_executable((dir.path() / "absent").string()));
}

}  // namespace
}  // namespace qor
