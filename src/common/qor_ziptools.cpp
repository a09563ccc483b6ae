#include "common/qor_ziptools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <map>
#include <memory>

#include "common/qor_errors.hpp"
#include "common/qor_filetools.hpp"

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

 private:
  int fd_;
};

// The directory `name` inside `parent`, made 0700 when missing; a link or a
// non-directory there is refused.
Fd open_subdirectory(int parent, const std::string& name, const std::string& shown) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) raise_os_error(errno, shown);
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, shown);
  return Fd(fd);
}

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

void write_all(int fd, const char* data, std::size_t size, const std::string& shown) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, shown);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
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

void extract_zip_confined(const std::string& archive_path, const std::string& directory,
                          const ZipExtractLimits& limits) {
  const int root_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) raise_os_error(errno, directory);
  const Fd root(root_fd);

  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &code));
  if (!archive) throw OSError(zip_failure_text(code));
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) throw OSError("the archive's directory cannot be read");
  if (static_cast<std::uint64_t>(count) > limits.max_entries) {
    throw ValueError("the archive holds " + std::to_string(count) + " members, more than " +
                     std::to_string(limits.max_entries));
  }

  std::uint64_t total = 0;
  std::string buffer(64 * 1024, '\0');
  std::map<std::string, Fd> opened;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) {
      throw OSError("member " + std::to_string(index) + ": " + zip_strerror(archive.get()));
    }
    const std::string name(stat.name);
    const auto parts = zip_member_parts(name);
    if (!parts || is_link_member(archive.get(), index)) continue;
    const bool is_directory = name.back() == '/';

    // Walk (and make) the directories, each opened from its parent; the
    // directories opened so far are kept for the members after.
    int current = root.get();
    std::string relative;
    std::string shown = directory;
    const std::size_t walk = is_directory ? parts->size() : parts->size() - 1;
    for (std::size_t i = 0; i < walk; ++i) {
      relative += "/" + (*parts)[i];
      shown += "/" + (*parts)[i];
      auto it = opened.find(relative);
      if (it == opened.end()) it = opened.emplace(relative, open_subdirectory(current, (*parts)[i], shown)).first;
      current = it->second.get();
    }
    if (is_directory) continue;

    const std::string& leaf = parts->back();
    shown += "/" + leaf;
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int out_fd = ::openat(current, leaf.c_str(), flags, 0600);
    if (out_fd < 0 && errno == EEXIST) {
      // Replaced: unlinked first, so a link or a hard link there is never
      // written through.
      if (::unlinkat(current, leaf.c_str(), 0) != 0 && errno != ENOENT) raise_os_error(errno, shown);
      out_fd = ::openat(current, leaf.c_str(), flags, 0600);
    }
    if (out_fd < 0) raise_os_error(errno, shown);
    const Fd out(out_fd);

    std::unique_ptr<zip_file_t, ZipFileCloser> member(zip_fopen_index(archive.get(), index, 0));
    if (!member) throw OSError(name + ": " + zip_strerror(archive.get()));
    for (;;) {
      const zip_int64_t n = zip_fread(member.get(), buffer.data(), buffer.size());
      if (n < 0) throw OSError(name + ": " + zip_file_strerror(member.get()));
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      if (total > limits.max_total_bytes) {
        throw ValueError("the archive unpacks to more than " + std::to_string(limits.max_total_bytes) + " bytes");
      }
      write_all(out.get(), buffer.data(), static_cast<std::size_t>(n), shown);
    }
  }
}

}  // namespace qor
