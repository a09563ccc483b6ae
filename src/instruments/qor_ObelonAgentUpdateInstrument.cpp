#include "instruments/qor_ObelonAgentUpdateInstrument.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#include "common/qor_errors.hpp"
#include "common/qor_filetools.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "server/qor_pinning.hpp"
#include "storage/qor_storagefiles.hpp"

namespace qor {
namespace {

constexpr std::string_view kFilenameParameter = "filename=";
constexpr std::string_view kOldLogPrefix = "owk-obelon-agent_update-";
constexpr std::string_view kVersionedPrefix = "owk_obelon_agent";
// The folders an unpack works in beside the versioned folders: the new one
// being filled, and the old one moved aside ("<new>.old"). No versioned
// folder begins with ".", so the pruning never takes one for a version,
// and one found by the cleanup is what a crash left.
constexpr std::string_view kUnpackPrefix = ".owk_obelon_agent-unpack-";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string read_whole(int fd, const std::string& shown) {
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, shown);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF);
// the offset of the first bad byte, or npos.
std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, code = c & 0x07;
    } else {
      return i;
    }
    if (i + length > text.size()) return i;
    for (std::size_t k = 1; k < length; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      code = (code << 6) | (cc & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return i;
    i += length;
  }
  return std::string_view::npos;
}

std::string hex_text(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 digest failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Entries of `directory` (taken literally) whose names begin with `prefix`,
// joined with the directory and sorted bytewise; nothing when it cannot be
// listed.
std::vector<std::string> list_prefixed(const std::string& directory, std::string_view prefix) {
  std::vector<std::string> out;
  const std::string disk = host_path(directory.empty() ? std::string("/") : directory);
  DIR* dir = ::opendir(disk.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (name.starts_with(prefix)) out.push_back(update_path_join(directory, name));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

// The names of a directory's own entries in listing order; raises when it
// cannot be listed.
std::vector<std::string> list_directory(const std::string& disk_directory) {
  DIR* dir = ::opendir(disk_directory.c_str());
  if (dir == nullptr) raise_os_error(errno, disk_directory);
  std::vector<std::string> out;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
    errno = 0;
  }
  const int failure = errno;
  ::closedir(dir);
  if (failure != 0) raise_os_error(failure, disk_directory);
  return out;
}

// Creates `path` and its missing parents, each 0700; an existing `path` is
// an error.
void make_directories(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) raise_os_error(EEXIST, path);
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) raise_os_error(errno, part);
  }
  if (::lstat(path.c_str(), &st) != 0) raise_os_error(errno, path);
  if (!S_ISDIR(st.st_mode)) raise_os_error(ENOTDIR, path);
}

// Removes the tree at `disk` when it is a directory (never following a
// link), ignoring every error.
void remove_directory_tree(const std::string& disk) {
  std::error_code ec;
  const std::filesystem::path path(disk);
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::directory) {
    std::filesystem::remove_all(path, ec);
  }
}

}  // namespace

// What the host's processes use of the disk, as one listing of the
// process table reads it: each live process's session, start time, working
// directory, executable, open and mapped files and command line.
// `listed` is false when the table could not be listed at all: then
// nothing can be told unused. `unreadable` holds the live processes whose
// use could not be read (the kernel refused their links, or their record
// could not be read at all): what they use cannot be told either.
struct UpdateProcessUse {
  bool listed = false;
  std::vector<ProcessInfo> processes;
  std::vector<int> unreadable;
};

