// Fuzzes the JSONPath parser and evaluator. Input: the path on the first
// line, then a JSON document to evaluate it over (when it parses).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/qor_json.hpp"
#include "common/qor_jsonpath.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view path_text = input.substr(0, newline);
  const std::string_view document_text = newline == std::string_view::npos ? "" : input.substr(newline + 1);
  try {
    const qor::JsonPath path = qor::JsonPath::parse(path_text);
    qor::Json document = nullptr;
    try {
      document = qor::json_loads(document_text);
    } catch (const std::exception&) {
      document = qor::Json::object({{"Hostname", "h"}, {"Data", qor::Json::array({1, "x"})}});
    }
    for (const qor::Json* value : path.find(document)) {
      if (value == nullptr) __builtin_trap();
    }
  } catch (const qor::JsonPathError&) {
  }
  return 0;
}
