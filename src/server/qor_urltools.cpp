#include "server/qor_urltools.hpp"

#include <charconv>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace qor {

namespace {

std::string optional_text(const std::optional<std::string>& value) {
  return value ? *value : std::string("None");
}

bool is_int_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Base-10 integer text as int() reads it: white space around, an optional
// sign, then digits only (leading zeros dropped). Values beyond long long
// are refused rather than wrapped.
std::optional<long long> parse_port(std::string_view text) {
  while (!text.empty() && is_int_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_int_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// Lets the index be searched with a string_view, without building a key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The shared cache: a recency list (front = most recent) and an index into it.
class UrlCache {
 public:
  std::shared_ptr<const Url> find(std::string_view key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  std::shared_ptr<const Url> insert(std::string key, std::shared_ptr<const Url> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      // Another thread parsed the same text meanwhile: keep one value.
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    if (order_.size() >= kUrlCacheCapacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(std::move(key), std::move(value));
    index_.emplace(order_.front().first, order_.begin());
    return order_.front().second;
  }

  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.size();
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const Url>>;
  std::mutex mutex_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator, TextHash, std::equal_to<>> index_;
};

UrlCache& url_cache() {
  static UrlCache* cache = new UrlCache();  // lives until the process ends
  return *cache;
}

}  // namespace

Url::Url(std::string scheme, std::string host, std::optional<std::string> path,
         std::optional<long long> port, std::optional<std::string> query,
         std::optional<std::string> fragment)
    : scheme_(std::move(scheme)),
      host_(std::move(host)),
      port_(port),
      secure_(scheme_ == "https"),
      path_(std::move(path)),
      fullpath_(path_ ? *path_ : std::string("/")),
      query_(std::move(query)),
      fragment_(std::move(fragment)),
      fullhost_(port_ ? host_ + ":" + std::to_string(*port_) : host_) {}

std::string Url::url_text() const {
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  if (path_) out += *path_;
  if (query_ && !query_->empty()) out += "?" + *query_;
  if (fragment_ && !fragment_->empty()) out += "#" + *fragment_;
  return out;
}

std::string Url::py_repr() const {
  return "Url(scheme=" + scheme_ + ", host=" + host_ +
         ", port=" + (port_ ? std::to_string(*port_) : std::string("None")) +
         ", secure=" + (secure_ ? "True" : "False") + ", path=" + optional_text(path_) +
         ", query=" + optional_text(query_) + ", fragment=" + optional_text(fragment_) + ")";
}

bool Url::operator==(const Url& other) const {
  return scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_ &&
         secure_ == other.secure_ && path_ == other.path_ && query_ == other.query_ &&
         fragment_ == other.fragment_;
}

// The parser knows a scheme, a host, an optional port and a path, nothing
// more: "?", "#", brackets and "@" are ordinary characters, and nothing is
// lower-cased, trimmed or decoded.
Url parse_url(std::string_view source) {
  const auto colon = source.find(':');
  if (colon == std::string_view::npos) {
    throw UrlParseError("URL has no scheme separator: " + std::string(source));
  }
  std::string scheme(source.substr(0, colon));
  std::string_view tail = source.substr(colon + 1);
  // Any run of ":" and "/" after the scheme separator is skipped.
  const auto start = tail.find_first_not_of(":/");
  tail = start == std::string_view::npos ? std::string_view() : tail.substr(start);

  std::string_view host_part = tail;
  std::optional<std::string> path;
  if (const auto slash = tail.find('/'); slash != std::string_view::npos) {
    host_part = tail.substr(0, slash);
    path = std::string(tail.substr(slash));
  }

  std::optional<long long> port;
  std::string host(host_part);
  // A bracketed IPv6 address is one host, brackets kept, so that `fullhost`
  // and the URL text stay usable; only a ":port" may follow it.
  if (host_part.starts_with('[')) {
    const auto close = host_part.find(']');
    if (close != std::string_view::npos) {
      host = std::string(host_part.substr(0, close + 1));
      const std::string_view rest = host_part.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') throw UrlParseError("URL has text after a bracketed host: " + std::string(source));
        port = parse_port(rest.substr(1));
        if (!port) throw UrlParseError("URL port is not a base-10 integer: " + std::string(source));
      }
      return Url(std::move(scheme), std::move(host), std::move(path), port);
    }
  }
  if (const auto sep = host_part.find(':'); sep != std::string_view::npos) {
    if (host_part.find(':', sep + 1) != std::string_view::npos) {
      throw UrlParseError("URL host part has more than one ':': " + std::string(source));
    }
    host = std::string(host_part.substr(0, sep));
    port = parse_port(host_part.substr(sep + 1));
    if (!port) throw UrlParseError("URL port is not a base-10 integer: " + std::string(source));
  }
  return Url(std::move(scheme), std::move(host), std::move(path), port);
}

std::shared_ptr<const Url> url_from_str(std::string_view source) {
  auto& cache = url_cache();
  if (auto hit = cache.find(source)) return hit;
  // Parsed outside the lock; a failure throws before anything is stored.
  auto parsed = std::make_shared<const Url>(parse_url(source));
  return cache.insert(std::string(source), std::move(parsed));
}

std::shared_ptr<const Url> url_from_str(const std::string& source) {
  return url_from_str(std::string_view(source));
}

std::shared_ptr<const Url> url_from_str(const char* source) {
  if (source == nullptr) throw UrlParseError("URL source is absent");
  return url_from_str(std::string_view(source));
}

std::shared_ptr<const Url> url_from_str(const std::optional<std::string>& source) {
  if (!source) throw UrlParseError("URL source is absent");
  return url_from_str(std::string_view(*source));
}

std::size_t url_cache_size() { return url_cache().size(); }

}  // namespace qor