namespace {

UpdateProcessUse read_process_use() {
  UpdateProcessUse use;
  try {
    std::vector<int> failed;
    const auto note = [&](int pid, const std::exception&) { failed.push_back(pid); };
    const AttributeSet wanted = ProcessAttribute::Status | ProcessAttribute::Session | ProcessAttribute::CreateTime |
                                ProcessAttribute::Cwd | ProcessAttribute::Exe | ProcessAttribute::OpenFiles |
                                ProcessAttribute::MappedFiles | ProcessAttribute::Cmdline;
    for (ProcessInfo& info : default_process_table()->read_all(wanted, note)) {
      // A process that has ended and waits to be reaped uses nothing.
      if (info.status == "zombie" || info.status == "dead") continue;
      // A link that is absent (a kernel thread, a process that is ending)
      // names nothing; one that was refused is not known.
      if (info.refused) use.unreadable.push_back(info.pid);
      use.processes.push_back(std::move(info));
    }
    use.unreadable.insert(use.unreadable.end(), failed.begin(), failed.end());
    use.listed = true;
  } catch (const std::exception&) {
    use.processes.clear();
    use.unreadable.clear();
  }
  return use;
}

// Whether the session of the script started as `leader` (at
// `leader_start`, none when it had ended before its start could be read)
// lives. A session's id is its leader's pid, which no other process can
// take while any member lives: a process that holds the pid now and is not
// the leader tells that the session has ended (and a later one of that
// number may lead its own). Otherwise a member no older than the leader
// tells that it lives.
bool script_session_lives(const UpdateProcessUse& use, pid_t leader, const std::optional<double>& leader_start,
                          bool leader_start_known) {
  bool member = false;
  for (const ProcessInfo& info : use.processes) {
    if (info.pid == leader && info.create_time && leader_start_known && info.create_time != leader_start) return false;
    if (info.session && *info.session == leader &&
        (!leader_start || !info.create_time || *info.create_time >= *leader_start))
      member = true;
  }
  return member;
}

// Whether `path` is the folder `folder` or lies inside it.
bool inside_folder(std::string_view path, std::string_view folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// Whether a process uses the folder at `disk`: its working directory, its
// executable, one of its open or mapped files, or an argument of its
// command line (a script or a folder an interpreter was handed) is the
// folder or lies inside it.
bool folder_used_by_a_process(const UpdateProcessUse& use, const std::string& disk) {
  char resolved[PATH_MAX];
  if (::realpath(disk.c_str(), resolved) == nullptr) return false;
  const std::string folder(resolved);
  const std::string named = std::filesystem::path(disk).lexically_normal().string();
  const auto inside = [&](const std::optional<std::string>& path) { return path && inside_folder(*path, folder); };
  const auto in_list = [&](const std::optional<std::vector<std::string>>& paths) {
    return paths && std::any_of(paths->begin(), paths->end(), [&](const std::string& path) { return inside(path); });
  };
  // An argument names the folder by the path it was handed, links and all.
  const auto names_folder = [&](const std::string& arg) {
    if (!arg.starts_with('/')) return false;
    const std::string normal = std::filesystem::path(arg).lexically_normal().string();
    return inside_folder(normal, folder) || inside_folder(normal, named);
  };
  return std::any_of(use.processes.begin(), use.processes.end(), [&](const ProcessInfo& info) {
    if (inside(info.cwd) || inside(info.exe) || in_list(info.open_files) || in_list(info.mapped_files)) return true;
    return info.cmdline && std::any_of(info.cmdline->begin(), info.cmdline->end(), names_folder);
  });
}

// Whether the two host paths name one folder (links followed).
bool same_folder(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && S_ISDIR(first.st_mode) &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

constexpr std::string_view kUnlistedStatus = "ProcessTable could not be Listed";
constexpr std::string_view kInUseStatus = "UpdateFolder in Use by a Running Process";
// The status of a folder kept because what process `pid` uses could not be read.
std::string unreadable_status(int pid) { return "Process:" + std::to_string(pid) + " could not be Read"; }

// Unpacks `archive`, which lies in `folder`, into a new, empty folder made
// beside `folder`, and renames that new folder over `folder`: the archive
// moves along, so afterwards `folder` holds the archive and its members and
// nothing an earlier archive of the same name left there. When the unpack
// fails, the new folder still takes the place of `folder` with the members
// written whole before the failure, and the failure is raised. When the new
// folder cannot be put in place, `folder` keeps what it held. A crash
// leaves the new folder, or the old one moved aside, under kUnpackPrefix;
// neither is ever run, and the next cleanup removes them.
void unpack_into_fresh_folder(const std::string& archive, const std::string& folder, const ZipExtractLimits& limits) {
  const std::size_t slash = folder.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  std::string fresh = parent + "/" + std::string(kUnpackPrefix) + "XXXXXX";
  if (::mkdtemp(fresh.data()) == nullptr) raise_os_error(errno, fresh);
  const std::string moved = fresh + archive.substr(archive.rfind('/'));
  if (::rename(archive.c_str(), moved.c_str()) != 0) {
    const int err = errno;
    remove_directory_tree(fresh);
    raise_os_error(err, archive);
  }
  std::exception_ptr failure;
  try {
    extract_zip_confined(moved, fresh, limits);
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string aside = fresh + ".old";
  const bool had_folder = ::rename(folder.c_str(), aside.c_str()) == 0;
  if (!had_folder && errno != ENOENT) {
    const int err = errno;
    remove_directory_tree(fresh);
    raise_os_error(err, folder);
  }
  if (::rename(fresh.c_str(), folder.c_str()) != 0) {
    const int err = errno;
    if (had_folder) (void)::rename(aside.c_str(), folder.c_str());
    remove_directory_tree(fresh);
    raise_os_error(err, folder);
  }
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd >= 0) {
    const Fd held(parent_fd);
    storagefiles::sync_directory_after_rename(held.get(), parent);
  }
  if (had_folder) remove_directory_tree(aside);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// ---------------------------------------------------------------------------
// Path texts.

std::string update_splitext_root(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  if (dot == std::string_view::npos || dot < base) return std::string(name);
  // Only dots before the last one: no extension.
  for (std::size_t i = base; i < dot; ++i) {
    if (name[i] != '.') return std::string(name.substr(0, dot));
  }
  return std::string(name);
}

std::string update_path_join(std::string_view directory, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (directory.empty() || directory.back() == '/') return std::string(directory) + std::string(name);
  return std::string(directory) + "/" + std::string(name);
}

std::string update_path_dirname(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string head(path.substr(0, slash + 1));
  const bool only_slashes = head.find_first_not_of('/') == std::string::npos;
  if (!only_slashes) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return head;
}

std::optional<std::string> update_archive_base_name(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  for (const char c : base) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  return std::string(base);
}

bool update_archive_name_is_pruned(std::string_view name) { return name.starts_with(kVersionedPrefix); }

std::optional<std::string> update_archive_name_from_disposition(
    std::string_view value, const std::function<void(const std::string&, const std::string&)>& trace) {
  const std::size_t first = value.find(kFilenameParameter);
  if (first == std::string_view::npos) throw IndexError("list index out of range");
  const std::size_t start = first + kFilenameParameter.size();
  const std::size_t second = value.find(kFilenameParameter, start);
  const std::string local(value.substr(start, second == std::string_view::npos ? std::string_view::npos
                                                                               : second - start));
  std::size_t begin = 0;
  std::size_t end = local.size();
  while (begin < end && (local[begin] == '"' || local[begin] == '\'')) ++begin;
  while (end > begin && (local[end - 1] == '"' || local[end - 1] == '\'')) --end;
  const std::string stripped = local.substr(begin, end - begin);
  if (trace) trace(local, stripped);
  return update_archive_base_name(stripped);
}

// ---------------------------------------------------------------------------
// The instrument.

ObelonAgentUpdateInstrument::ObelonAgentUpdateInstrument(std::shared_ptr<TimerFactory> timers,
                                                         std::shared_ptr<CommandRunner> runner)
    : runner_(std::move(runner)), update_key_base64_(update_script_public_key) {
  if (timers) set_timer_factory(std::move(timers));
}

Json ObelonAgentUpdateInstrument::setting(std::string_view key) const {
  if (settings == nullptr) throw AttributeError("'NoneType' object has no attribute 'get'");
  return settings->get(key);
}

std::optional<std::string> ObelonAgentUpdateInstrument::update_directory() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return _update_directory;
}

void ObelonAgentUpdateInstrument::begin() {
  const Json path = setting(kPathKey);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (path.is_null()) {
      _update_directory.reset();
    } else {
      _update_directory = path.is_string() ? path.get<std::string>() : qor::py_str(path);
    }
    // Held in the settings' path register until the next begin takes
    // another: the pruning deletes what lies in it.
    update_path_hold_ = path.is_string() ? settings->hold_path(kPathKey, path.get<std::string>()) : PathRegister::Hold();
  }
  Instrument::begin();
}

std::optional<TimeDelta> ObelonAgentUpdateInstrument::_interval() const {
  const Json value = setting(kIntervalKey);
  double seconds = 0.0;
  const bool good = value.is_number() && !value.is_boolean() && std::isfinite(seconds = value.get<double>()) &&
                    seconds > 0.0;
  if (good) {
    last_bad_interval_.reset();
    seconds = interval_floor_.apply(seconds, *this, identification());
    return std::chrono::duration_cast<TimeDelta>(std::chrono::duration<double>(seconds));
  }
  // 0 would fetch and start the script back to back, a text could never
  // arm again: the default day stands in.
  const std::string text = qor::py_repr(value);
  if (!last_bad_interval_ || *last_bad_interval_ != text) {
    last_bad_interval_ = text;
    _logger_debug("PeriodicBegin for %s Progressing with InvalidInterval(%s) and Fallback(%s).", identification(),
                  text, kDefaultIntervalSeconds);
  }
  return std::chrono::duration_cast<TimeDelta>(std::chrono::duration<double>(kDefaultIntervalSeconds));
}

void ObelonAgentUpdateInstrument::operator()() {
  _cleanup();
  _check_and_update();
  Instrument::operator()();
}

std::optional<std::string> ObelonAgentUpdateInstrument::_request_update_archive(const ServerResponseHandler& handler) {
  if (!server_interface) throw AttributeError("'NoneType' object has no attribute 'get_agent_update_archive'");
  return server_interface->get_agent_update_archive(handler);
}

// ---------------------------------------------------------------------------
// Reception.

void ObelonAgentUpdateInstrument::decline_offer(std::string status) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  declined_offer_ = std::move(status);
}

std::optional<ObelonAgentUpdateInstrument::StartedScript> ObelonAgentUpdateInstrument::running_script(
    const UpdateProcessUse& use) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (!started_script_) return std::nullopt;
  // Unlisted, nothing can be told to have ended.
  if (!use.listed || script_session_lives(use, started_script_->session, started_script_->leader_start,
                                          started_script_->leader_start_known))
    return started_script_;
  started_script_.reset();
  return std::nullopt;
}

