// Unpacks a ZIP archive below one directory and never outside it.
//
// Member names are checked before anything is written: an absolute name, a
// name with a ".." part, and a name holding NUL or a control character are
// skipped; "" and "." parts are dropped. Links stored in the archive are
// skipped, permission bits stored in it are not applied: directories are
// made 0700, files 0600, each opened relative to its parent's descriptor
// with O_NOFOLLOW, so a symbolic link at the target directory or anywhere
// inside it is refused rather than followed. Each file is written to a
// temporary file beside its name, synced and renamed over the name, so a
// crash or a failure never leaves a half-written member and a link standing
// at the name is replaced, not written through.
//
// Caps: the member count, the total of unpacked bytes, and each member's
// unpacked size against its compressed size. The sizes the archive claims
// are checked before the first byte is written; the bytes are counted again
// as they inflate, so an archive whose claims lie fails as soon as it
// passes a cap. The compressed sizes it claims, each and together, must fit
// in the archive's own size, or it is refused as inconsistent.
//
// Descriptors: the target, the folder written last and one more while a
// path is walked, whatever the number of folders; every folder whose
// entries changed is synced once all members are written.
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
  std::uint64_t max_total_bytes = std::uint64_t{512} << 20;  // 512 MiB
  // A member may unpack to at most this many times its compressed size.
  std::uint64_t max_ratio = 200;
};

// The path parts a member name is written under, or none when the member is
// skipped (absolute, "..", NUL or control characters, nothing left).
std::optional<std::vector<std::string>> zip_member_parts(std::string_view name);

// Extracts every member of `archive_path` below `directory` (which must be
// a directory, not a link). Raises OSError / ValueError with the reason
// ("File is not a zip file", a damaged member, a cap passed, a link in the
// way); the members written whole before the failure remain.
void extract_zip_confined(const std::string& archive_path, const std::string& directory,
                          const ZipExtractLimits& limits = {});

}  // namespace qor
