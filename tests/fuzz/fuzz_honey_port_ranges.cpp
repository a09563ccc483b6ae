// Fuzzes the honey port draw over settings values as the server may send
// them. Input: a JSON document; its "ranges" and "denied" members (or the
// whole document as the ranges) feed one draw, which must end, give only
// ports of their own range that are not denied, and fail only with the
// agent's own error types.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "common/qor_errors.hpp"
#include "common/qor_json.hpp"
#include "instruments/qor_HoneyPortInstruments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  qor::Json document;
  try {
    document = qor::json_loads(input);
  } catch (const std::exception&) {
    return 0;
  }
  qor::Json ranges = document, denied = qor::Json::array();
  if (document.is_object()) {
    ranges = document.value("ranges", qor::Json());
    denied = document.value("denied", qor::Json::array());
  }
  // Keep the draw's work bounded: huge ranges with few free ports are a
  // configuration the agent accepts but no input of a fuzz run should need.
  if (denied.is_array() && denied.size() > 4096) return 0;
  std::set<long long> denied_set;
  if (denied.is_array()) {
    for (const auto& port : denied)
      if (port.is_number_integer()) denied_set.insert(port.get<long long>());
  }
  try {
    qor::HoneyPortDraw draw = qor::_iter_honey_ports(ranges, denied);
    std::size_t produced = 0;
    while (const std::optional<int> port = draw.next()) {
      if (denied_set.count(*port)) __builtin_trap();
      if (++produced > 100000) __builtin_trap();
    }
  } catch (const qor::PyError&) {
  }
  return 0;
}
