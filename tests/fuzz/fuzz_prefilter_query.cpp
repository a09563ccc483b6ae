// Fuzzes the prefilter query: a definitions reply as the server would send
// it, matched against a fuzzed cue. Input: the reply body on the first line,
// the cue's facility on the second, the cue's data (JSON, or else taken as
// a text) in the rest. find_match must never throw or crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/qor_json.hpp"
#include "cues/qor_CuePrefilteringProviderInstrument.hpp"

namespace {

std::string_view take_line(std::string_view& rest) {
  const std::size_t newline = rest.find('\n');
  const std::string_view line = rest.substr(0, newline);
  rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view reply = take_line(rest);
  const std::string_view facility = take_line(rest);

  auto prefilter = std::make_shared<qor::CuePrefilteringProviderInstrument>();
  prefilter->set_hostname_source([] { return std::string("fuzz-host"); });
  try {
    // What the refresh takes: any value that parses and is not empty.
    qor::Json definitions = qor::json_loads(reply);
    if (!qor::py_truthy(definitions)) return 0;
    prefilter->_publish_definitions(std::move(definitions));
  } catch (const std::exception&) {
    return 0;
  }
  qor::Json cue_data;
  try {
    cue_data = qor::json_loads(rest);
  } catch (const std::exception&) {
    cue_data = std::string(rest);
  }
  std::shared_ptr<const qor::CueSchema> cue;
  try {
    cue = std::make_shared<qor::CueSchema>(std::string(facility), 1, std::move(cue_data));
  } catch (const std::exception&) {
    return 0;
  }
  // find_match reports every failure of the query itself: nothing escapes.
  (void)prefilter->find_match(cue);
  return 0;
}
