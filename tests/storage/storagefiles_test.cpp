/*
 * Checks that a file is replaced as a whole: each test works in its own temporary folder, then
 * looks at the bytes, the modes or the names left on disk. The small helpers read the disk
 * directly, so they do not depend on the code under test. Forked children supply a process id that
 * no longer runs and a writer that can be killed, because a leftover is judged by the process id
 * in its name. One test swaps in a failing directory sync through a hook, which has to be reset
 * before another test writes.
 */
#include "storage/qor_storagefiles.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/qor_errors.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

// A file that cannot be opened reads as an empty string, so a comparison with non-empty contents
// also catches a missing file.
std::string storagefiles_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

mode_t storagefiles_mode(const std::string& path) {
  // lstat reports a link itself rather than its target. The mask drops the file type and keeps the
  // permission, setuid, setgid and sticky bits.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in a folder.
std::set<std::string> storagefiles_names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

// A pid no process has: one of ours that has ended and been reaped.
pid_t storagefiles_ended_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stdio buffers the child inherited. The parent then reaps it,
  // because an unreaped child still counts as an existing process.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
  test::TempDir dir;
  const std::string path = dir.path().string() + "/state";
  storagefiles::write_file_atomically(path, "old");
  storagefiles::write_file_atomically(path, std::string(100000, 'n'));
  EXPECT_EQ(storagefiles_read(path), std::string(100000, 'n'));
  EXPECT_EQ(storagefiles_mode(path), 0600u);
  EXPECT_EQ(storagefiles_names(dir.path()), (std::set<std::string>{"state"}));
}

// A write removes what writes of the same path left when their process
// ended before the rename; a temporary file of a live process (it may be
// in use) and every other name stay.
TEST(AtomicWrite, LeftoversOfEndedWritersAreRemovedByTheNextWrite) {
  test::TempDir dir;
  const std::string path = dir.path().string() + "/state";
  const std::string ended = std::to_string(storagefiles_ended_pid());
  const std::string live = std::to_string(::getpid());
  // Each name misses the pattern of a removable leftover in one respect: no process id, a live
  // one, one that is not a number, a suffix after the number, or another base name.
  const std::set<std::string> kept{"state.tmp", "state.tmp-" + live + "-5", "state.tmp-x-1", "state.tmp-" + ended + "-1.old",
                                   "other.tmp-" + ended + "-1"};
  for (const auto& name : kept) std::ofstream(dir.path() / name) << "keep";
  // The one file that has the right base name, an ended process and a number, so it alone must go.
  std::ofstream(dir.path() / ("state.tmp-" + ended + "-77")) << "half";
  storagefiles::write_file_atomically(path, "new");
  EXPECT_EQ(storagefiles_read(path), "new");
  std::set<std::string> expected = kept;
  expected.insert("state");
  EXPECT_EQ(storagefiles_names(dir.path()), expected);
  // A fixed temporary name is the caller's own: a leftover there is replaced.
  std::ofstream(dir.path() / "state.fixed") << "half";
  // Here the caller chooses the temporary name, and it is the "state.fixed" just created.
  storagefiles::replace_file(path, path + ".fixed", "newer");
  EXPECT_EQ(storagefiles_read(path), "newer");
  EXPECT_FALSE(storagefiles::lexists(path + ".fixed"));
}

// Writers of one path at the same time never touch each other's temporary
// file: every read sees one whole content, and no write fails.
TEST(AtomicWrite, ConcurrentWritersOfOnePathNeverTearIt) {
  test::TempDir dir;
  const std::string path = dir.path().string() + "/state";
  // Each content repeats a single letter, so a mixture, a short read or an empty file equals
  // neither of them.
  const std::string contents[2] = {std::string(16 * 1024, 'a'), std::string(16 * 1024, 'b')};
  // The file has to exist before the reader starts: a missing one would read as empty and be
  // counted as torn.
  storagefiles::write_file_atomically(path, contents[0]);
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 150; ++i) {
        try {
          storagefiles::write_file_atomically(path, contents[w]);
        } catch (const std::exception&) {
          // Counted instead of passed on, since an exception that leaves a thread's function ends
          // the whole process.
          ++failures;
        }
      }
    });
  }
  std::thread reader([&] {
    while (writing) {
      const std::string now = storagefiles_read(path);
      if (now != contents[0] && now != contents[1]) ++torn;
    }
  });
  // The writers are joined before the flag falls, so the reader keeps checking for as long as they
  // compete.
  for (auto& writer : writers) writer.join();
  writing = false;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(storagefiles_names(dir.path()), (std::set<std::string>{"state"}));
}

// Once the rename is done the write has succeeded: a directory sync that
// fails afterwards is logged, not raised.
TEST(AtomicWrite, AFailedDirectorySyncAfterTheRenameIsNoFailedWrite) {
  test::TempDir dir;
  const std::string path = dir.path().string() + "/state";
  storagefiles::write_file_atomically(path, "old");
  struct Restore {
    // Runs on every way out of the test, so the failing sync does not stay in place for later
    // tests.
    ~Restore() { storagefiles::set_directory_sync_for_testing(nullptr); }
  } restore;
  // Behaves like a failed system call: -1 with errno set. EIO is 5 on Linux, which is the number
  // in the expected message.
  storagefiles::set_directory_sync_for_testing([](int) {
    errno = EIO;
    return -1;
  });
  test::LogCapture log;
  EXPECT_NO_THROW(storagefiles::write_file_atomically(path, "new"));
  EXPECT_EQ(storagefiles_read(path), "new");
  // Comparing the whole list also requires that nothing else was logged.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"SyncDirectory after Rename resulted in Failure with Exception([Errno 5] "
                                                      "Input/output error: '" + dir.path().string() + "')."}));
}

