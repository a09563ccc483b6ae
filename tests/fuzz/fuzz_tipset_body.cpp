// Fuzzes a tip-set reply through the provider's parsing block: the first
// line is the Content-Type header (absent when empty), an optional second
// line starting "Cache-Control: " gives that header, the rest is the body.
// The parser is chosen by the content type; every text entry must then be
// found by the membership test and counted once.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cues/qor_TipSetProviderInstrument.hpp"
#include "server/qor_httptools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\n');
  const std::string_view content_type = input.substr(0, first);
  input = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
  qor::HeaderList headers;
  if (!content_type.empty()) headers.set("Content-Type", std::string(content_type));
  constexpr std::string_view kCache = "Cache-Control: ";
  if (input.substr(0, kCache.size()) == kCache) {
    const std::size_t end = input.find('\n');
    headers.set("Cache-Control", std::string(input.substr(kCache.size(), end == std::string_view::npos
                                                                             ? std::string_view::npos
                                                                             : end - kCache.size())));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  const qor::TipSetParser parser =
      qor::get_tipset_parser(qor::get_header(headers, "Content-Type", std::string()).value_or(""));
  if (!parser) return 0;
  try {
    const qor::TipSetBody body = parser(input);
    if (body.size() != body.texts().size() + body.others().size()) __builtin_trap();
    for (const std::string& text : body.texts()) {
      if (!body.contains(text)) __builtin_trap();
    }
    if (parser == &qor::_text_parser && body.texts().empty()) __builtin_trap();  // at least the last part
    const qor::ObelonServerRequest request("h", "/t", true, false, "GET", qor::HeaderList{}, std::nullopt);
    const auto reply = qor::ObelonServerResponse::from_request_data(request, 200, "OK", headers, std::string(input));
    const qor::UtcTime now(std::chrono::seconds(1'700'000'000));
    const qor::UtcTime term = qor::get_expiration_from_response(&reply, 43200.0, now, nullptr,
                                                                [] { return std::chrono::system_clock::time_point(
                                                                         std::chrono::seconds(1'700'000'000)); });
    if (term > now + std::chrono::seconds(43200)) __builtin_trap();
    const qor::TipSet tipset("i", "n", std::string("/t"), body, std::nullopt, term);
    (void)tipset.text_form();
  } catch (const qor::PyError&) {
    // Refused bodies and headers are the parsing block's failures.
  }
  return 0;
}
