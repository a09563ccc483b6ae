// The canned start-up greeting the instrument registry writes to the log
// once: "Message from Obelon: " and one of twelve fixed lines, chosen at
// random. Thread-safe (the generator is guarded); nothing blocks.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qor {

// The twelve lines, in their fixed order.
const std::array<std::string_view, 12>& get_response_lines();

// "Message from Obelon: {0}" with one of the twelve lines, each equally likely.
std::string get_response();

}  // namespace qor
