#include "storage/qor_FifoDiskQueue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "common/qor_pytext.hpp"
#include "storage/qor_storagefiles.hpp"

namespace qor {
namespace {

using storagefiles::kOpenFlags;
using storagefiles::make_directories;
using storagefiles::raise_os_error;

bool path_exists(const std::string& path) { return storagefiles::lexists(path); }

void close_fd(int& fd) {
  if (fd >= 0) {
    const int old = fd;
    fd = -1;
    ::close(old);
  }
}

// A descriptor opened for a move to another chunk: closed unless the move
// takes it, so a failure later in the move leaves no descriptor behind.
class PendingFd {
 public:
  explicit PendingFd(int fd) : fd_(fd) {}
  ~PendingFd() { close_fd(fd_); }
  PendingFd(const PendingFd&) = delete;
  PendingFd& operator=(const PendingFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::int64_t fd_size(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) raise_os_error(errno, path);
  return static_cast<std::int64_t>(st.st_size);
}

// Reads up to `n` bytes at `offset`, retrying interrupted and partial
// reads; fewer bytes only at the end of the file. -1 (errno set) on failure.
ssize_t pread_full(int fd, char* out, std::size_t n, std::int64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The size of a regular file; 0 for anything else or nothing.
std::int64_t regular_file_size(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

// For an entry that is there and no regular file, the error that opening it
// as a chunk gives (or would: a FIFO is never opened); else 0.
int not_a_file_error(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return 0;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  return EINVAL;
}

// Errors that say a chunk file itself cannot be read, now or later; any
// other error (EIO, EMFILE, ENOMEM, ...) may pass and leaves it in place.
bool unreadable_for_good(int error) {
  return error == EACCES || error == EPERM || error == ELOOP || error == ENOENT || error == EISDIR ||
         error == ENXIO || error == ENODEV;
}

std::uint32_t decode_length(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

bool is_count(const Json& v) { return v.is_number_integer() && v.get<std::int64_t>() >= 0; }

// Bounds that no real queue comes near; a state record beyond them is
// damaged. The writer keeps to the same chunk limit (FifoDiskQueue::kMaxChunk).
constexpr std::int64_t kMaxOffset = std::int64_t{1} << 48;
constexpr std::int64_t kMaxChunkSize = std::int64_t{1} << 32;

}  // namespace

// ---- construction ------------------------------------------------------------

FifoDiskQueue::FifoDiskQueue(std::string path, std::int64_t chunksize, std::int64_t maxcount, std::int64_t maxbytes)
    : path_(std::move(path)), max_count_(maxcount), max_bytes_(maxbytes) {
  if (!path_exists(path_)) {
    make_directories(path_);
    size_in_bytes_ = 0;
  } else {
    size_in_bytes_ = _get_file_footprint();
  }
  // A temporary state file is only ever a save that did not finish.
  const std::string temp = path_ + "/" + std::string(kInfoTempName);
  if (path_exists(temp)) {
    ::unlink(temp.c_str());
    repairs_.push_back("Unfinished State Save Removed");
  }

  bool have_state = false;
  if (path_exists(_infopath())) {
    try {
      have_state = take_state(_loadinfo(chunksize));
      if (!have_state) repairs_.push_back("Incomplete State Rebuilt from Chunks");
    } catch (const ValueError&) {
      repairs_.push_back("Unparsable State Rebuilt from Chunks");
    }
  }
  if (!have_state) rebuild_from_chunks(chunksize);
  if (have_state) delete_chunks_below_tail();

  // A head chunk that cannot be read is set aside: the head starts it
  // anew, and repair_head lowers the count to the records it holds.
  const std::string head_path = chunk_path(pos_.head_chunk);
  if (const int err = not_a_file_error(head_path); err != 0) repairs_.push_back(set_aside(pos_.head_chunk, err, false));
  headf_ = ::open(head_path.c_str(), O_RDWR | O_APPEND | O_CREAT | kOpenFlags, 0600);
  if (headf_ < 0) {
    const int err = errno;
    if (!unreadable_for_good(err)) raise_os_error(err, head_path);
    repairs_.push_back(set_aside(pos_.head_chunk, err, false));
    headf_ = _openchunk(pos_.head_chunk, "ab+");
  }
  repair_head();
  delete_chunks_above_head();
  open_tail();
  if (size_ != expected_size()) {
    if (have_state) repairs_.push_back("Record Count Corrected");
    size_ = expected_size();
  }
  opened_ = true;
}

// Chunks below a saved tail that exists were spent before a stop let
// their deletion follow the save: their records were taken. One that cannot
// go lies where no reader looks; it waits for the next save.
void FifoDiskQueue::delete_chunks_below_tail() {
  if (!path_exists(chunk_path(pos_.tail_chunk))) return;  // a damaged folder: open_tail repairs it
  for (const std::int64_t n : list_chunks()) {
    if (n >= pos_.tail_chunk) break;
    const std::string p = chunk_path(n);
    if (const int err = not_a_file_error(p); err != 0) {
      // Not a file this queue wrote (only files count in the byte total).
      repairs_.push_back(set_aside(n, err, true));
      continue;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    size_in_bytes_ -= static_cast<std::int64_t>(st.st_size);
    if (::unlink(p.c_str()) != 0) {
      const int err = errno;
      repairs_.push_back("Spent Chunk(" + chunk_name(n) + ") Left until the Next Save with Error(" +
                         std::strerror(err) + ")");
      spend_chunk(n);
    }
  }
}

// Chunk files above the head once it is repaired hold records that no
// saved state counts and that nothing adopts, as the head chunk below them
// is not full: pushes after a fresh start that a stop cut off before its
// save. Left there, the next save would name a head that a reader which
// appends to the next chunk finds already holding records, and their bytes
// would count against the byte limit. No saved state names them, so they go
// now, and their bytes never count: they hold no record of this queue. One
// that cannot go is emptied; one that cannot be emptied either is removed
// by the next save, or emptied when the head reaches it. Anything else
// that bears a chunk name is set aside when the head reaches it.
void FifoDiskQueue::delete_chunks_above_head() {
  for (const std::int64_t n : list_chunks()) {
    if (n <= pos_.head_chunk) continue;
    const std::string p = chunk_path(n);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    size_in_bytes_ -= static_cast<std::int64_t>(st.st_size);
    if (::unlink(p.c_str()) == 0) {
      if (st.st_size > 0) repairs_.push_back("Unsaved Chunk(" + chunk_name(n) + ") above the Head Removed");
      continue;
    }
    const int err = errno;
    const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | kOpenFlags);
    if (fd >= 0) {
      ::close(fd);
      if (st.st_size > 0) {
        repairs_.push_back("Unsaved Chunk(" + chunk_name(n) + ") above the Head Emptied with Error(" +
                           std::strerror(err) + ")");
      }
      continue;
    }
    repairs_.push_back("Unsaved Chunk(" + chunk_name(n) + ") above the Head Left until the Next Save with Error(" +
                       std::strerror(err) + ")");
    stale_above_head_.push_back(n);
  }
}

FifoDiskQueue::~FifoDiskQueue() {
  close_fd(headf_);
  close_fd(tailf_);
}

// Takes the positions of a loaded state record; false when it lacks a key
// or holds values no queue writes (then the chunk files decide).
bool FifoDiskQueue::take_state(const Json& stored) {
  if (!stored.is_object()) return false;
  const auto cs = stored.find("chunksize");
  const auto sz = stored.find("size");
  const auto tl = stored.find("tail");
  const auto hd = stored.find("head");
  if (cs == stored.end() || sz == stored.end() || tl == stored.end() || hd == stored.end()) return false;
  if (!cs->is_number_integer() || cs->get<std::int64_t>() <= 0 || cs->get<std::int64_t>() > kMaxChunkSize ||
      !is_count(*sz))
    return false;
  if (!tl->is_array() || tl->size() < 3 || !hd->is_array() || hd->size() < 2) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if (!is_count((*tl)[i])) return false;
  for (std::size_t i = 0; i < 2; ++i)
    if (!is_count((*hd)[i])) return false;
  Position p;
  p.tail_chunk = (*tl)[0].get<std::int64_t>();
  p.tail_count = (*tl)[1].get<std::int64_t>();
  p.tail_offset = (*tl)[2].get<std::int64_t>();
  p.head_chunk = (*hd)[0].get<std::int64_t>();
  p.head_count = (*hd)[1].get<std::int64_t>();
  const std::int64_t cz = cs->get<std::int64_t>();
  if (p.head_count >= cz || p.tail_count >= cz || p.head_chunk > kMaxChunk || p.tail_offset > kMaxOffset) return false;
  if (p.tail_chunk > p.head_chunk || (p.tail_chunk == p.head_chunk && p.tail_count > p.head_count)) return false;
  stored_info_ = stored;
  chunksize_ = cz;
  size_ = sz->get<std::int64_t>();
  pos_ = p;
  return true;
}

// Without a usable state record: the tail at the lowest chunk, offset 0;
// the head at the highest chunk with its real record count; the chunk size
// from the full chunks, else the argument.
void FifoDiskQueue::rebuild_from_chunks(std::int64_t chunksize_argument) {
  const bool had_state = path_exists(_infopath());
  stored_info_ = Json::object();
  pos_ = Position{};
  chunksize_ = std::clamp<std::int64_t>(chunksize_argument, 1, kMaxChunkSize);
  const std::vector<std::int64_t> chunks = list_chunks();
  std::vector<ChunkScan> scans;
  std::int64_t records = 0;
  for (const std::int64_t n : chunks) {
    const std::string p = chunk_path(n);
    ChunkScan s;
    // A chunk that cannot be read counts no records; the read that reaches
    // it sets it aside.
    if (not_a_file_error(p) != 0) {
      scans.push_back(s);
      continue;
    }
    const int fd = ::open(p.c_str(), O_RDONLY | kOpenFlags);
    if (fd < 0) {
      if (!unreadable_for_good(errno)) raise_os_error(errno, p);
      scans.push_back(s);
      continue;
    }
    try {
      s = scan_chunk(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    scans.push_back(s);
    records += s.records;
  }
  if (records == 0) {
    size_ = 0;
    return;  // nothing whole on disk: a fresh record
  }
  if (!had_state) repairs_.push_back("Missing State Rebuilt from Chunks");
  std::int64_t full = 0;
  for (std::size_t i = 0; i + 1 < scans.size(); ++i) full = std::max(full, scans[i].records);
  if (full > 0) {
    chunksize_ = std::max(full, scans.back().records);
  } else {
    chunksize_ = std::max(chunksize_, scans.back().records);
  }
  pos_.tail_chunk = chunks.front();
  pos_.head_chunk = chunks.back();
  // repair_head counts the head chunk's records (and rolls on when it is full).
  pos_.head_count = 0;
  size_ = expected_size();
}

// Brings the head position in line with the head chunk's file: whole
// records beyond the saved count are adopted (moving on to the next chunk
// when one fills up) and a torn last record is cut off.
void FifoDiskQueue::repair_head() {
  for (;;) {
    const std::string p = chunk_path(pos_.head_chunk);
    const ChunkScan s = scan_chunk(headf_);
    if (s.file_bytes > s.whole_bytes) {
      if (::ftruncate(headf_, static_cast<off_t>(s.whole_bytes)) != 0) raise_os_error(errno, p);
      size_in_bytes_ -= s.file_bytes - s.whole_bytes;
      repairs_.push_back("Torn Record Cut from Chunk(" + chunk_name(pos_.head_chunk) + ")");
    }
    head_file_bytes_ = s.whole_bytes;
    if (s.records < pos_.head_count) {
      // The positions promise records the file no longer holds.
      repairs_.push_back("Head Count Lowered to Chunk(" + chunk_name(pos_.head_chunk) + ") Records(" +
                         std::to_string(s.records) + ")");
      pos_.head_count = s.records;
      if (pos_.tail_chunk == pos_.head_chunk && pos_.tail_count > s.records) {
        pos_.tail_count = s.records;
        pos_.tail_offset = s.whole_bytes;
      }
      return;
    }
    if (s.records == pos_.head_count) return;
    repairs_.push_back("Unsaved Records Adopted from Chunk(" + chunk_name(pos_.head_chunk) + ") with Count(" +
                       std::to_string(s.records - pos_.head_count) + ")");
    pos_.head_count = s.records;
    if (pos_.head_count < chunksize_) return;
    close_fd(headf_);
    pos_.head_chunk += 1;
    pos_.head_count = 0;
    headf_ = _openchunk(pos_.head_chunk, "ab+");
    head_file_bytes_ = fd_size(headf_, chunk_path(pos_.head_chunk));
  }
}

// Opens the tail chunk at the saved offset; a missing one moves the tail
// to the lowest chunk that exists (the head chunk exists by now).
void FifoDiskQueue::open_tail() {
  if (pos_.tail_chunk != pos_.head_chunk && !path_exists(chunk_path(pos_.tail_chunk))) {
    const std::vector<std::int64_t> chunks = list_chunks();
    const std::int64_t lowest = chunks.empty() ? pos_.head_chunk : std::min(chunks.front(), pos_.head_chunk);
    repairs_.push_back("Missing Tail Chunk(" + chunk_name(pos_.tail_chunk) + ") Moved to Chunk(" + chunk_name(lowest) +
                       ")");
    pos_.tail_chunk = lowest;
    pos_.tail_count = 0;
    pos_.tail_offset = 0;
  }
  open_tail_chunk();
  const std::int64_t readable = pos_.tail_chunk == pos_.head_chunk ? head_file_bytes_ : tail_file_bytes_;
  if (pos_.tail_offset > readable) {
    // An offset past the chunk's end: read the chunk again from its start.
    repairs_.push_back("Tail Offset Reset in Chunk(" + chunk_name(pos_.tail_chunk) + ")");
    pos_.tail_count = 0;
    pos_.tail_offset = 0;
  }
  // The offset must be where the chunk's first tail_count records end. A
  // state whose two disagree would read records again or skip some, and
  // after a push hand out an old record in place of the new one. The count
  // wins: the size and emptiness are reckoned from it.
  const ChunkScan taken = scan_chunk(tailf_, pos_.tail_count);
  if (taken.records == pos_.tail_count && taken.whole_bytes != pos_.tail_offset) {
    repairs_.push_back("Tail Offset Moved to Record(" + std::to_string(pos_.tail_count) + ") in Chunk(" +
                       chunk_name(pos_.tail_chunk) + ")");
    pos_.tail_offset = taken.whole_bytes;
  }
}

void FifoDiskQueue::open_tail_chunk() {
  while (tailf_ < 0) {
    const std::int64_t n = pos_.tail_chunk;
    if (n == pos_.head_chunk) {
      // The head's own descriptor reads too (records are read by offset).
      tailf_ = ::dup(headf_);
      if (tailf_ < 0) raise_os_error(errno, chunk_path(n));
      tail_file_bytes_ = head_file_bytes_;
      return;
    }
    const std::string p = chunk_path(n);
    // Looked at before it is opened: opening a FIFO would wait for a writer.
    int err = not_a_file_error(p);
    if (err == 0) {
      const int fd = ::open(p.c_str(), O_RDONLY | kOpenFlags);
      if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
          err = errno;
          ::close(fd);
          raise_os_error(err, p);
        }
        if (S_ISREG(st.st_mode)) {
          tailf_ = fd;
          tail_file_bytes_ = static_cast<std::int64_t>(st.st_size);
          return;
        }
        ::close(fd);
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      } else {
        err = errno;
        if (!unreadable_for_good(err)) raise_os_error(err, p);
      }
    }
    // Its records cannot be read: they leave with the chunk, as a damaged
    // chunk's do, and the next chunk is read. Missing chunks are passed at
    // once, up to the next one that exists (or the head).
    std::int64_t next = n + 1;
    if (err == ENOENT) {
      next = pos_.head_chunk;
      for (const std::int64_t c : list_chunks()) {
        if (c > n) {
          next = std::min(c, pos_.head_chunk);
          break;
        }
      }
    }
    note_repair(set_aside(n, err, true));
    pos_.tail_chunk = next;
    pos_.tail_count = 0;
    pos_.tail_offset = 0;
    size_ = expected_size();
    ++tail_moves_;
  }
}

std::string FifoDiskQueue::set_aside(std::int64_t number, int error, bool may_drop) {
  const std::string p = chunk_path(number);
  const std::string name = chunk_name(number);
  // Counted in the byte total only while it is a regular file.
  const std::int64_t bytes = regular_file_size(p);
  const std::string aside = path_ + "/unreadable-" + name;
  if (::rename(p.c_str(), aside.c_str()) == 0) {
    size_in_bytes_ -= bytes;
    return "Unreadable Chunk(" + name + ") Set Aside with Error(" + std::strerror(error) + ")";
  }
  const int err = errno;
  if (!may_drop) raise_os_error(err, p);
  // A file that cannot be renamed goes with the next save, as a spent one.
  size_in_bytes_ -= bytes;
  spend_chunk(number);
  return "Unreadable Chunk(" + name + ") Dropped with Error(" + std::strerror(error) + ")";
}

void FifoDiskQueue::note_repair(const std::string& repair) {
  if (!opened_) {
    repairs_.push_back(repair);
  } else if (repair_listener_) {
    repair_listener_(repair);
  }
}

FifoDiskQueue::ChunkScan FifoDiskQueue::scan_chunk(int fd, std::int64_t max_records) {
  ChunkScan s;
  s.file_bytes = fd_size(fd, "chunk");
  std::int64_t offset = 0;
  while (s.records < max_records) {
    unsigned char hdr[szhdr_size];
    if (offset + szhdr_size > s.file_bytes) break;
    const ssize_t r = ::pread(fd, hdr, sizeof hdr, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, "chunk");
    }
    if (r != szhdr_size) break;
    const std::int64_t end = offset + szhdr_size + static_cast<std::int64_t>(decode_length(hdr));
    if (end > s.file_bytes) break;
    offset = end;
    s.records += 1;
  }
  s.whole_bytes = offset;
  return s;
}

// ---- the state file ------------------------------------------------------------

std::string FifoDiskQueue::_infopath() const { return path_ + "/" + std::string(kInfoName); }

Json FifoDiskQueue::_loadinfo(std::int64_t chunksize) const {
  const std::string p = _infopath();
  if (path_exists(p)) {
    const int fd = ::open(p.c_str(), O_RDONLY | kOpenFlags);
    if (fd < 0) raise_os_error(errno, p);
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        raise_os_error(err, p);
      }
      if (r == 0) break;
      text.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return json_loads(text);
  }
  Json fresh = Json::object();
  fresh["chunksize"] = chunksize;
  fresh["size"] = 0;
  fresh["tail"] = Json::array({0, 0, 0});
  fresh["head"] = Json::array({0, 0});
  return fresh;
}

Json FifoDiskQueue::info() const {
  Json out = stored_info_.is_object() ? stored_info_ : Json::object();
  out["chunksize"] = chunksize_;
  out["size"] = size_;
  out["tail"] = Json::array({pos_.tail_chunk, pos_.tail_count, pos_.tail_offset});
  out["head"] = Json::array({pos_.head_chunk, pos_.head_count});
  return out;
}

void FifoDiskQueue::_saveinfo(const Json& info) const {
  // Through a temporary file, so a stop mid-save cannot cut "info.json" short.
  storagefiles::replace_file(_infopath(), path_ + "/" + std::string(kInfoTempName), json_dumps(info));
}

// ---- chunk files ---------------------------------------------------------------

std::string FifoDiskQueue::chunk_name(std::int64_t number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "q%05lld", static_cast<long long>(number));
  return buf;
}

bool FifoDiskQueue::is_chunk_name(std::string_view name) {
  if (name.size() < 6 || name.size() > 17 || name[0] != 'q') return false;
  for (std::size_t i = 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  // "q%05d" pads to five digits and never gives a longer number a leading zero.
  return name.size() == 6 || name[1] != '0';
}

std::string FifoDiskQueue::chunk_path(std::int64_t number) const { return path_ + "/" + chunk_name(number); }

int FifoDiskQueue::_openchunk(std::int64_t number, std::string_view mode) const {
  const std::string p = chunk_path(number);
  const int flags = mode == "ab+" ? (O_RDWR | O_APPEND | O_CREAT) : O_RDONLY;
  const int fd = ::open(p.c_str(), flags | kOpenFlags, 0600);
  if (fd < 0) raise_os_error(errno, p);
  return fd;
}

std::vector<std::int64_t> FifoDiskQueue::list_chunks() const {
  std::vector<std::int64_t> out;
  DIR* dir = ::opendir(path_.c_str());
  if (dir == nullptr) raise_os_error(errno, path_);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (is_chunk_name(name)) out.push_back(std::stoll(std::string(name.substr(1))));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

std::int64_t FifoDiskQueue::_get_file_footprint() const {
  std::int64_t total = 0;
  for (const std::int64_t n : list_chunks()) {
    total += regular_file_size(chunk_path(n));
  }
  return total;
}

void FifoDiskQueue::_cleanup() const {
  for (const std::int64_t n : list_chunks()) {
    const std::string p = chunk_path(n);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) raise_os_error(errno, p);
  }
  const std::string temp = path_ + "/" + std::string(kInfoTempName);
  ::unlink(temp.c_str());
  if (::unlink(_infopath().c_str()) != 0) raise_os_error(errno, _infopath());
  if (::rmdir(path_.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) raise_os_error(errno, path_);
}

void FifoDiskQueue::close() {
  // An empty queue whose chunk holds taken records starts afresh first, so
  // the last state saved names an empty chunk: a stop while the files go
  // leaves no state that points into a removed chunk.
  if (size_ == 0 && pos_.head_chunk == pos_.tail_chunk && pos_.head_count > 0 && pos_.head_chunk < kMaxChunk) {
    _pop_chunk();
  }
  // Saved while the chunks are open: a save that fails leaves the queue as
  // usable as before, for the next save to retry.
  save();
  close_fd(headf_);
  close_fd(tailf_);
  if (size_ == 0) _cleanup();
}

void FifoDiskQueue::save() {
  // A torn record left after the head's records would make a reader that
  // appends (and repairs nothing) read it: cut it first if it can be now.
  if (head_torn_) cut_torn_head();
  _saveinfo(info());
  delete_spent_chunks();
  // Files above the head that opening could not remove (none is the head:
  // the head empties a file it moves into).
  std::erase_if(stale_above_head_, [this](std::int64_t number) {
    return number <= pos_.head_chunk || ::unlink(chunk_path(number).c_str()) == 0 || errno == ENOENT;
  });
}

bool FifoDiskQueue::cut_torn_head() {
  if (::ftruncate(headf_, static_cast<off_t>(head_file_bytes_)) != 0) return false;
  head_torn_ = false;
  return true;
}

void FifoDiskQueue::spend_chunk(std::int64_t number) {
  if (std::find(spent_chunks_.begin(), spent_chunks_.end(), number) == spent_chunks_.end()) {
    spent_chunks_.push_back(number);
  }
}

void FifoDiskQueue::delete_spent_chunks() {
  // The state just saved names none of them: a failure leaves a harmless file.
  std::erase_if(spent_chunks_, [this](std::int64_t number) {
    return ::unlink(chunk_path(number).c_str()) == 0 || errno == ENOENT;
  });
}

int FifoDiskQueue::open_head_chunk(std::int64_t number) {
  // A chunk the head moves into starts empty. Chunk numbers only grow, so a
  // file of that number lies above every saved head: one that a stop left
  // there (unsaved records no reader counts), whose bytes opening left out
  // of the total. Something else of that name is set aside.
  if (number > kMaxChunk) throw OverflowError("Chunk number limit reached");
  const std::string p = chunk_path(number);
  if (const int err = not_a_file_error(p); err != 0) note_repair(set_aside(number, err, false));
  const int fd = ::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | kOpenFlags, 0600);
  if (fd < 0) raise_os_error(errno, p);
  return fd;
}

// ---- positions -----------------------------------------------------------------

std::int64_t FifoDiskQueue::expected_size() const {
  // Damaged positions may name absurd chunk numbers: count wide and cap.
  const __int128 n =
      static_cast<__int128>(pos_.head_chunk - pos_.tail_chunk) * chunksize_ + pos_.head_count - pos_.tail_count;
  constexpr std::int64_t cap = std::numeric_limits<std::int64_t>::max() / 2;
  return n > cap ? cap : static_cast<std::int64_t>(n);
}

bool FifoDiskQueue::tail_reached_head() const {
  return pos_.tail_chunk > pos_.head_chunk ||
         (pos_.tail_chunk == pos_.head_chunk && pos_.tail_count >= pos_.head_count);
}

// ---- push, pop and making room ---------------------------------------------------

bool FifoDiskQueue::has_room_for(std::string_view element) const {
  return static_cast<std::int64_t>(element.size()) + szhdr_size + size_in_bytes_ <= max_bytes_;
}

void FifoDiskQueue::push(std::string_view string) {
  const std::int64_t record_size = static_cast<std::int64_t>(string.size()) + szhdr_size;
  if (record_size > max_bytes_) throw ElementTooBig("Element is bigger than maximum space");
  if (size_ >= max_count_) throw Full("Maximum number of elements exceeded");
  if (!has_room_for(string)) throw QueueBytesExceeded("Maximum number of bytes exceeded");
  if (string.size() > std::numeric_limits<std::uint32_t>::max())
    throw OverflowError("'L' format requires 0 <= number <= 4294967295");
  // A record appended after a torn one would be lost with it.
  if (head_torn_ && !cut_torn_head()) raise_os_error(errno, chunk_path(pos_.head_chunk));

  // A record that completes its chunk moves the head on: the next chunk is
  // opened first, so a failed open leaves the queue and its files as they were.
  const bool completes_chunk = pos_.head_count + 1 == chunksize_;
  PendingFd next_head(completes_chunk ? open_head_chunk(pos_.head_chunk + 1) : -1);

  const auto n = static_cast<std::uint32_t>(string.size());
  unsigned char header[szhdr_size] = {static_cast<unsigned char>((n >> 24) & 0xff),
                                      static_cast<unsigned char>((n >> 16) & 0xff),
                                      static_cast<unsigned char>((n >> 8) & 0xff), static_cast<unsigned char>(n & 0xff)};
  // Header and record in one call, without copying the record.
  iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(string.data()), string.size()}};
  const std::size_t total = sizeof header + string.size();
  std::size_t done = 0;
  while (done < total) {
    // After a partial write, the parts start where it ended.
    iovec* first = parts;
    int count = 2;
    if (done >= sizeof header) {
      parts[1].iov_base = const_cast<char*>(string.data()) + (done - sizeof header);
      parts[1].iov_len = total - done;
      first = parts + 1;
      count = 1;
    } else {
      parts[0].iov_base = header + done;
      parts[0].iov_len = sizeof header - done;
    }
    const ssize_t w = ::writev(headf_, first, count);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // A part-written record would break the framing: take it back, or
      // refuse pushes until it is taken back.
      if (done > 0) head_torn_ = !cut_torn_head();
      raise_os_error(err, chunk_path(pos_.head_chunk));
    }
    done += static_cast<std::size_t>(w);
  }
  head_file_bytes_ += record_size;

