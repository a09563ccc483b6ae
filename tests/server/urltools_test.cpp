// URL value and parser: the parse and failure tables, text forms, equality,
// and the shared cache (identity, eviction, failures not stored, threads).
#include "server/qor_urltools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using qor::Url;
using qor::url_from_str;

struct ParseCase {
  const char* text;
  const char* scheme;
  const char* host;
  std::optional<long long> port;
  std::optional<std::string> path;
  const char* fullpath;
  const char* fullhost;
  bool secure;
};

TEST(UrlFromStr, ParsesTheTable) {
  const ParseCase cases[] = {
      {"https://host.example:8443/api/x", "https", "host.example", 8443, "/api/x", "/api/x", "host.example:8443", true},
      {"https://host.example", "https", "host.example", std::nullopt, std::nullopt, "/", "host.example", true},
      {"https://host.example/", "https", "host.example", std::nullopt, "/", "/", "host.example", true},
      {"https://host.example:8443/", "https", "host.example", 8443, "/", "/", "host.example:8443", true},
      {"https://host.example/api/", "https", "host.example", std::nullopt, "/api/", "/api/", "host.example", true},
      {"http://host.example/api", "http", "host.example", std::nullopt, "/api", "/api", "host.example", false},
      {"HTTPS://host.example/api", "HTTPS", "host.example", std::nullopt, "/api", "/api", "host.example", false},
      {"https:host.example/api", "https", "host.example", std::nullopt, "/api", "/api", "host.example", true},
      {"https://host.example/api/x?key=a#top", "https", "host.example", std::nullopt, "/api/x?key=a#top",
       "/api/x?key=a#top", "host.example", true},
      {"https://host.example:08443/x", "https", "host.example", 8443, "/x", "/x", "host.example:8443", true},
      {"https://host.example:0/x", "https", "host.example", 0, "/x", "/x", "host.example:0", true},
      {"host.example:8443/api", "host.example", "8443", std::nullopt, "/api", "/api", "8443", false},
      {"https://", "https", "", std::nullopt, std::nullopt, "/", "", true},
      // Any mix of ":" and "/" after the separator; int() port forms.
      {"https:/:/host.example/a", "https", "host.example", std::nullopt, "/a", "/a", "host.example", true},
      {"https://h: +42 /a", "https", "h", 42, "/a", "/a", "h:42", true},
      {"https://user@[h]/a", "https", "user@[h]", std::nullopt, "/a", "/a", "user@[h]", true},
      // A bracketed IPv6 host is one host, with or without a port.
      {"https://[::1]:8443/api", "https", "[::1]", 8443, "/api", "/api", "[::1]:8443", true},
      {"https://[fe80::1]/x", "https", "[fe80::1]", std::nullopt, "/x", "/x", "[fe80::1]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Url url = qor::parse_url(c.text);
    EXPECT_EQ(url.scheme(), c.scheme);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(url.port(), c.port);
    EXPECT_EQ(url.path(), c.path);
    EXPECT_EQ(url.fullpath(), c.fullpath);
    EXPECT_EQ(url.fullhost(), c.fullhost);
    EXPECT_EQ(url.secure(), c.secure);
    EXPECT_FALSE(url.query().has_value());
    EXPECT_FALSE(url.fragment().has_value());
    EXPECT_EQ(*url_from_str(c.text), url);
  }
}

TEST(UrlFromStr, FailuresAreRaisedAndNeverCached) {
  const char* bad[] = {
      "host.example/api",               // no scheme separator
      "https://host.example:abc/api",   // port not a number
      "https://host.example:/api",      // empty port
      "https://fe80::1:8443/api",       // more than one ":" in the host part
      "https://[::1:8443/api",          // an unclosed bracket
      "https://[::1]x/api",             // text after a bracketed host
      "https://[::1]:/api",             // empty port after a bracketed host
      "https://h:99999999999999999999/", // beyond the integer type
      "https://h:1_0/",
  };
  const std::size_t before = qor::url_cache_size();
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(url_from_str(text), qor::UrlParseError);
    EXPECT_THROW(url_from_str(text), qor::UrlParseError);  // fails again, nothing stored
  }
  EXPECT_THROW(url_from_str(std::optional<std::string>()), qor::UrlParseError);
  EXPECT_THROW(url_from_str(static_cast<const char*>(nullptr)), qor::UrlParseError);
  EXPECT_EQ(qor::url_cache_size(), before);
}

