// Bytes as readable hexadecimal: "00 FF 10", two upper-case digits per
// byte, single spaces between, one line. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

std::string render_as_paired_hex(std::string_view source);
std::string render_as_paired_hex(std::span<const std::uint8_t> source);
// A sequence of integers, each from 0 to 255; another value raises
// ValueError("byte must be in range(0, 256)").
std::string render_as_paired_hex(const std::vector<int>& source);

}  // namespace qor