  if (completes_chunk) {
    // When the complete chunk is also the tail chunk, pop now bounds its
    // records by this final size.
    if (pos_.tail_chunk == pos_.head_chunk) tail_file_bytes_ = head_file_bytes_;
    close_fd(headf_);
    headf_ = next_head.release();
    head_file_bytes_ = 0;
    pos_.head_chunk += 1;
    pos_.head_count = 0;
  } else {
    pos_.head_count += 1;
  }
  size_ += 1;
  size_in_bytes_ += record_size;
}

std::string FifoDiskQueue::peek() {
  std::int64_t length = 0;
  return read_oldest(length);
}

std::string FifoDiskQueue::pop() {
  std::int64_t length = 0;
  std::string element = read_oldest(length);
  std::int64_t tail_count = pos_.tail_count + 1;
  std::int64_t tail_offset = pos_.tail_offset + szhdr_size + length;
  if (tail_count == chunksize_ && pos_.tail_chunk <= pos_.head_chunk) {
    // The tail chunk is spent; its file goes once a save stops naming it.
    // The record read is taken all the same: the next read opens the next
    // chunk (or sets it aside), so a chunk that cannot be opened yet never
    // hands out this record again.
    spend_chunk(pos_.tail_chunk);
    close_fd(tailf_);
    size_in_bytes_ -= tail_file_bytes_;
    tail_file_bytes_ = 0;
    pos_.tail_chunk += 1;
    tail_count = 0;
    tail_offset = 0;
  }
  size_ -= 1;
  pos_.tail_count = tail_count;
  pos_.tail_offset = tail_offset;
  last_popped_length_ = length;
  ++tail_moves_;
  return element;
}

