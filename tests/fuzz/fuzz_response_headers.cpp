// Fuzzes the response record's header handling: a received header list
// (lines "name: value"; a line without ": " is a name with an empty value)
// and a status on the first line go through the default response builder,
// the lookup and the masked text form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/qor_ObelonServerExchange.hpp"
#include "server/qor_httptools.hpp"

namespace {

class Reply : public qor::ServerLiveReply {
 public:
  Reply(int status, std::vector<qor::HeaderList::Entry> pairs, std::string body)
      : status_(status), pairs_(std::move(pairs)), body_(std::move(body)) {}
  int status() const override { return status_; }
  std::string reason() const override { return "Reason"; }
  const std::vector<qor::HeaderList::Entry>& header_pairs() const override { return pairs_; }
  std::string read_body() override { return body_; }

 private:
  int status_;
  std::vector<qor::HeaderList::Entry> pairs_;
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = input.find('\n', start);
    lines.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  int status = 0;
  for (char c : lines.front().substr(0, 3)) {
    if (c >= '0' && c <= '9') status = status * 10 + (c - '0');
  }
  std::vector<qor::HeaderList::Entry> pairs;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t sep = lines[i].find(": ");
    if (sep == std::string_view::npos) {
      pairs.emplace_back(std::string(lines[i]), "");
    } else {
      pairs.emplace_back(std::string(lines[i].substr(0, sep)), std::string(lines[i].substr(sep + 2)));
    }
  }
  qor::ObelonServerRequest request("h", "/api/authorize", true, false, "POST",
                                   qor::HeaderList{{"Server-Token", "QQSERVERSECRETQQ"}}, std::string("{}"));
  Reply reply(status, pairs, "QQISSUEDSECRETQQ");
  const auto response = qor::ObelonServerResponse::from_request_data_and_response(request, reply);
  // One entry per distinct name, each holding the last value given for it.
  for (const auto& [name, value] : pairs) {
    const std::string* stored = response.response_headers.find(name);
    if (stored == nullptr) __builtin_trap();
    std::string last;
    for (const auto& [n, v] : pairs) {
      if (n == name) last = v;
    }
    if (*stored != last) __builtin_trap();
  }
  if (response.response_headers.size() > pairs.size()) __builtin_trap();
  for (const auto& [name, value] : pairs) (void)qor::get_header(response.response_headers, name);
  const std::string text = response.text_form();
  // Upper-case secrets: no escape of the text form ends in an upper-case
  // letter, so only an input that spells them itself can show them.
  if (input.find("SECRETQQ") == std::string_view::npos) {
    if (text.find("QQSERVERSECRETQQ") != std::string::npos) __builtin_trap();
    if (text.find("QQISSUEDSECRETQQ") != std::string::npos) __builtin_trap();
  }
  return 0;
}
