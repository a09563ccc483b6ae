// Helpers of the application tests: a host root with the site directories,
// the start-up log's entries without their time stamps, and a temporary C
// stream whose text can be read back.
#pragma once

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/qor_StartupLog.hpp"
#include "support/qor_test_support.hpp"

namespace qor::test {

// QOR_HOST_ROOT pointing at a fresh folder with the site log and data
// directories, for the scope.
class AppHostRoot {
 public:
  AppHostRoot() : env_("QOR_HOST_ROOT", dir_.path().string()) {
    std::filesystem::create_directories(logs());
    std::filesystem::create_directories(data());
  }
  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path logs() const { return dir_.path() / "Library/Logs/OrmsteadWorks/Obelon/Agent"; }
  std::filesystem::path data() const {
    return dir_.path() / "Library/Application Support/OrmsteadWorks/Obelon/Agent";
  }
  std::filesystem::path startup_log() const { return logs() / "owk-obelon-agent-apphost.log"; }
  std::string startup_log_text() const {
    return std::filesystem::exists(startup_log()) ? read_file(startup_log()) : std::string();
  }
  // The start-up log's lines with the time stamp prefix removed.
  std::vector<std::string> startup_lines() const {
    static const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d -/- )");
    std::vector<std::string> lines;
    std::string text = startup_log_text();
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      lines.push_back(std::regex_replace(text.substr(pos, end - pos), prefix, ""));
      pos = end + 1;
    }
    return lines;
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// A C stream on a temporary file; `text()` reads what was written so far.
class CapturedStream {
 public:
  CapturedStream() : file_(std::tmpfile()) {}
  ~CapturedStream() { std::fclose(file_); }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  std::FILE* get() const { return file_; }
  std::string text() const {
    std::fflush(file_);
    const long end = std::ftell(file_);
    std::string out(static_cast<std::size_t>(end), '\0');
    std::rewind(file_);
    const std::size_t n = std::fread(out.data(), 1, out.size(), file_);
    out.resize(n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace qor::test
