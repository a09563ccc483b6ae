#include "app/qor_StartupLog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>

#include "common/qor_logtools.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "settings/qor_SettingsSitePaths.hpp"

namespace qor::application {

std::string startup_log_path() { return host_path(get_site_logs_path(std::string(kStartupLogName))); }

std::string startup_log_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm fields{};
  localtime_r(&now, &fields);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S -/- ", &fields);
  return std::string(text, n);
}

namespace {

constexpr std::string_view kTracebackHeader = "Traceback (most recent call last):";

bool append_entry(const std::string& entry) {
  const std::string path = startup_log_path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (done < entry.size()) {
    const ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

void _write_log(std::string_view message, bool timestamp, std::string_view end) {
  bool written = false;
  try {
    std::string entry = timestamp ? startup_log_timestamp() : std::string();
    entry.append(message);
    entry.append(end);
    written = append_entry(entry);
  } catch (...) {
    written = false;
  }
  if (!written) {
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
  }
}

void _write_log_exception() {
  const std::exception_ptr error = std::current_exception();
  if (!error) return;
  for (const std::string& piece : exception_report_pieces(error)) {
    std::size_t pos = 0;
    while (pos < piece.size()) {
      std::size_t end = piece.find('\n', pos);
      if (end == std::string::npos) end = piece.size();
      const std::string_view line = std::string_view(piece).substr(pos, end - pos);
      if (!line.empty() && line != kTracebackHeader) _write_log(line);
      pos = end + 1;
    }
  }
}

}  // namespace qor::application
