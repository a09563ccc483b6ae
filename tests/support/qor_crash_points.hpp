// Crash points: copies of a folder as a crash would leave it before each
// call that changes it. Test code only.
//
// While a CrashPoints is alive, this test program's libc file calls that
// change something at or below the watched folder (open for writing,
// creating or truncating, write, pwrite, writev, sendfile,
// copy_file_range, ftruncate, truncate, fsync, fdatasync, rename*,
// unlink*, remove, mkdir*, rmdir, link*, symlink*) first copy the whole
// folder into a new numbered folder below `copies`. A test then reads each
// copy as the next start would. Calls from any thread are seen; they wait
// while a copy is taken, so each copy is one moment. The copy holds the
// files' bytes as written so far: a crash that loses bytes not yet synced
// is not modelled.
//
// FailingCalls watches the same calls (optionally also the reads) and
// makes one of them fail instead: a test runs its sequence once under a
// counting FailingCalls to learn its calls, then again once per call k with
// a FailPlan for k, lets the disk recover and checks what is left. A plan
// may kill the process at call k instead (SIGKILL, the call not made): a
// test runs the sequence in a forked child once per k and checks what the
// killed child left, as the next start would find it.
//
// The calls are wrapped by defining them in the test program, which only
// happens in programs that use these classes (this file is its own object,
// outside the unity batches). One CrashPoints or FailingCalls at a time per
// process.
#pragma once

#include <chrono>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qor::test {

struct CrashCopy {
  std::filesystem::path folder;  // the copy; absent when the watched folder was
  std::string call;              // "open", "write", "fsync", "rename", ... or "end"
  std::string path;              // what the call was about to change ("" at "end")
};

class CrashPoints {
 public:
  CrashPoints(std::filesystem::path watched, std::filesystem::path copies);
  ~CrashPoints();
  CrashPoints(const CrashPoints&) = delete;
  CrashPoints& operator=(const CrashPoints&) = delete;

  // Stops recording, takes one last copy ("end") and returns every copy in
  // the order taken.
  const std::vector<CrashCopy>& finish();

 private:
  std::vector<CrashCopy> copies_;
  bool finished_ = false;
};

// "call path" per copy, one per line: for failure messages.
std::string describe(const std::vector<CrashCopy>& copies);

// Which calls a FailingCalls counts: those that change the folder (the calls
// CrashPoints copies before), or those and the reads (an open without write
// flags, read, pread, readv, preadv).
enum class Watch { changes, changes_and_reads };

// One failure, at the `call`-th watched call (0 is the first).
struct FailPlan {
  std::size_t call = 0;
  // The errno the call fails with; it changes nothing.
  int error = ENOSPC;
  // A write (of more than one byte) stores the first half of its bytes and
  // returns that count; the next write to the same file then fails with
  // `error`. Any other call fails with `error` at once.
  bool short_write = false;
  // The watched call right after the failing one fails with EIO as well:
  // a rollback (the ftruncate after a torn write, the unlink of a
  // temporary file) that cannot undo.
  bool rollback_fails = false;
  // Every watched call from the failing one on fails with `error` (the
  // disk stays full) until `recover()`.
  bool until_recovered = false;
  // The process kills itself with SIGKILL at the `call`-th watched call,
  // before making it; the other fields do not apply.
  bool kill = false;
};

// A watched call as a FailingCalls saw it.
struct FileCall {
  std::string call;   // "open", "write", "ftruncate", ..., "read"
  std::string path;   // what the call was about
  bool read = false;  // a read: an open without write flags or a read call
  int error = 0;     // the injected errno, 0 when the call ran
  bool cut = false;  // a write that was cut short by the plan
};

class FailingCalls {
 public:
  // Counts the watched calls below `watched` and fails none.
  explicit FailingCalls(std::filesystem::path watched, Watch what = Watch::changes);
  // Counts them and fails as `plan` says.
  FailingCalls(std::filesystem::path watched, FailPlan plan, Watch what = Watch::changes);
  ~FailingCalls();
  FailingCalls(const FailingCalls&) = delete;
  FailingCalls& operator=(const FailingCalls&) = delete;

  // The disk has recovered: no call fails from now on (counting goes on).
  void recover();
  // Stops watching; `calls()` stays.
  void stop();
  // Every watched call so far, in order.
  std::vector<FileCall> calls() const;
  std::size_t count() const;
  // Whether the plan failed a call (false when the sequence has fewer calls).
  bool fired() const;

 private:
  bool stopped_ = false;
};

// The failures a sweep tries at call k: ENOSPC and EIO, each alone and with
// a rollback that fails; for a write also the short write followed by
// ENOSPC, alone and with a rollback that fails; for a read EIO, alone and
// with a rollback that fails.
std::vector<FailPlan> sweep_plans(std::size_t k, const FileCall& call);

// "call path [error]" per call, one per line: for failure messages.
std::string describe(const std::vector<FileCall>& calls);

// A disk whose syncs hang: while a HangingSyncs is alive and not released,
// every fsync or fdatasync of a file (or folder) at or below `watched`, on
// any thread, waits until `release()`; with a `delay`, each waits that long
// (or until `release()`) and then runs: a slow disk. Works beside a
// CrashPoints or a FailingCalls; one HangingSyncs at a time per process.
class HangingSyncs {
 public:
  explicit HangingSyncs(std::filesystem::path watched,
                        std::optional<std::chrono::milliseconds> delay = std::nullopt);
  // Releases every waiting sync and waits until none is left in the hook.
  ~HangingSyncs();
  HangingSyncs(const HangingSyncs&) = delete;
  HangingSyncs& operator=(const HangingSyncs&) = delete;

  // Waits up to `timeout` until at least `count` syncs have begun hanging
  // in all; whether they have.
  bool wait_until_hanging(std::size_t count, std::chrono::milliseconds timeout);
  // The syncs waiting now.
  std::size_t hanging() const;
  // Lets every waiting and later sync run.
  void release();
};

}  // namespace qor::test
