// The tip-set record: one named indicator set from the settings' list of
// tip-set sources, with the content and freshness of its last download.
// The provider instrument that downloads and queries the sets builds on it.
//
// A plain value: not synchronised; share it read-only or copy it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qor {

struct TipSet {
  std::string ident;   // the set's identifier, such as "tor_exitnode_list"
  std::string name;    // display name
  std::string source;  // server path the set is downloaded from
  // The indicator texts in the order the set yields them; none before the
  // first download.
  std::optional<std::vector<std::string>> body;
  std::optional<std::string> etag;  // the reply's "ETag", none when it had none
  // Until when the set stays fresh: a time on the UTC scale, shown without a
  // zone ("2024-05-01 12:00:00.250000"); none before the first download.
  std::optional<std::chrono::system_clock::time_point> term;

  TipSet() = default;
  TipSet(std::string ident, std::string name, std::string source,
         std::optional<std::vector<std::string>> body = std::nullopt, std::optional<std::string> etag = std::nullopt,
         std::optional<std::chrono::system_clock::time_point> term = std::nullopt);
};

// The text form of a time without zone: "2024-05-01 12:00:00", with
// ".ffffff" only when the microseconds are not zero.
std::string naive_datetime_text(std::chrono::system_clock::time_point when);

}  // namespace qor
