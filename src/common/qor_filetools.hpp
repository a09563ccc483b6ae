// Numbered file rotation ("agent.log" -> "agent.log.1" -> ... -> ".N") for
// the log file and the update log, and `make_executable`. Stateless; one
// caller rotates a given family at a time.
// Every file-system call is separate and blocks on the file system; errors
// of the file system are raised as OSError and leave done renames in place.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>

#include "common/qor_pytext.hpp"

namespace qor {

// os.path.join of two parts.
std::string path_join(std::string_view directory, std::string_view name);

// Python's OSError text of an errno value: "[Errno N] text", and with a
// path "[Errno N] text: 'path'" (the path in its repr form).
std::string os_error_text(int error);
std::string os_error_text(int error, std::string_view path);

// Raises the OSError kind Python gives for `error` (FileNotFoundError,
// FileExistsError, PermissionError, else OSError) with its
// "[Errno N] text: 'path'" message.
[[noreturn]] void raise_os_error(int error, const std::string& path);

// Hears each step of a rotation before it is made: the copy about to be
// removed (`removal` true) or the name a file is about to be renamed to.
using RotationObserver = std::function<void(bool removal, const std::string& target)>;

// The renames of a numbered rotation: copies path.(count-1) .. path.1 each
// move one number up (the one landing on an existing copy replaces it),
// then `path` itself becomes path.1; with `count` below 2 the old path.1 is
// removed first. A link counts as a file: it is moved or removed itself,
// never followed. The first failing call raises OSError (raise_os_error)
// and leaves the renames done so far in place.
void shift_numbered_files(const std::string& path, long long count, const RotationObserver& observer = {});

// What rotation needs of the object it runs for: its display text and its
// logger mix-in (LoggingClass / LoggingModule operations).
template <class H>
concept RotationHost = requires(const H& host) {
  { host.identification() } -> std::convertible_to<std::string>;
  host._logger_debug("%s", std::string());
  host._logger_verbose("%s", std::string());
};

namespace filetools_detail {

// Type-erased access to the host: identification is read afresh for each
// message, as the host may change it.
class RotationReporter {
 public:
  virtual ~RotationReporter() = default;
  virtual void debug(std::string_view tmpl) const = 0;
  virtual void debug(std::string_view tmpl, const std::string& arg) const = 0;
  virtual void verbose(std::string_view tmpl) const = 0;
  virtual void verbose(std::string_view tmpl, const std::string& arg, long long number) const = 0;
};

template <class H>
class ReporterFor final : public RotationReporter {
 public:
  explicit ReporterFor(const H& host) : host_(host) {}
  void debug(std::string_view tmpl) const override { host_._logger_debug(tmpl, ident()); }
  void debug(std::string_view tmpl, const std::string& arg) const override {
    host_._logger_debug(tmpl, ident(), arg);
  }
  void verbose(std::string_view tmpl) const override { host_._logger_verbose(tmpl, ident()); }
  void verbose(std::string_view tmpl, const std::string& arg, long long number) const override {
    host_._logger_verbose(tmpl, ident(), arg, number);
  }

 private:
  std::string ident() const { return std::string(host_.identification()); }
  const H& host_;
};

void rotate_files(const RotationReporter& reporter, std::string_view log_directory,
                  std::string_view log_filename, long long max_bytes, long long max_count);

}  // namespace filetools_detail

// Once the live file (log_directory joined with log_filename) is at least
// `max_bytes` long, it becomes copy ".1" and copies 1..max_count-1 move one
// number up (the one landing on an existing copy replaces it). A missing
// directory or live file is logged and nothing changes. Never creates or
// writes the live file.
template <RotationHost H>
void rotate_files(const H& host_instrument, std::string_view log_directory, std::string_view log_filename,
                  long long max_bytes, long long max_count) {
  filetools_detail::rotate_files(filetools_detail::ReporterFor<H>(host_instrument), log_directory,
                                 log_filename, max_bytes, max_count);
}

// Sets the execute bit beside each read bit that is set (644 -> 755) on a
// regular file (links followed); anything else is left alone.
void make_executable(const std::string& path);

}  // namespace qor
