// Self-update: a periodic instrument that prunes old update material, asks
// the management server for an update archive, stores it in a versioned
// directory below "qor.Application.Update.Path", unpacks it there, checks
// the update script against its detached RSA signature with the built-in
// update key, makes it executable and starts it in a session of its own,
// never waiting for it.
//
// Schedule: the first run 1 s after the first begin, then the configured
// interval (re-read at every arming), or 900 s after a run that found no
// client token. A value of the interval that is not a positive finite number
// arms the default day instead.
//
// The bytes verified are the bytes that run: the script is read once through
// an O_NOFOLLOW descriptor, its raw bytes hashed (LF-only UTF-8 text is what
// signers sign), and right before the start the program path must still
// name that same file. Only the script is verified; the archive's other
// members carry no signature.
//
// Disk: the archive streams into a temporary file beside its name and is
// renamed over it only once whole and synced, and the members it unpacks to
// are written the same way, so no half-written file survives a crash. The
// download and what it unpacks to are capped (UPDATE_ARCHIVE_MAX_BYTES each,
// and no member may unpack to more than 200 times its compressed size),
// counted as the bytes arrive and inflate; a refused archive runs nothing.
// Only archive names whose versioned folder the pruning lists are taken,
// and each archive is unpacked into a new, empty folder that then replaces
// its versioned folder, so repeated offers leave at most the last-sorting
// folder and the one just unpacked; the cleanup also removes the unpack
// folders a crash left. The script runs in a session of its own, which it
// leads: while anything of that session lives, every offer is declined and
// the folder it started from is kept, wherever its processes work. A
// versioned folder that any process uses (as its working directory, for its
// executable or through an open file) is neither replaced nor pruned
// either. When the process table cannot be listed, nothing can be told
// unused: every offer is declined and every folder kept. Each decline and
// each folder kept is one line; a declined offer (for these reasons, or a
// refused name) ends the check as a failure. A restarted agent no longer
// knows the session of a script started before; it still sees the script
// itself, which holds its file open while it runs.
//
// Paths: settings hold logical paths (as logged); the disk is reached
// through host_path.
//
// Threads: every step of a run, the response handler included, runs on the
// instrument's timer thread; begin also runs on the registering thread and
// on the thread of a settings change. `_update_directory`, the declined
// offer and the script started last are guarded by a mutex of their own;
// the Periodic layer keeps one timer armed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/qor_ziptools.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "core/qor_IntervalFloor.hpp"
#include "platform/qor_CommandRunner.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {

// What the host's processes use of the disk, read once per decision.
struct UpdateProcessUse;

inline const std::vector<std::string> UPDATE_SCRIPT_NAMES{"update.cmd", "update.sh"};
inline constexpr std::string_view UPDATE_LOG_FILENAME = "owk-obelon-agent_update.log";
inline constexpr long long UPDATE_LOG_MAX_BYTES = 20000000;
inline constexpr long long UPDATE_LOG_MAX_COUNT = 12;
// Caps on what a download may bring in: the archive, and what it unpacks to
// (no more than the archive cap in all, no member more than 200 times its
// compressed size).
inline constexpr std::uint64_t UPDATE_ARCHIVE_MAX_BYTES = std::uint64_t{512} << 20;
inline const ZipExtractLimits UPDATE_ARCHIVE_EXTRACT_LIMITS{10000, UPDATE_ARCHIVE_MAX_BYTES, 200};

// Python's os.path.splitext root and os.path.join of two texts.
std::string update_splitext_root(std::string_view name);
std::string update_path_join(std::string_view directory, std::string_view name);
// The directory part of a path as the log directory rule has it: the text
// before the last "/", trailing "/" removed unless nothing else is left;
// empty when there is no "/".
std::string update_path_dirname(std::string_view path);
// The archive name from a Content-Disposition value: the text after the first
// "filename=" up to a second one, quotes stripped from both ends, the part
// after the last "/". Raises IndexError when there is no "filename=". The
// two texts before and after stripping are handed to `trace` when given.
std::optional<std::string> update_archive_name_from_disposition(
    std::string_view value, const std::function<void(const std::string&, const std::string&)>& trace = nullptr);
// The part after the last "/" when that is a usable file name (not "", ".",
// "..", no NUL or control characters), else none.
std::optional<std::string> update_archive_base_name(std::string_view name);
// Whether the versioned folder of an archive of this name is one the
// pruning lists: the name begins with "owk_obelon_agent". Any other name
// is refused, since its folder would stay for good.
bool update_archive_name_is_pruned(std::string_view name);

