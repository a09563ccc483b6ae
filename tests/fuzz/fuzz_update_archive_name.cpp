// Fuzzes the update archive's name and its versioned directory. Input: the
// first byte picks the source (even: a Content-Disposition value, odd: the
// reply's URL), the rest is that text. A name that comes out is one path
// part (no "/", not "", "." or "..", no control character), the versioned
// directory lies directly below the update directory, and a name that is
// taken gives a versioned directory that the pruning lists.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/qor_errors.hpp"
#include "instruments/qor_ObelonAgentUpdateInstrument.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::string> name;
  if ((data[0] & 1) == 0) {
    try {
      name = qor::update_archive_name_from_disposition(text);
    } catch (const qor::IndexError&) {
      return 0;
    }
  } else {
    name = qor::update_archive_base_name(text);
  }
  if (!name) return 0;
  if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos) __builtin_trap();
  for (const char c : *name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
  }
  const std::string root = qor::update_splitext_root(*name);
  if (root.empty() || root.find('/') != std::string::npos) __builtin_trap();
  const std::string directory = qor::update_path_join("/updates", root);
  if (directory != "/updates/" + root) __builtin_trap();
  // A name that is taken gives a folder the pruning lists.
  if (qor::update_archive_name_is_pruned(*name) && !root.starts_with("owk_obelon_agent")) __builtin_trap();
  return 0;
}
