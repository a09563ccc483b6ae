// The one holder of the agent's client token.
//
// Calling the manager (`get()`) gives the token's bytes: from memory, else
// from the token file, else, at most once an hour, by enrolling with the
// management server through the request callable it was given (the server
// interface's `post_request_with_server_token`). A token is only ever used
// as the token file gives it back after saving. `nuke` forgets it (memory
// and file); the enrolment clock is left alone, so the next enrolment waits
// for the hour.
//
// The token file is written owner-only (0600) to a temporary file in the same
// directory (O_CREAT|O_EXCL|O_NOFOLLOW) that is then renamed over it, so a
// crash never leaves a half-written token and a link planted at the path is
// replaced, not followed. The temporary files a crash left beside it (each
// holds a token) are deleted when the manager is made, at start. The hour is measured on a steady clock (a stepped
// wall clock cannot hold enrolment off); its log lines show wall time.
// No log line, error text or text form carries the token.
//
// Thread-safety: every operation may be called from any thread. `_lock`
// guards the cached token only; loads are single-flight (one load and one
// enrolment at a time, later callers wait and then see its result) and the
// file work is serialised by its own mutex. Blocking: a load blocks its
// caller for the file work and, when enrolling, for the whole exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_logtools.hpp"
#include "core/qor_IdentifyingClass.hpp"
#include "server/qor_ObelonServerExchange.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "settings/qor_PathRegister.hpp"

namespace qor {

// The file operations of the token file, as a seam: tests put failures in
// that the real file system will not give a process running as root.
class TokenFileSystem {
 public:
  virtual ~TokenFileSystem() = default;
  // Whether a regular file is at `path` (links followed).
  virtual bool is_regular_file(const std::string& path) const = 0;
  // The whole content; raises OSError.
  virtual std::string read_file(const std::string& path) const = 0;
  // Replaces the content with exactly `bytes`, owner-only, through a
  // temporary file and a rename; a missing directory is made (0700). Raises
  // OSError.
  virtual void write_file(const std::string& path, std::string_view bytes) const = 0;
  // Deletes the file; raises OSError.
  virtual void remove_file(const std::string& path) const = 0;
  // Deletes what writes of `path` cut short left beside it (files named
  // `<name>.tmp-<pid>-<random>`, nothing else); the number deleted. Raises
  // OSError.
  virtual std::size_t remove_leftover_temporaries(const std::string& path) const = 0;
};

// The real file system.
std::shared_ptr<const TokenFileSystem> default_token_file_system();

// The host facts the enrolment request describes the host with.
struct EnrolmentHostFacts {
  std::function<std::optional<std::string>()> fqdn;
  std::function<std::string()> operating_system;     // platform product of the User-Agent
  std::function<std::vector<std::string>()> ipv4_addresses;  // every IPv4 address, interface order
  std::function<std::string()> application_version;  // "OWK-Obelon-Agent/4.23.0"

  // From the host state module (get_fqdn, the interface table, the User-Agent products).
  static EnrolmentHostFacts from_host();
};

class ObelonClientTokenManager : public IdentifyingClass, public LoggingClass, public ClientTokenSource {
 public:
  QOR_CLASS_NAME(ObelonClientTokenManager)

  // host, url, secure, debug, body -> the reply; raises ServerTokenIsNone.
  using HttpCallable = std::function<ObelonServerResponse(const std::string&, const std::string&, bool, bool,
                                                          const std::string&)>;
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  struct Seams {
    std::shared_ptr<const TokenFileSystem> file_system;  // null: the real one
    std::optional<EnrolmentHostFacts> host_facts;        // none: from the host
    SteadyClock steady_clock;                            // null: std::chrono::steady_clock
    WallClock wall_clock;                                // null: std::chrono::system_clock
  };

  // The enrolment interval.
  static constexpr std::chrono::hours kEnrolmentInterval{1};

  ObelonClientTokenManager(std::optional<std::string> file_path, std::optional<std::vector<std::string>> asset_groups,
                           HttpCallable http_callable, std::string http_host, std::string http_url, bool http_ssl,
                           bool http_debug, Seams seams = {});

  // The maker the server interface's construction calls: the token path
  // setting, the "Authorization" endpoint's fullhost (a port is kept),
  // fullpath and secure flag, the interface's post_request_with_server_token
  // and the authorization debug setting. `seams` reach the manager as given
  // (tests drive the enrolment clock and the host facts through them).
  static std::shared_ptr<ClientTokenSource> make_for(ObelonServerInterface& server_interface,
                                                     const std::optional<std::vector<std::string>>& asset_groups,
                                                     Seams seams = {});

  // The client token, or none (or empty) when none could be had.
  std::optional<std::string> get() override;

  std::optional<std::string> _get_cached_client_token() const;
  void _set_cached_client_token(std::optional<std::string> value);

  // The enrolment gate: true at most once per hour of the steady clock.
  bool _okay_to_load_from_http();
  Json _get_http_request_dict() const;
  std::string _get_http_request_body() const;
  // One enrolment exchange; the token's bytes or none.
  std::optional<std::string> _load_from_http();
  // The reply reader of the exchange (also used by the fuzz harness).
  // `why`, when given, receives the reason of a refusal.
  std::optional<std::string> _read_enrolment_reply(const ObelonServerResponse& response,
                                                   std::string* why = nullptr) const;
  // The WARNING line of a failed enrolment: its reason and the next try.
  void warn_enrolment_failed(const std::string& reason);

  bool _save_into_file(std::string_view token_body) const;
  std::optional<std::string> _load_from_file() const;
  // Forgets the token; a failed deletion raises OSError (the cache is
  // already cleared).
  void nuke();

  std::optional<std::string> _load();

  const std::optional<std::string>& file_path() const { return _file_path; }
  const std::string& http_host() const { return _http_host; }
  const std::string& http_url() const { return _http_url; }
  bool http_ssl() const { return _http_ssl; }
  bool http_debug() const { return _http_debug; }

 private:
  void log_line(const std::string& line) const { _logger_debug("%s", line); }
  Json path_detail() const;
  std::string wall_text(std::chrono::system_clock::time_point moment) const;

  const std::optional<std::string> _file_path;
  const std::optional<std::vector<std::string>> _asset_groups;
  const HttpCallable _http_call;
  const bool _http_ssl;
  const std::string _http_host;
  const std::string _http_url;
  const bool _http_debug;
  mutable std::mutex _lock;  // guards _cached_token only
  std::optional<std::string> _cached_token;

  const std::shared_ptr<const TokenFileSystem> file_system_;
  const EnrolmentHostFacts host_facts_;
  const SteadyClock steady_clock_;
  const WallClock wall_clock_;

  std::mutex load_mutex_;          // one load (and enrolment) at a time
  mutable std::mutex file_mutex_;  // the file work of save, load and nuke
  std::mutex gate_mutex_;          // the gate's test and update as one step
  std::optional<std::chrono::steady_clock::time_point> _http_next_load_attempt;
  std::optional<std::chrono::system_clock::time_point> next_attempt_wall_;  // for the log lines
  // The token path made_for took, held in the settings' path register for
  // the manager's life: the path rule gives it to no other key meanwhile.
  PathRegister::Hold path_hold_;
};

}  // namespace qor