TEST(Url, TextFormsAndEquality) {
  const Url url("https", "host.example", std::string("/api/x"), 8443);
  EXPECT_EQ(url.url_text(), "https://host.example:8443/api/x");
  EXPECT_EQ(url.py_repr(),
            "Url(scheme=https, host=host.example, port=8443, secure=True, path=/api/x, query=None, fragment=None)");
  EXPECT_EQ(url_from_str("https://host.example:08443/x")->url_text(), "https://host.example:8443/x");
  EXPECT_EQ(url_from_str("https://host.example:8443/api/x")->url_text(), "https://host.example:8443/api/x");
  EXPECT_EQ(url_from_str("https://host.example:0/x")->url_text(), "https://host.example:0/x");

  EXPECT_EQ(Url("https", "h", std::string("/p"), std::nullopt, std::string("a=1"), std::string("top")).url_text(),
            "https://h/p?a=1#top");
  EXPECT_EQ(Url("https", "h", std::string("/p"), std::nullopt, std::string(""), std::string("")).url_text(),
            "https://h/p");
  const Url no_path("https", "host.example");
  EXPECT_EQ(no_path.url_text(), "https://host.example");
  EXPECT_EQ(no_path.fullpath(), "/");
  EXPECT_EQ(Url("https", "h", std::string("")).fullpath(), "");

  EXPECT_EQ(*url_from_str("https://host.example/a"), *url_from_str("https://host.example/a"));
  EXPECT_NE(Url("https", "h", std::string("/a"), 8443), Url("https", "h", std::string("/a")));
  EXPECT_NE(Url("https", "h", std::nullopt), Url("https", "h", std::string("/")));
  // fullhost and fullpath are derived, not compared: equal inputs, equal values.
  EXPECT_EQ(Url("https", "h", std::string("/"), 1), qor::parse_url("https://h:1/"));
}

TEST(UrlFromStr, CacheSharesValuesAndDropsTheLeastRecentlyUsed) {
  const std::string watched = "https://cache-watched.example/a";
  const std::string kept = "https://cache-kept.example/a";
  const auto first = url_from_str(watched);
  EXPECT_EQ(url_from_str(watched).get(), first.get());  // the same stored value
  const auto kept_value = url_from_str(kept);

  // 127 other texts (`kept` and 126 fillers), touching `kept` as we go.
  for (std::size_t i = 0; i < qor::kUrlCacheCapacity - 2; ++i) {
    url_from_str("https://filler-" + std::to_string(i) + ".example/");
    url_from_str(kept);
  }
  EXPECT_EQ(url_from_str(watched).get(), first.get());  // 127 others: still held, now recent again

  // 128 further distinct texts drop it.
  for (std::size_t i = 0; i < qor::kUrlCacheCapacity; ++i) {
    url_from_str("https://other-" + std::to_string(i) + ".example/");
  }
  EXPECT_EQ(qor::url_cache_size(), qor::kUrlCacheCapacity);
  const auto again = url_from_str(watched);
  EXPECT_NE(again.get(), first.get());  // parsed anew
  EXPECT_EQ(*again, *first);            // and equal
  EXPECT_EQ(first->host(), "cache-watched.example");  // a dropped value stays valid for its holder
}

TEST(UrlFromStr, ConcurrentLookupsAgree) {
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 2000; ++i) {
        const std::string text = "https://h" + std::to_string((i + t) % 200) + ".example:" +
                                 std::to_string(1000 + i % 7) + "/p";
        const auto url = url_from_str(text);
        if (url->url_text() != text) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_LE(qor::url_cache_size(), qor::kUrlCacheCapacity);
}

}  // namespace
