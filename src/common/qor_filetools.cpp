/*
 * Rotates a log file through numbered copies, adds execute bits and turns errno values into typed
 * exceptions. rotate_files decides whether a rotation is due and leaves the renames to
 * shift_numbered_files, which reports a step to its observer before making it. The helpers that
 * test a path answer false on failure, while those that act or measure raise through
 * raise_os_error. No state is kept between calls, so the files on disk are the whole record of
 * earlier rotations.
 */
#include "common/qor_filetools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/qor_errors.hpp"

namespace qor {

std::string path_join(std::string_view directory, std::string_view name) {
  // An absolute name discards the directory. An empty name after "logs" yields "logs/", and an
  // empty directory yields the name alone.
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string out(directory);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string os_error_text(int error) { return "[Errno " + std::to_string(error) + "] " + std::strerror(error); }

std::string os_error_text(int error, std::string_view path) { return os_error_text(error) + ": " + py_str_repr(path); }

void raise_os_error(int error, const std::string& path) {
  const std::string message = os_error_text(error, path);
  if (error == ENOENT) throw FileNotFoundError(message);
  if (error == EEXIST) throw FileExistsError(message);
  if (error == EACCES || error == EPERM) throw PermissionError(message);
  throw OSError(message);
}

namespace {


// Like os.path.exists / isdir: links followed, any failure counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool is_directory(std::string_view path) {
  struct stat st {};
  // stat needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string p(path);
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}


// A name that is taken, links included (a dangling link too).
bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) raise_os_error(errno, path);
}

void rename_file(const std::string& from, const std::string& to) {
  // The error names the source path, even when the target made the call fail.
  if (::rename(from.c_str(), to.c_str()) != 0) raise_os_error(errno, from);
}

long long file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) raise_os_error(errno, path);
  return static_cast<long long>(st.st_size);
}

std::string copy_name(const std::string& full_path, long long n) { return full_path + "." + std::to_string(n); }

}  // namespace

void shift_numbered_files(const std::string& path, long long count, const RotationObserver& observer) {
  const auto removing = [&](const std::string& target) {
    if (observer) observer(true, target);
    remove_file(target);
  };
  const auto renaming = [&](const std::string& source, const std::string& target) {
    if (observer) observer(false, target);
    rename_file(source, target);
  };
  // Counting down empties each slot before the next lower copy needs it. With count 3, .2 goes to
  // .3, then .1 to .2, and the live file to .1 below. A gap in the numbering is skipped.
  for (long long i = count - 1; i > 0; --i) {
    const std::string source = copy_name(path, i);
    if (!lexists(source)) continue;
    const std::string target = copy_name(path, i + 1);
    if (lexists(target)) removing(target);
    renaming(source, target);
  }
  const std::string first_copy = copy_name(path, 1);
  if (lexists(first_copy)) removing(first_copy);  // only when the loop made no pass
  if (lexists(path)) renaming(path, first_copy);
}

namespace filetools_detail {

void rotate_files(const RotationReporter& reporter, std::string_view log_directory,
                  std::string_view log_filename, long long max_bytes, long long max_count) {
  reporter.verbose("RotateFiles for %s Progressing.");
  if (!is_directory(log_directory)) {
    reporter.debug("RotateFiles for %s is Complete with Result(LogDirectory:\"%s\" does not Exist).",
                   std::string(log_directory));
    return;
  }
  const std::string log_fullpath = path_join(log_directory, log_filename);
  if (!exists(log_fullpath)) {
    reporter.debug("RotateFiles for %s is Complete with Result(LogFilename:\"%s\" does not Exist).", log_fullpath);
    return;
  }
  // A file exactly at the limit is rotated: with max_bytes 1000, 999 bytes stay and 1000 move. The
  // size comes from a second stat, so a file that vanishes after the exists test raises here.
  if (max_bytes > file_size(log_fullpath)) {
    reporter.verbose("RotateFiles for %s is Complete with Result(LogFilename:\"%s\" does not Excede MaxBytes:\"%i\").",
                     log_fullpath, max_bytes);
    return;
  }
  reporter.verbose("RotateFiles for %s Progressing with Step(Rotate).");
  shift_numbered_files(log_fullpath, max_count, [&](bool removal, const std::string& target) {
    reporter.debug(removal ? "RotateFiles for %s Progressing with RemovalTarget(%s)."
                           : "RotateFiles for %s Progressing with RotationTarget(%s).",
                   target);
  });
  reporter.verbose("RotateFiles for %s is Complete.");
}

}  // namespace filetools_detail

void make_executable(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const mode_t mode = st.st_mode & 07777;
  // For mode 0640 the read bits 0440 shifted right by two give 0110, so the result is 0750. The
  // bits above 0777 are carried along, since chmod would otherwise clear them.
  const mode_t wanted = mode | ((mode & 0444) >> 2);
  if (::chmod(path.c_str(), wanted) != 0) raise_os_error(errno, path);
}

}  // namespace qor
