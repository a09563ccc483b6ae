#include "common/qor_ziptools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>

#include "common/qor_errors.hpp"
#include "common/qor_filetools.hpp"
#include "common/qor_pytext.hpp"
#include "storage/qor_storagefiles.hpp"

namespace qor {
namespace {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The directory `name` inside `parent`, made 0700 when missing (`made` says
// whether it was); a link or a non-directory there is refused.
Fd open_subdirectory(int parent, const std::string& name, const std::string& shown, bool& made) {
  made = ::mkdirat(parent, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) raise_os_error(errno, shown);
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, shown);
  return Fd(fd);
}

// The folders below the target directory that members go into, reached
// from the target one level at a time. Only the folder used last stays
// open, for the members that follow it, so an archive of any number of
// folders holds a few descriptors; each folder whose entries change is
// remembered and synced once at the end, opened again by its parts (the
// members of one folder may lie far apart in the archive, and each of its
// entries must be durable before the unpack is done).
class Folders {
 public:
  Folders(int root, const std::string& shown) : root_(root), shown_(shown) {}

  // The folder `parts[0, depth)`, made where missing; valid until the next
  // call.
  int enter(const std::vector<std::string>& parts, std::size_t depth) {
    if (depth == 0) return root_;
    if (held_ && held_parts_.size() == depth && std::equal(held_parts_.begin(), held_parts_.end(), parts.begin())) {
      return held_.get();
    }
    held_ = Fd();
    held_parts_.clear();
    std::vector<std::string> walked;
    std::string shown = shown_;
    Fd current;
    for (std::size_t i = 0; i < depth; ++i) {
      shown += "/" + parts[i];
      bool made = false;
      Fd next = open_subdirectory(current ? current.get() : root_, parts[i], shown, made);
      if (made && !walked.empty()) changed_.insert(walked);
      walked.push_back(parts[i]);
      current = std::move(next);
    }
    held_ = std::move(current);
    held_parts_ = std::move(walked);
    return held_.get();
  }

  // An entry of the folder `parts[0, depth)` was made or replaced.
  void changed(const std::vector<std::string>& parts, std::size_t depth) {
    if (depth > 0) changed_.emplace(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(depth));
  }

  // One sync per folder whose entries changed, then one of the target.
  void sync() {
    for (const std::vector<std::string>& folder : changed_) {
      std::string shown = shown_;
      for (const std::string& part : folder) shown += "/" + part;
      storagefiles::sync_directory_after_rename(enter(folder, folder.size()), shown);
    }
    held_ = Fd();
    storagefiles::sync_directory_after_rename(root_, shown_);
  }

 private:
  int root_;
  const std::string& shown_;
  Fd held_;
  std::vector<std::string> held_parts_;
  std::set<std::vector<std::string>> changed_;
};

bool is_link_member(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  return ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

std::string zip_failure_text(int code) {
  if (code == ZIP_ER_NOZIP) return "File is not a zip file";
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

std::optional<std::vector<std::string>> zip_member_parts(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

namespace {

// Whether `inflated` bytes are more than `ratio` times `compressed` (no
// bound when the product does not fit).
bool exceeds_ratio(std::uint64_t inflated, std::uint64_t compressed, std::uint64_t ratio) {
  if (compressed > UINT64_MAX / ratio) return false;
  return inflated > compressed * ratio;
}

[[noreturn]] void refuse_ratio(const std::string& name, std::uint64_t compressed, std::uint64_t ratio) {
  throw ValueError("the member " + py_str_repr(name) + " unpacks to more than " + std::to_string(ratio) +
                   " times its " + std::to_string(compressed) + " compressed bytes");
}

[[noreturn]] void refuse_total(std::uint64_t cap) {
  throw ValueError("the archive unpacks to more than " + std::to_string(cap) + " bytes");
}

[[noreturn]] void refuse_inconsistent(const std::string& claim, std::uint64_t compressed, std::uint64_t archive_size) {
  throw ValueError("the archive is inconsistent: " + claim + " " + std::to_string(compressed) +
                   " compressed bytes, more than the archive's " + std::to_string(archive_size) + " bytes");
}

// A member that is unpacked: the ones skipped are not in the plan.
struct PlannedMember {
  zip_uint64_t index;
  std::string name;
  std::vector<std::string> parts;
  bool is_directory;
  std::uint64_t compressed_size;
};

}  // namespace

void extract_zip_confined(const std::string& archive_path, const std::string& directory,
                          const ZipExtractLimits& limits) {
  const int root_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) raise_os_error(errno, directory);
  const Fd root(root_fd);

  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &code));
  if (!archive) throw OSError(zip_failure_text(code));
  struct stat archive_stat {};
  if (::stat(archive_path.c_str(), &archive_stat) != 0) raise_os_error(errno, archive_path);
  const auto archive_size = static_cast<std::uint64_t>(archive_stat.st_size);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) throw OSError("the archive's directory cannot be read");
  if (static_cast<std::uint64_t>(count) > limits.max_entries) {
    throw ValueError("the archive holds " + std::to_string(count) + " members, more than " +
                     std::to_string(limits.max_entries));
  }
  const std::uint64_t ratio = std::max<std::uint64_t>(limits.max_ratio, 1);

