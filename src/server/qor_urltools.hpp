// The URL value every server request starts from, and its one parser.
//
// `Url` is an immutable value: scheme, host, optional port, path, query and
// fragment as given, with `secure`, `fullpath` and `fullhost` derived once by
// the constructor. `url_from_str` breaks an absolute URL text into one and
// shares its results through a process-wide least-recently-used cache of 128
// entries keyed by the exact text; a failed parse stores nothing.
//
// Thread-safety: `Url` values never change and need no lock; the cache is
// guarded by one mutex (held only for the lookup and the insertion, never
// while parsing). Nothing blocks.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/qor_errors.hpp"
#include "common/qor_pytext.hpp"

namespace qor {

// A text that is not a URL this parser accepts.
QOR_DEFINE_PY_ERROR(UrlParseError, ValueError);

class Url : public PyObject {
 public:
  Url(std::string scheme, std::string host, std::optional<std::string> path = std::nullopt,
      std::optional<long long> port = std::nullopt, std::optional<std::string> query = std::nullopt,
      std::optional<std::string> fragment = std::nullopt);

  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  const std::optional<long long>& port() const { return port_; }
  bool secure() const { return secure_; }
  const std::optional<std::string>& path() const { return path_; }
  // The path, or "/" when there is none.
  const std::string& fullpath() const { return fullpath_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // "host:port" when a port is given, else the host.
  const std::string& fullhost() const { return fullhost_; }

  // "scheme://host[:port][path][?query][#fragment]" (the path as given, so a
  // value without a path prints no "/"; empty query and fragment add nothing).
  std::string url_text() const;
  // "Url(scheme=..., host=..., port=..., secure=..., path=..., query=..., fragment=...)".
  std::string py_repr() const override;
  std::string py_str() const override { return url_text(); }
  std::string py_type_name() const override { return "Url"; }

  // Compares the given fields and `secure`; the derived texts are not compared.
  bool operator==(const Url& other) const;

 private:
  std::string scheme_;
  std::string host_;
  std::optional<long long> port_;
  bool secure_;
  std::optional<std::string> path_;
  std::string fullpath_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string fullhost_;
};

// Parses `source` (see the parser rules in the source file); throws
// UrlParseError. A repeated text returns the same shared value while it
// stays in the cache.
std::shared_ptr<const Url> url_from_str(std::string_view source);
std::shared_ptr<const Url> url_from_str(const std::string& source);
// An absent source (nullopt, a null pointer) fails before any parsing.
std::shared_ptr<const Url> url_from_str(const char* source);
std::shared_ptr<const Url> url_from_str(const std::optional<std::string>& source);

// The parse alone, bypassing the cache (the fuzz harness and tests use it).
Url parse_url(std::string_view source);

// The cache's bound.
inline constexpr std::size_t kUrlCacheCapacity = 128;
// Number of entries the cache holds now.
std::size_t url_cache_size();

}  // namespace qor