class ObelonAgentUpdateInstrument
    : public WantsSettings,
      public WantsServerInterface,
      public Instrument<ObelonAgentUpdateInstrument, Periodic<InstrumentAbstract>> {
 public:
  static constexpr std::string_view kClassName = "ObelonAgentUpdateInstrument";
  static constexpr std::string_view kFacility = "qor.Application.Update";
  static constexpr std::string_view kPathKey = "qor.Application.Update.Path";
  static constexpr std::string_view kIntervalKey = "qor.Application.Update.IntervalSeconds";
  static constexpr std::string_view kLogPathKey = "qor.Application.Log.Path";
  static constexpr double kDefaultIntervalSeconds = 86400.0;
  // Each pass asks the server for an offer.
  static constexpr double kMinIntervalSeconds = 60.0;
  static constexpr double kNoClientTokenIntervalSeconds = 900.0;
  static std::vector<std::string> DependencyList() { return {std::string(kPathKey), std::string(kIntervalKey)}; }

  // The registry makes it with no arguments; tests hand in fake timers and
  // a command runner.
  explicit ObelonAgentUpdateInstrument(std::shared_ptr<TimerFactory> timers = default_timer_factory(),
                                       std::shared_ptr<CommandRunner> runner = nullptr);

  // Reads the update path, then arms the next timer.
  void begin() override;
  // One run: prune, check, re-arm.
  void operator()() override;

  std::optional<std::string> update_directory() const;

  // ---- reception ------------------------------------------------------
  ObelonServerResponse _agent_update_archive_response_handler(const ObelonServerRequest& request_data,
                                                              ServerLiveReply& response);
  std::optional<std::string> _get_filename_from_response(ServerLiveReply& response);
  std::string _determine_update_directory_versioned_fullname(const std::string& update_archive_name);
  bool _create_update_directory_versioned_fullname(const std::string& update_directory_versioned_fullname);
  bool _try_write_update_archive(ServerLiveReply& response, const std::string& update_archive_fullname);

  // ---- signature check ------------------------------------------------
  bool _verify_update_script_authenticity(const std::string& update_script);

  // ---- pruning, check -------------------------------------------------
  void _cleanup();
  void _check_and_update();

  // Test hooks: the base64 text of the update key's PEM, the archive cap.
  void set_update_public_key_for_testing(std::string base64_pem) { update_key_base64_ = std::move(base64_pem); }
  void set_archive_cap_for_testing(std::uint64_t bytes) { archive_cap_ = bytes; }
  void set_extract_limits_for_testing(ZipExtractLimits limits) { extract_limits_ = limits; }

 protected:
  std::optional<TimeDelta> _interval() const override;
  bool _run_on_start() const override { return true; }
  // The request for the archive; raises ClientTokenIsNone without a token.
  virtual std::optional<std::string> _request_update_archive(const ServerResponseHandler& handler);

 private:
  using FileIdentity = std::pair<dev_t, ino_t>;
  // The check of the signature; on success the identity of the file read.
  std::optional<FileIdentity> verify_update_script(const std::string& update_script);
  Json setting(std::string_view key) const;
  // Notes why the handler did not take an archive that was offered, for
  // the check to end as a failure with that status.
  void decline_offer(std::string status);
  // The update script started last, by its session (the script's pid) and
  // the start time of the script's process, and the logical paths of the
  // script and of the folder it started from. `leader_start_known` is
  // false when the start time could not be read; `leader_start` is none
  // and `leader_start_known` true when the script had ended before.
  struct StartedScript {
    pid_t session;
    std::optional<double> leader_start;
    bool leader_start_known;
    std::string script;
    std::string folder;
  };
  // The script started last while anything of its session lives (or
  // `use` could not be listed, so that nothing can be told); it is
  // forgotten once nothing of its session lives.
  std::optional<StartedScript> running_script(const UpdateProcessUse& use);
  // Why the versioned folder `folder` (logical) must stay as it is now: the
  // processes could not be listed, it is the folder of the running script,
  // a process works in it, runs an executable of it, holds a file of it
  // open or mapped or names it on its command line, or what a live process
  // uses could not be read. None when it may be replaced or removed.
  std::optional<std::string> why_folder_is_kept(const UpdateProcessUse& use,
                                                     const std::optional<StartedScript>& running,
                                                     const std::string& folder) const;

  std::shared_ptr<CommandRunner> runner_;
  std::string update_key_base64_;
  std::uint64_t archive_cap_ = UPDATE_ARCHIVE_MAX_BYTES;
  ZipExtractLimits extract_limits_ = UPDATE_ARCHIVE_EXTRACT_LIMITS;

  mutable std::mutex state_mutex_;
  std::optional<std::string> _update_directory;
  // The update folder `begin` took, held in the settings' path register.
  PathRegister::Hold update_path_hold_;
  // The status of an offer the handler declined in the current check.
  std::optional<std::string> declined_offer_;
  std::optional<StartedScript> started_script_;
  // The text of the last bad interval logged, so each bad value is logged once.
  mutable std::optional<std::string> last_bad_interval_;
  mutable IntervalFloor interval_floor_{std::string(kIntervalKey), kMinIntervalSeconds};
};

}  // namespace qor
