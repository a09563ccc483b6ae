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
// The calls are wrapped by defining them in the test program, which only
// happens in programs that use this class (this file is its own object,
// outside the unity batches). One CrashPoints at a time per process.
#pragma once

#include <filesystem>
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

}  // namespace qor::test
