#include "cues/qor_TipSetProviderInstrument.hpp"

#include <cstdio>
#include <ctime>
#include <utility>

namespace qor {

TipSet::TipSet(std::string ident, std::string name, std::string source, std::optional<std::vector<std::string>> body,
               std::optional<std::string> etag, std::optional<std::chrono::system_clock::time_point> term)
    : ident(std::move(ident)),
      name(std::move(name)),
      source(std::move(source)),
      body(std::move(body)),
      etag(std::move(etag)),
      term(term) {}

std::string naive_datetime_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(when);
  const auto secs = floor<seconds>(micros);
  const long long fraction = (micros - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction != 0) std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06lld", fraction);
  return buf;
}

}  // namespace qor
