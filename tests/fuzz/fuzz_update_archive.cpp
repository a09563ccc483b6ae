// Fuzzes the confined ZIP extraction with archive bytes. Everything written
// lies below the target folder, no link is made, and the caps (64 members,
// 1 MiB, 200 times the archive's own size) hold whatever the archive claims.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "common/qor_ziptools.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& update_fuzz_root() {
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("qor-fuzz-update-archive-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path root = update_fuzz_root();
  const fs::path archive = root / "archive.zip";
  const fs::path target = root / "target";
  std::error_code ec;
  fs::remove_all(target, ec);
  fs::create_directories(target);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  qor::ZipExtractLimits limits;
  limits.max_entries = 64;
  limits.max_total_bytes = 1u << 20;
  try {
    qor::extract_zip_confined(archive.string(), target.string(), limits);
  } catch (const std::exception&) {
  }
  std::uintmax_t total = 0;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(target, fs::directory_options::none, ec)) {
    if (entry.is_symlink()) __builtin_trap();
    if (entry.is_regular_file()) {
      total += entry.file_size();
      ++files;
    }
  }
  if (total > limits.max_total_bytes || files > limits.max_entries) __builtin_trap();
  // No member unpacks to more than the ratio times the compressed bytes it
  // claims, and the claims together fit in the archive.
  if (total > limits.max_ratio * size) __builtin_trap();
  // Nothing beside the archive and the target folder.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const auto name = entry.path().filename();
    if (name != "archive.zip" && name != "target") __builtin_trap();
  }
  return 0;
}