std::optional<std::string> ObelonAgentUpdateInstrument::why_folder_is_kept(
    const UpdateProcessUse& use, const std::optional<StartedScript>& running, const std::string& folder) const {
  if (!use.listed) return std::string(kUnlistedStatus);
  const std::string disk = host_path(folder);
  if (running && same_folder(host_path(running->folder), disk)) return std::string(kInUseStatus);
  if (folder_used_by_a_process(use, disk)) return std::string(kInUseStatus);
  if (!use.unreadable.empty()) return unreadable_status(use.unreadable.front());
  return std::nullopt;
}

ObelonServerResponse ObelonAgentUpdateInstrument::_agent_update_archive_response_handler(
    const ObelonServerRequest& request_data, ServerLiveReply& response) {
  const std::string ident = identification();
  const ObelonServerResponse failure_response_data = ObelonServerResponse::from_request_data(
      request_data, response.status(), response.reason(), HeaderList::from_pairs(response.header_pairs()),
      std::nullopt);
  if (response.status() == 404) {
    _logger_debug("AgentUpdateArchiveResponseHandler for %s resulted in Failure with Step(CheckResponseStatus != Not Found).",
                  ident);
    return failure_response_data;
  }
  if (response.status() != 200) {
    _logger_debug("AgentUpdateArchiveResponseHandler for %s resulted in Failure with Step(CheckResponseStatus == 200).",
                  ident);
    return failure_response_data;
  }
  const std::optional<std::string> update_archive_name = _get_filename_from_response(response);
  _logger_debug("ObelonAgentUpdateInstrument::_agent_update_archive_response_handler = %s.",
                update_archive_name ? Json(*update_archive_name) : Json(nullptr));
  if (!update_archive_name || update_archive_name->empty()) {
    _logger_debug("AgentUpdateArchiveResponseHandler for %s resulted in Failure with Step(GetFilenameFromResponse).",
                  ident);
    return failure_response_data;
  }
  // A versioned folder that the pruning does not list would stay for good.
  if (!update_archive_name_is_pruned(*update_archive_name)) {
    _logger_debug("AgentUpdateArchiveResponseHandler for %s resulted in Failure with Step(CheckUpdateArchiveName) and UpdateArchiveName(%s).",
                  ident, *update_archive_name);
    decline_offer("UpdateArchiveName:\"" + *update_archive_name + "\" Refused");
    return failure_response_data;
  }
  const std::string update_directory_versioned_fullname =
      _determine_update_directory_versioned_fullname(*update_archive_name);
  struct stat st {};
  const bool folder_exists = ::stat(host_path(update_directory_versioned_fullname).c_str(), &st) == 0;
  // No second update while the script started last, or anything of its
  // session, still runs; and the unpack puts a fresh folder in the place of
  // this one: not while any process uses it. When the processes cannot be
  // listed, neither can be told. The offer comes again at a later check.
  const UpdateProcessUse use = read_process_use();
  if (!use.listed) {
    decline_offer(std::string(kUnlistedStatus));
    return failure_response_data;
  }
  if (const std::optional<StartedScript> running = running_script(use)) {
    decline_offer("UpdateScript:\"" + running->script + "\" Still Running");
    return failure_response_data;
  }
  if (const std::optional<std::string> kept =
          folder_exists ? why_folder_is_kept(use, std::nullopt, update_directory_versioned_fullname) : std::nullopt) {
    decline_offer(*kept == kInUseStatus
                      ? "UpdateFolder:\"" + update_directory_versioned_fullname + "\" in Use by a Running Process"
                      : *kept);
    return failure_response_data;
  }
  if (!folder_exists && !_create_update_directory_versioned_fullname(update_directory_versioned_fullname)) {
    _logger_debug("AgentUpdateArchiveResponseHandler for %s resulted in Failure with Step(Create Versioned UpdateDirectory).",
                  ident);
    return failure_response_data;
  }
  const std::string update_archive_fullname = update_directory_versioned_fullname + "/" + *update_archive_name;
  if (!_try_write_update_archive(response, update_archive_fullname)) {
    _logger_debug("AgentUpdateArchiveResponseHandler for %s resulted in Failure with Step(WriteUpdateArchive).", ident);
    return failure_response_data;
  }
  _logger_debug("AgentUpdateArchiveResponseHandler for %s resulted in Success with UpdateArchiveFullname(%s).", ident,
                update_archive_fullname);
  return ObelonServerResponse::from_request_data(request_data, response.status(), response.reason(),
                                                 HeaderList::from_pairs(response.header_pairs()),
                                                 update_archive_fullname);
}