void FifoDiskQueue::drop_oldest() {
  // The read drops a damaged chunk (or sets an unreadable one aside): that
  // made room already, whatever the read of the record after it gives.
  const std::uint64_t moves = tail_moves_;
  try {
    (void)peek();
  } catch (...) {
    if (tail_moves_ != moves) return;
    throw;
  }
  if (tail_moves_ == moves) (void)pop();
}

std::string FifoDiskQueue::read_oldest(std::int64_t& length) {
  for (;;) {
    if (tail_reached_head()) throw Empty("Queue is empty");
    open_tail_chunk();
    if (tail_reached_head()) throw Empty("Queue is empty");
    const std::int64_t chunk_bytes = pos_.tail_chunk == pos_.head_chunk ? head_file_bytes_ : tail_file_bytes_;
    // One read takes the header and, for a record no longer than the last
    // one popped (or 1 KiB), the record too; never past what the chunk holds.
    const std::int64_t left = std::max<std::int64_t>(chunk_bytes - pos_.tail_offset, 0);
    const std::int64_t guess = szhdr_size + std::max<std::int64_t>(last_popped_length_, 1020);
    const std::size_t wanted = static_cast<std::size_t>(std::clamp<std::int64_t>(
        std::min(left, guess), szhdr_size, static_cast<std::int64_t>(kReadAheadBytes)));
    if (!read_buffer_) read_buffer_ = std::make_unique<char[]>(kReadAheadBytes);
    const ssize_t got = pread_full(tailf_, read_buffer_.get(), wanted, pos_.tail_offset);
    if (got < 0) raise_os_error(errno, chunk_path(pos_.tail_chunk));
    const auto have = static_cast<std::size_t>(got);
    if (have == 0 && pos_.tail_chunk == pos_.head_chunk) throw Empty("File pointer is None");
    std::string element;
    bool whole = have >= static_cast<std::size_t>(szhdr_size);
    length = 0;
    if (whole) {
      length = decode_length(reinterpret_cast<const unsigned char*>(read_buffer_.get()));
      // A length that promises more than the chunk still holds is corruption:
      // never read or allocate past the file.
      whole = pos_.tail_offset + szhdr_size + length <= chunk_bytes;
    }
    if (whole) {
      const std::size_t record = static_cast<std::size_t>(length);
      const std::size_t buffered = std::min(record, have - static_cast<std::size_t>(szhdr_size));
      element.assign(read_buffer_.get() + szhdr_size, buffered);
      if (buffered < record) {
        // A record longer than the buffer: the rest straight into the element.
        element.resize(record);
        const ssize_t rest = pread_full(tailf_, element.data() + buffered, record - buffered,
                                        pos_.tail_offset + szhdr_size + static_cast<std::int64_t>(buffered));
        if (rest < 0) raise_os_error(errno, chunk_path(pos_.tail_chunk));
        whole = static_cast<std::size_t>(rest) == record - buffered;
      }
    }
    if (whole) return element;
    // Corruption: drop the rest of this chunk as _pop_chunk drops it and go
    // on with the next one (a shared head chunk starts the queue afresh).
    const bool same_chunk = pos_.tail_chunk == pos_.head_chunk;
    _pop_chunk();
    if (same_chunk) throw Empty("Queue is empty");
  }
}

