// Helpers of the benchmarks that measure a Python peer in the same run.
//
// peer_path(name): bench/peers/<name> beside this file.
// run_peer(args): runs Debian's /usr/bin/python3 with `args`, returns its
// standard output parsed as one JSON object (a discarded value when the
// peer failed or printed something else).
// run_peer_command(command, output): the same for a shell command line;
// what the peer printed goes to `output` (for the skip message).
// median(values): the middle value (the mean of the two middle ones).
// process_cpu_us(): the CPU time of this process in microseconds.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/qor_json.hpp"

namespace qor::bench {

inline std::string peer_path(const std::string& name) {
  return (std::filesystem::path(__FILE__).parent_path() / "peers" / name).string();
}

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline Json run_peer_command(const std::string& command, std::string* output = nullptr) {
  std::string text;
  FILE* peer = ::popen(command.c_str(), "r");
  if (!peer) return Json(Json::value_t::discarded);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, peer)) text.append(buf, n);
  const int rc = ::pclose(peer);
  if (output) *output = text;
  if (rc != 0) return Json(Json::value_t::discarded);
  Json parsed = Json::parse(text, nullptr, false);
  return parsed.is_object() ? parsed : Json(Json::value_t::discarded);
}

inline Json run_peer(const std::vector<std::string>& args) {
  std::string command = "/usr/bin/python3";
  for (const auto& a : args) command += " " + shell_quote(a);
  return run_peer_command(command);
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

inline double process_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

inline double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

}  // namespace qor::bench