std::optional<std::string> ObelonAgentUpdateInstrument::_get_filename_from_response(ServerLiveReply& response) {
  const std::string* disposition = nullptr;
  for (const auto& [name, value] : response.header_pairs()) {
    if (name.size() == 19 && std::equal(name.begin(), name.end(), "Content-Disposition", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      disposition = &value;
      break;
    }
  }
  if (disposition != nullptr && !disposition->empty()) {
    return update_archive_name_from_disposition(*disposition, [this](const std::string& local, const std::string& stripped) {
      _logger_debug("ObelonAgentUpdateInstrument::_get_filename_from_response local_filename = %s.", local);
      _logger_debug("ObelonAgentUpdateInstrument::_get_filename_from_response local_filename(stripped) = %s.", stripped);
    });
  }
  std::optional<std::string> url;
  try {
    url = response.url();
  } catch (...) {
    return std::nullopt;
  }
  if (!url) return std::nullopt;
  return update_archive_base_name(*url);
}

std::string ObelonAgentUpdateInstrument::_determine_update_directory_versioned_fullname(
    const std::string& update_archive_name) {
  const std::string ident = identification();
  _logger_debug("DetermineAndCreateUpdateDirectoryVersioned for %s Progressing.", ident);
  _logger_debug("DetermineAndCreateUpdateDirectoryVersioned for %s Progressing with Step(Determine UpdateDirectoryVersioned Name).",
                ident);
  const std::string versioned_name = update_splitext_root(update_archive_name);
  _logger_debug("DetermineAndCreateUpdateDirectoryVersioned for %s Progressing with Step(Determine UpdateDirectoryVersioned FullName).",
                ident);
  const std::string fullname = update_path_join(update_directory().value_or(""), versioned_name);
  _logger_debug("DetermineAndCreateUpdateDirectoryVersioned for %s is Complete with FullName(%s).", ident, fullname);
  return fullname;
}

bool ObelonAgentUpdateInstrument::_create_update_directory_versioned_fullname(
    const std::string& update_directory_versioned_fullname) {
  const std::string ident = identification();
  _logger_debug("CreateUpdateDirectoryVersioned for %s Progressing with FullName(%s).", ident,
                update_directory_versioned_fullname);
  try {
    make_directories(host_path(update_directory_versioned_fullname));
  } catch (...) {
    _logger_exception("CreateUpdateDirectoryVersioned for %s resulted in Failure with Exception(%s).", ident,
                      exception_text(std::current_exception()));
    return false;
  }
  _logger_debug("CreateUpdateDirectoryVersioned for %s resulted in Success.", ident);
  return true;
}

bool ObelonAgentUpdateInstrument::_try_write_update_archive(ServerLiveReply& response,
                                                            const std::string& update_archive_fullname) {
  const std::string ident = identification();
  _logger_debug("WriteUpdateArchive for %s Progressing.", ident);
  try {
    const std::string disk = host_path(update_archive_fullname);
    // The versioned directory must be a real directory, not a link to one.
    const std::string directory = update_path_dirname(disk);
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) raise_os_error(errno, directory);
    if (!S_ISDIR(st.st_mode)) raise_os_error(ENOTDIR, directory);
    // Streamed into a temporary file beside the archive's name and renamed
    // over it only once whole and synced: a broken or capped download
    // leaves nothing, and an archive that was there stays as it was.
    storagefiles::AtomicFileWriter file(disk);
    std::uint64_t written = 0;
    response.read_body_into([&](std::string_view piece) {
      written += piece.size();
      if (written > archive_cap_) {
        throw OSError("the update archive is larger than " + std::to_string(archive_cap_) + " bytes");
      }
      file.write(piece);
    });
    file.commit();
  } catch (...) {
    _logger_exception("WriteUpdateArchive for %s resulted in Failure with UnexpectedException(%s).", ident,
                      exception_text(std::current_exception()));
    return false;
  }
  _logger_debug("WriteUpdateArchive for %s resulted in Success.", ident);
  return true;
}