void FifoDiskQueue::_pop_chunk() {
  // Head and tail in a chunk that no record was pushed into: the starting
  // position (chunk 0 of a new queue, or the chunk of a fresh start).
  if (pos_.head_chunk == pos_.tail_chunk && pos_.head_count == 0) throw Empty("Queue is empty");
  if (pos_.head_chunk == pos_.tail_chunk) {
    // The queue starts afresh in the next chunk number, made empty, never
    // in a file that still holds taken records; the old chunk is spent and
    // goes with the save that names the new one. Until that save the saved
    // state still names the old chunk, whose records are all still there.
    const std::int64_t fresh = pos_.head_chunk + 1;
    PendingFd head(open_head_chunk(fresh));
    spend_chunk(pos_.tail_chunk);
    close_fd(headf_);
    close_fd(tailf_);
    headf_ = head.release();
    size_in_bytes_ -= head_file_bytes_;
    head_file_bytes_ = 0;
    tail_file_bytes_ = 0;
    // The old chunk goes with its torn bytes.
    head_torn_ = false;
    pos_ = Position{fresh, 0, 0, fresh, 0};
    size_ = 0;
    ++tail_moves_;
    return;
  }
  // The next chunk is opened by the next read. A tail chunk that is not
  // open counts with its file's size, which nothing changed since opening.
  const std::int64_t tail_bytes = tailf_ >= 0 ? tail_file_bytes_ : regular_file_size(chunk_path(pos_.tail_chunk));
  const int not_a_file = tailf_ < 0 ? not_a_file_error(chunk_path(pos_.tail_chunk)) : 0;
  if (not_a_file != 0) {
    note_repair(set_aside(pos_.tail_chunk, not_a_file, true));
  } else {
    spend_chunk(pos_.tail_chunk);
    size_in_bytes_ -= tail_bytes;
  }
  close_fd(tailf_);
  tail_file_bytes_ = 0;
  // Missing chunks after it hold nothing to drop: passed at once.
  std::int64_t next = pos_.tail_chunk + 1;
  if (next < pos_.head_chunk && !path_exists(chunk_path(next))) {
    next = pos_.head_chunk;
    for (const std::int64_t c : list_chunks()) {
      if (c > pos_.tail_chunk) {
        next = std::min(c, pos_.head_chunk);
        break;
      }
    }
  }
  pos_.tail_chunk = next;
  pos_.tail_count = 0;
  pos_.tail_offset = 0;
  size_ = expected_size();
  ++tail_moves_;
}

void FifoDiskQueue::make_room_for_element(std::string_view element_to_make_room_for) {
  const std::int64_t target_size = max_bytes_ - static_cast<std::int64_t>(element_to_make_room_for.size()) - szhdr_size;
  while (size_in_bytes_ > target_size) {
    try {
      _pop_chunk();
    } catch (const Empty&) {
      break;
    }
  }
}

}  // namespace qor