  // What the directory claims is checked before anything is written, so an
  // archive that owns up to its size is refused at once; the bytes are
  // counted again while they inflate, for one whose claims lie. The
  // compressed bytes of every member lie within the archive, so a claim of
  // more than it holds is refused: the ratio cap is taken against it.
  std::vector<PlannedMember> plan;
  std::uint64_t claimed_total = 0;
  std::uint64_t claimed_compressed = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) {
      throw OSError("member " + std::to_string(index) + ": " + zip_strerror(archive.get()));
    }
    std::string name(stat.name);
    const std::uint64_t compressed = (stat.valid & ZIP_STAT_COMP_SIZE) ? stat.comp_size : 0;
    if (compressed > archive_size) {
      refuse_inconsistent("the member " + py_str_repr(name) + " claims", compressed, archive_size);
    }
    // No overflow: both terms are at most the archive's size.
    claimed_compressed += compressed;
    if (claimed_compressed > archive_size) refuse_inconsistent("its members claim", claimed_compressed, archive_size);
    auto parts = zip_member_parts(name);
    if (!parts || is_link_member(archive.get(), index)) continue;
    const bool is_directory = name.back() == '/';
    if (!is_directory && (stat.valid & ZIP_STAT_SIZE)) {
      if (exceeds_ratio(stat.size, compressed, ratio)) refuse_ratio(name, compressed, ratio);
      claimed_total += std::min<std::uint64_t>(stat.size, limits.max_total_bytes + 1);
      if (claimed_total > limits.max_total_bytes) refuse_total(limits.max_total_bytes);
    }
    plan.push_back({index, std::move(name), std::move(*parts), is_directory, compressed});
  }

  std::uint64_t total = 0;
  std::string buffer(64 * 1024, '\0');
  Folders folders(root.get(), directory);
  for (const PlannedMember& planned : plan) {
    // Each directory is opened from its parent, never through a link.
    const std::size_t depth = planned.is_directory ? planned.parts.size() : planned.parts.size() - 1;
    const int current = folders.enter(planned.parts, depth);
    if (planned.is_directory) continue;

    std::string shown = directory;
    for (const std::string& part : planned.parts) shown += "/" + part;
    // Written beside its name and renamed over it once whole and synced: a
    // link or a hard link standing there is replaced, never written through,
    // and a refused or broken member leaves nothing.
    storagefiles::AtomicFileWriter out(current, planned.parts.back(), shown);
    std::unique_ptr<zip_file_t, ZipFileCloser> member(zip_fopen_index(archive.get(), planned.index, 0));
    if (!member) throw OSError(planned.name + ": " + zip_strerror(archive.get()));
    std::uint64_t inflated = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(member.get(), buffer.data(), buffer.size());
      if (n < 0) throw OSError(planned.name + ": " + zip_file_strerror(member.get()));
      if (n == 0) break;
      inflated += static_cast<std::uint64_t>(n);
      total += static_cast<std::uint64_t>(n);
      if (exceeds_ratio(inflated, planned.compressed_size, ratio)) {
        refuse_ratio(planned.name, planned.compressed_size, ratio);
      }
      if (total > limits.max_total_bytes) refuse_total(limits.max_total_bytes);
      out.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    out.commit(false);
    folders.changed(planned.parts, depth);
  }
  folders.sync();
}

}  // namespace qor