// ---------------------------------------------------------------------------
// Signature check.

bool ObelonAgentUpdateInstrument::_verify_update_script_authenticity(const std::string& update_script) {
  return verify_update_script(update_script).has_value();
}

std::optional<ObelonAgentUpdateInstrument::FileIdentity> ObelonAgentUpdateInstrument::verify_update_script(
    const std::string& update_script) {
  // 1. Locate.
  _logger_debug("Locating Update Script Signature...");
  const std::string signature_path = update_script + ".sig";
  struct stat st {};
  if (::stat(host_path(signature_path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    _logger_debug("Locating Update Script Signature with File(%s) resulted in a FileNotFound.", signature_path);
    return std::nullopt;
  }
  // 2. Read the signature.
  _logger_debug("Reading Update Script Signature...");
  std::string signature;
  try {
    const std::string disk = host_path(signature_path);
    const int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise_os_error(errno, disk);
    const Fd file(fd);
    signature = read_whole(file.get(), disk);
  } catch (...) {
    _logger_debug("Reading Update Script Signature resulted in an UnexpectedException(%s).",
                  current_exception_formatted());
    return std::nullopt;
  }
  if (signature.empty()) {
    _logger_debug("Reading Update Script Signature from File(%s) resulted in Failure.", signature_path);
    return std::nullopt;
  }
  // 3. Hash the script: its raw bytes, read once through a descriptor that
  // refuses links; CR and invalid UTF-8 are refused, since the shell would
  // run other text than a signer reading LF-only UTF-8 saw.
  _logger_debug("Hashing Update Script...");
  std::string digest;
  FileIdentity identity{};
  try {
    const std::string disk = host_path(update_script);
    const int fd = ::open(disk.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) raise_os_error(errno, disk);
    const Fd file(fd);
    struct stat script_stat {};
    if (::fstat(file.get(), &script_stat) != 0) raise_os_error(errno, disk);
    if (!S_ISREG(script_stat.st_mode)) throw OSError("the update script is not a regular file: " + py_str_repr(disk));
    identity = {script_stat.st_dev, script_stat.st_ino};
    const std::string bytes = read_whole(file.get(), disk);
    const std::size_t bad = first_invalid_utf8(bytes);
    if (bad != std::string::npos) {
      throw ValueError("'utf-8' codec can't decode byte 0x" + hex_text(reinterpret_cast<const unsigned char*>(&bytes[bad]), 1) +
                       " in position " + std::to_string(bad) + ": invalid byte");
    }
    const std::size_t cr = bytes.find('\r');
    if (cr != std::string::npos) {
      throw ValueError("the update script holds a carriage return at position " + std::to_string(cr));
    }
    digest = sha256(bytes);
  } catch (...) {
    _logger_debug("Hashing Update Script resulted in an UnexpectedException(%s).", current_exception_formatted());
    return std::nullopt;
  }
  _logger_debug("Hashing Update Script resulted in Hash(%s).",
                hex_text(reinterpret_cast<const unsigned char*>(digest.data()), digest.size()));
  // 4. Load the key, afresh on every call.
  _logger_debug("Loading Update Script Public Key...");
  EvpPkeyPtr key;
  try {
    key = load_public_key_from_pem(decode_trust_constant(update_key_base64_));
  } catch (...) {
    _logger_debug("Loading Update Script Public Key resulted in an UnexpectedException(%s).",
                  current_exception_formatted());
    return std::nullopt;
  }
  _logger_debug("Loading Update Script Public Key resulted in Success.");
  if (!key) {
    _logger_debug("Loading Update Script Public Key resulted in Failure.");
    return std::nullopt;
  }
  // 5. Verify: PKCS#1 v1.5 over the SHA-256 digest, which is not hashed again.
  _logger_debug("Verifying Authenticity of Update Script against the Update Script Signature...");
  int verdict = 0;
  try {
    std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
      throw ValueError("the update script public key cannot verify RSA signatures");
    }
    verdict = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  } catch (...) {
    _logger_debug("Verifying Authenticity of Update Script against the Update Script Signature resulted in an UnexpectedException(%s).",
                  current_exception_formatted());
    return std::nullopt;
  }
  if (verdict != 1) {
    _logger_debug("Verifying Authenticity of Update Script against the Update Script Signature resulted Failure with Reason(Invalid Signature).");
    return std::nullopt;
  }
  _logger_debug("Verifying Authenticity of Update Script against the Update Script Signature resulted in Success.");
  return identity;
}

// ---------------------------------------------------------------------------
// Pruning.

void ObelonAgentUpdateInstrument::_cleanup() {
  const std::string ident = identification();
  _logger_debug("Cleanup for %s Progressing.", ident);

  // Versioned update directories: the last-sorting one stays. Removal never
  // follows a link and ignores every error; a link or a file stays.
  if (const std::optional<std::string> directory = update_directory()) {
    const std::vector<std::string> entries = list_prefixed(*directory, kVersionedPrefix);
    // A folder that the script started from it (or anything of its
    // session) may still need, or that any process uses, stays until a
    // later cleanup finds it unused; all stay while the processes cannot be
    // listed.
    std::optional<UpdateProcessUse> use;
    std::optional<StartedScript> running;
    for (std::size_t walked = 0; walked < entries.size(); ++walked) {
      if (walked < 1) continue;
      const std::string& target = entries[entries.size() - 1 - walked];
      if (!use) {
        use = read_process_use();
        running = running_script(*use);
      }
      if (const std::optional<std::string> kept = why_folder_is_kept(*use, running, target)) {
        _logger_debug("Cleanup for %s Progressing with KeptTarget(%s) and Status(%s).", ident, target, *kept);
        continue;
      }
      _logger_debug("Cleanup for %s Progressing with RemovalTarget(%s).", ident, target);
      remove_directory_tree(host_path(target));
    }
    // Runs never overlap, so an unpack folder found now is one a crash left.
    for (const std::string& target : list_prefixed(*directory, kUnpackPrefix)) {
      _logger_debug("Cleanup for %s Progressing with RemovalTarget(%s).", ident, target);
      remove_directory_tree(host_path(target));
    }
  }

  // Old update logs: five stay; a deletion error ends the cleanup.
  const Json log_path = setting(kLogPathKey);
  if (!log_path.is_string()) throw TypeError("expected str, bytes or os.PathLike object, not " + qor::py_repr(log_path));
  const std::string log_directory = update_path_dirname(log_path.get<std::string>());
  const std::vector<std::string> logs = list_prefixed(log_directory, kOldLogPrefix);
  for (std::size_t walked = 5; walked < logs.size(); ++walked) {
    const std::string& target = logs[logs.size() - 1 - walked];
    _logger_debug("Cleanup for %s Progressing with RemovalTarget(%s).", ident, target);
    const std::string disk = host_path(target);
    if (::unlink(disk.c_str()) != 0) raise_os_error(errno, disk);
  }

  // The update log itself.
  const Json rotation_path = setting(kLogPathKey);
  if (!rotation_path.is_string()) throw TypeError("expected str, bytes or os.PathLike object, not " + qor::py_repr(rotation_path));
  rotate_files(*this, host_path(update_path_dirname(rotation_path.get<std::string>())), UPDATE_LOG_FILENAME,
               UPDATE_LOG_MAX_BYTES, UPDATE_LOG_MAX_COUNT);
  _logger_debug("Cleanup for %s is Complete.", ident);
}

// ---------------------------------------------------------------------------
// Check and launch.

void ObelonAgentUpdateInstrument::_check_and_update() {
  const std::string ident = identification();
  _logger_debug("Check for %s Progressing.", ident);
  _logger_debug("Check for %s Progressing with Step(Request UpdateArchive).", ident);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    declined_offer_.reset();
  }
  std::optional<std::string> update_archive_fullname;
  try {
    update_archive_fullname = _request_update_archive(
        [this](const ObelonServerRequest& request_data, ServerLiveReply& response) {
          return _agent_update_archive_response_handler(request_data, response);
        });
  } catch (const ClientTokenIsNone&) {
    _logger_debug("Check for %s resulted in Failure with Step(Request UpdateArchive) and Status(ClientToken is None).",
                  ident);
    set_interval_override(std::chrono::duration_cast<TimeDelta>(std::chrono::minutes(15)));
    return;
  }
  if (!update_archive_fullname || update_archive_fullname->empty()) {
    std::optional<std::string> declined;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      declined = std::exchange(declined_offer_, std::nullopt);
    }
    if (declined) {
      _logger_debug("Check for %s resulted in Failure with Step(Request UpdateArchive) and Status(%s).", ident, *declined);
      return;
    }
    _logger_debug("Check for %s resulted in Success with Step(Request UpdateArchive) and Status(No UpdateArchive Offered).",
                  ident);
    return;
  }
  struct stat st {};
  if (::stat(host_path(*update_archive_fullname).c_str(), &st) != 0) {
    _logger_debug("Check for %s resulted in Failure with Step(Request UpdateArchive) and Status(UpdateArchive:\"%s\" does not Exist).",
                  ident, *update_archive_fullname);
    return;
  }
  const std::size_t slash = update_archive_fullname->rfind('/');
  const std::string update_directory_versioned_fullname =
      slash == std::string::npos ? std::string() : update_archive_fullname->substr(0, slash);
  _logger_debug("Check for %s Progressing with Step(Extract UpdateArchive:\"%s\" to UpdateFolder:\"%s\").", ident,
                *update_archive_fullname, update_directory_versioned_fullname);
  try {
    unpack_into_fresh_folder(host_path(*update_archive_fullname), host_path(update_directory_versioned_fullname),
                             extract_limits_);
  } catch (const std::exception& e) {
    _logger_exception("Check for %s resulted in Failure with Step(Extract UpdateArchive:\"%s\" to UpdateFolder:\"%s\") and Exception(%s).",
                      ident, *update_archive_fullname, update_directory_versioned_fullname, std::string(e.what()));
    return;
  }
  _logger_debug("Check for %s Progressing with Step(Locate UpdateScript) and UpdateFolder(%s).", ident,
                update_directory_versioned_fullname);
  _logger_debug("Locating UpdateScript with Directory(%s)...", update_directory_versioned_fullname);
  Json update_script_name_list = Json::array();
  for (const std::string& name : list_directory(host_path(update_directory_versioned_fullname))) {
    if (std::find(UPDATE_SCRIPT_NAMES.begin(), UPDATE_SCRIPT_NAMES.end(), name) != UPDATE_SCRIPT_NAMES.end()) {
      update_script_name_list.push_back(name);
    }
  }
  if (update_script_name_list.empty()) {
    _logger_debug("Locating UpdateScript with Directory(%s) resulted in Failure.", update_directory_versioned_fullname);
    return;
  }
  _logger_debug("Locating UpdateScript with Directory(%s) resulted in Success with File(%s).",
                update_directory_versioned_fullname, qor::py_repr(update_script_name_list));
  const std::string update_script_fullname =
      update_directory_versioned_fullname + "/" + update_script_name_list.front().get<std::string>();
  _logger_debug("Verifying Authenticity of UpdateScript(%s)...", update_script_fullname);
  const std::optional<FileIdentity> identity = verify_update_script(update_script_fullname);
  if (!identity) {
    _logger_debug("Verifying Authenticity of UpdateScript(%s) resulted in Failure.", update_script_fullname);
    return;
  }
  _logger_debug("Verifying Authenticity of UpdateScript(%s) resulted in Success.", update_script_fullname);
  _logger_debug("Making Update Script Executable...");
  make_executable(host_path(update_script_fullname));

  Json launch_options = Json::object();
  launch_options["cwd"] = update_directory_versioned_fullname;
  launch_options["start_new_session"] = true;
  const std::string args_text = qor::py_repr(launch_options);
  DetachedOptions options;
  options.working_directory = host_path(update_directory_versioned_fullname);
  options.inherit_environment = true;
  options.inherit_standard_streams = true;
  options.expected_identity = *identity;
  _logger_debug("Executing UpdateScript(%s) with Args(%s)...", update_script_fullname, args_text);
  try {
    const std::shared_ptr<CommandRunner> runner = runner_ ? runner_ : default_command_runner();
    const pid_t session = runner->start_detached(host_path(update_script_fullname), {}, options);
    // The leader's start time tells it from a later process of its pid.
    StartedScript started{session, std::nullopt, false, update_script_fullname, update_directory_versioned_fullname};
    try {
      started.leader_start = default_process_table()->read(session, ProcessAttribute::CreateTime).create_time;
      started.leader_start_known = started.leader_start.has_value();
    } catch (const NoSuchProcess&) {
      started.leader_start_known = true;  // it has ended: any later holder of the pid is another
    } catch (const std::exception&) {
    }
    std::lock_guard<std::mutex> lock(state_mutex_);
    started_script_ = std::move(started);
  } catch (const std::exception& e) {
    _logger_debug("Executing UpdateScript(%s) with Args(%s) resulted in an UnexpectedException(%s).",
                  update_script_fullname, args_text, std::string(e.what()));
    return;
  }
  _logger_debug("Executing UpdateScript(%s) with Args(%s) resulted in Success.", update_script_fullname, args_text);
  _logger_debug("Check for %s is Complete.", ident);
}

}  // namespace qor