// Pieces written through a writer appear at the path only with the commit;
// a writer dropped without one leaves the old bytes and nothing beside them.
TEST(AtomicFileWriter, PiecesAppearWholeWithTheCommitOrNotAtAll) {
  test::TempDir dir;
  const std::string path = dir.path().string() + "/archive";
  storagefiles::write_file_atomically(path, "old");
  {
    storagefiles::AtomicFileWriter file(path);
    file.write("ne");
    file.write("w");
    EXPECT_EQ(storagefiles_read(path), "old");
    // The two names are the untouched target and the temporary file of the open writer.
    EXPECT_EQ(storagefiles_names(dir.path()).size(), 2u);
  }
  EXPECT_EQ(storagefiles_read(path), "old");
  EXPECT_EQ(storagefiles_names(dir.path()), (std::set<std::string>{"archive"}));
  {
    storagefiles::AtomicFileWriter file(path);
    file.write("ne");
    file.write("w");
    file.commit();
    // A commit ends the writer: further pieces are refused, and the committed bytes stay as they
    // are.
    EXPECT_THROW(file.write("more"), ValueError);
  }
  EXPECT_EQ(storagefiles_read(path), "new");
  EXPECT_EQ(storagefiles_mode(path), 0600u);
  EXPECT_EQ(storagefiles_names(dir.path()), (std::set<std::string>{"archive"}));
}

TEST(StaleTemporaries, OnlyThePatternBesideThePathIsRemoved) {
  test::TempDir dir;
  // The subfolder leaves room for a matching name in its parent, which shows that the search stays
  // beside the path.
  const std::filesystem::path sub = dir.path() / "sub";
  std::filesystem::create_directory(sub);
  const std::string path = (sub / "tbf").string();
  // The pattern is the base name, ".tmp-", digits, "-", digits. "tbf.tmp-1-2" must go although a
  // process 1 exists, so this removal does not ask whether the owner still runs.
  const std::set<std::string> removed{"tbf.tmp-12-34", "tbf.tmp-1-2"};
  const std::set<std::string> kept{"tbf",         "tbf.tmp",     "tbf.tmp-12-", "tbf.tmp--1", "tbf.tmp-a-1",
                                   "xtbf.tmp-1-2", "tbf.tmp-1-2.x", "tbf.tmp-1-2-3"};
  for (const auto& name : removed) std::ofstream(sub / name) << "secret";
  for (const auto& name : kept) std::ofstream(sub / name) << "x";
  // A directory stays even when its name fits, and it is not counted in the result of 2.
  std::filesystem::create_directory(sub / "tbf.tmp-3-4");
  std::ofstream(dir.path() / "tbf.tmp-5-6") << "another folder";
  EXPECT_EQ(storagefiles::remove_stale_temporaries(path), 2u);
  std::set<std::string> expected = kept;
  expected.insert("tbf.tmp-3-4");
  EXPECT_EQ(storagefiles_names(sub), expected);
  EXPECT_TRUE(storagefiles::lexists((dir.path() / "tbf.tmp-5-6").string()));
  // A missing folder means nothing to remove, not an error.
  EXPECT_EQ(storagefiles::remove_stale_temporaries((dir.path() / "absent" / "tbf").string()), 0u);
}

TEST(AtomicWrite, KeepsModeOfTheReplacedFileWhenAsked) {
  test::TempDir dir;
  const std::string path = dir.path().string() + "/hosts";
  { std::ofstream(path) << "127.0.0.1 localhost\n"; }
  ::chmod(path.c_str(), 0644);
  // The new file takes over 0644 from the old one, where a plain write gives 0600.
  storagefiles::AtomicWriteOptions keep;
  keep.keep_owner_and_mode = true;
  storagefiles::write_file_atomically(path, "x\n", keep);
  EXPECT_EQ(storagefiles_mode(path), 0644u);
  storagefiles::AtomicWriteOptions group_readable;
  // Without the keep option the requested mode wins over the 0644 already at the path.
  group_readable.mode = 0640;
  storagefiles::write_file_atomically(path, "y\n", group_readable);
  EXPECT_EQ(storagefiles_mode(path), 0640u);
}

TEST(AtomicWrite, LinkAtThePathIsReplacedNotFollowed) {
  test::TempDir dir;
  const std::string target = dir.path().string() + "/elsewhere";
  const std::string path = dir.path().string() + "/state";
  { std::ofstream(target) << "keep"; }
  // The rename replaces the directory entry, which is the link, so the file it points to keeps its
  // bytes.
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
    // The message must hold the path the caller asked for, so that a failure can be traced to its
    // file.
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
  // The fixed seed repeats the same delays in each run, though where a kill lands still depends on
  // scheduling.
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  for (int round = 0; round < 50; ++round) {
    const pid_t child = ::fork();
    // Must hold before the kill below: a failed fork gives -1, and kill(-1, SIGKILL) would signal
    // every process this user may signal.
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Alternates the two contents until it is killed.
      for (unsigned i = 0;; ++i) storagefiles::write_file_atomically(path, i % 2 ? first : second);
    }
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping first means that the writer is gone when the file is read, and that its process id
    // counts as ended when the next write looks for leftovers.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string now = storagefiles_read(path);
    EXPECT_TRUE(now == first || now == second) << "round " << round << ": " << now.size() << " bytes";
    // Puts the known content back for the next round and clears what the killed writer left, which
    // the check of the names relies on.
    storagefiles::write_file_atomically(path, first);
    EXPECT_EQ(storagefiles_read(path), first);
    EXPECT_EQ(storagefiles_names(dir.path()), (std::set<std::string>{"state"})) << "round " << round;
  }
}

}  // namespace
}  // namespace qor
