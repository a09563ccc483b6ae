#include "common/qor_bytestools.hpp"

#include "common/qor_errors.hpp"

namespace qor {

std::string render_as_paired_hex(std::span<const std::uint8_t> source) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(source.size() * 3);
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(digits[source[i] >> 4]);
    out.push_back(digits[source[i] & 0x0F]);
  }
  return out;
}

std::string render_as_paired_hex(std::string_view source) {
  return render_as_paired_hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(source.data()), source.size()));
}

std::string render_as_paired_hex(const std::vector<int>& source) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(source.size());
  for (int v : source) {
    if (v < 0 || v > 255) throw ValueError("byte must be in range(0, 256)");
    bytes.push_back(static_cast<std::uint8_t>(v));
  }
  return render_as_paired_hex(std::span<const std::uint8_t>(bytes));
}

}  // namespace qor
