// Unpacks a ZIP archive below one directory and never outside it.
//
// Member names are checked before anything is written: an absolute name, a
// name with a ".." part, and a name holding NUL or a control character are
// skipped; "" and "." parts are dropped. Links stored in the archive are
// skipped, permission bits stored in it are not applied: directories are
// made 0700, files 0600, each opened relative to its parent's descriptor
// with O_NOFOLLOW, so a symbolic link at the target directory or anywhere
// inside it is refused rather than followed. An existing file of a member's
// name is replaced (unlinked, then created anew). The member count and the
// total of unpacked bytes are capped; past a cap the extraction fails.
//
// Stateless and thread-safe; blocks on disk I/O only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

struct ZipExtractLimits {
  std::size_t max_entries = 10000;
  std::uint64_t max_total_bytes = std::uint64_t{2} << 30;  // 2 GiB
};

// The path parts a member name is written under, or none when the member is
// skipped (absolute, "..", NUL or control characters, nothing left).
std::optional<std::vector<std::string>> zip_member_parts(std::string_view name);

// Extracts every member of `archive_path` below `directory` (which must be
// a directory, not a link). Raises OSError / ValueError with the reason
// ("File is not a zip file", a damaged member, a cap passed, a link in the
// way); members written before the failure remain.
void extract_zip_confined(const std::string& archive_path, const std::string& directory,
                          const ZipExtractLimits& limits = {});

}  // namespace qor
