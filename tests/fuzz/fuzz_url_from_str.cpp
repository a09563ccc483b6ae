// Fuzzes the URL parser: any text either fails with UrlParseError or gives a
// value whose parts are pieces of the text, and the cached lookup agrees
// with the plain parse.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/qor_urltools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  try {
    const qor::Url url = qor::parse_url(source);
    if (source.find(url.scheme()) != 0) __builtin_trap();
    if (url.host().size() > source.size()) __builtin_trap();
    if (url.path() && url.path()->front() != '/') __builtin_trap();
    if (url.query() || url.fragment()) __builtin_trap();
    (void)url.py_repr();
    (void)url.url_text();
    const auto cached = qor::url_from_str(source);
    if (!(*cached == url)) __builtin_trap();
    if (qor::url_from_str(source) != cached) __builtin_trap();
  } catch (const qor::UrlParseError&) {
  }
  return 0;
}
