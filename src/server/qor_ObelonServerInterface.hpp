// The agent's one client of the management server: the endpoint table, the
// module's markers, failure kinds and settings-change cue, and the frame of
// `ObelonServerInterface` (endpoint URLs, base headers, time-out, connection
// factory, token source, the four request verbs and the one transport
// routine `_try_request` every exchange passes through).
//
// Ownership: the application makes exactly one interface (std::make_shared)
// from the settings object and the exporter, which outlive it, and adds it to the instrument manager as a post-register hook provider;
// instruments that derive `WantsServerInterface` receive a shared pointer to
// it. The interface keeps the heartbeat and the cue sender as weak pointers
// (they hold the interface, so strong ones would make a cycle).
//
// Thread-safety: after construction only `heart`, `_cue_sender` (atomic,
// written by the hook on the registering thread), the backlog (under
// `backlog_mutex_`) and the stop of delivery change; the verbs and
// `_try_request` run on many threads at once, take no lock and share no
// mutable state: every request builds its own header list and opens its own
// connection.
// Blocking: a verb blocks its thread until its exchange has ended (bounded by
// the time-out for each wait); construction reads settings (the TLS context
// reads its CA file).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "core/qor_IdentifyingClass.hpp"
#include "core/qor_PostRegisterHookProvider.hpp"
#include "cues/qor_CueSchema.hpp"
#include "server/qor_HttpsTransport.hpp"
#include "server/qor_ObelonServerExchange.hpp"
#include "server/qor_ObelonCuePostResult.hpp"
#include "settings/qor_PathRegister.hpp"
#include "settings/qor_server_enrolment.hpp"
#include "storage/qor_Exporter.hpp"

namespace qor {

class ObelonAgentSettings;
class FifoDiskQueue;
class ObelonServerInterface;

// The management server's endpoints, by name, in table order; two paths
// hold a placeholder the sender fills in.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 15> SERVER_ENDPOINTS{{
    {"AlienvaultIpRep", "/api/tips/alienvault/data"},
    {"QuillbarnBanlist", "/api/tips/quillbarn/banlist"},
    {"MossHeron", "/api/tips/moss_heron"},
    {"Authorization", "/api/authorize"},
    {"Containment", "/api/containment"},
    {"CuePrefilteringDefinitions", "/api/collection/prefilter"},
    {"Cues", "/api/collection/v2/data"},
    {"Identity", "/api/mdr/identity/action"},
    {"ScanningInstanceStatus", "/api/scanning/{instance_id}/status"},
    {"ScanningRuleSet", "/api/scanning/rule_sets/{set_id}"},
    {"ScanningTemplates", "/api/scanning/templates"},
    {"Settings", "/api/collection/settings"},
    {"SysmonConfig", "/api/agent/config/sysmon"},
    {"TorExitnodeList", "/api/tips/quillbarn/tor"},
    {"Update", "/update"},
}};

// Marker of the instruments that talk to the server; the interface's
// post-register hook fills `server_interface`.
class WantsServerInterface {
 public:
  virtual ~WantsServerInterface() = default;
  std::shared_ptr<ObelonServerInterface> server_interface;
};

// A request that must carry the client token found none. No message.
class ClientTokenIsNone : public PyError {
 public:
  ClientTokenIsNone() : PyError("") {}
  std::string_view type_name() const override { return "ClientTokenIsNone"; }
};

// A request that must carry the server token found the enrolment without one.
class ServerTokenIsNone : public PyError {
 public:
  ServerTokenIsNone() : PyError("") {}
  std::string_view type_name() const override { return "ServerTokenIsNone"; }
};

// The cue that reports a setting changed on the server's word; built,
// serialised and queued like any cue, told apart by its kind alone.
class SettingsChangeCueSchema : public CueSchema {
 public:
  using CueSchema::CueSchema;
  std::string_view class_name() const override { return "SettingsChangeCueSchema"; }
  std::string_view module_name() const override { return "qor_ObelonServerInterface"; }
};

// What the interface uses of the heartbeat instrument.
class ServerHeartbeatKind {
 public:
  virtual ~ServerHeartbeatKind() = default;
  // Restarts the silence timer.
  virtual void defib() = 0;
  // A temporary timer interval for the coming periods.
  virtual void set_temp_timeout(double seconds) = 0;
};

// What the interface uses of the cue-sending support instrument.
class ServerCueSenderKind {
 public:
  virtual ~ServerCueSenderKind() = default;
  // Queues one cue for sending; never blocks.
  virtual void queue_cue(std::shared_ptr<const CueSchema> cue) = 0;
  // Offers a cue to the prefilter, as the sender offers each cue it takes:
  // true when a definition claimed it, and it then went to that
  // definition's destinations instead of the server. A failing destination
  // raises. Without a prefilter: false.
  virtual bool claimed_by_prefilter(const std::shared_ptr<const CueSchema>& /*cue*/) { return false; }
};

// The client token as the request verbs ask for it: the token's bytes, or
// none when there is none. Implementations guard their own state (the verbs
// call it from several threads).
class ClientTokenSource {
 public:
  virtual ~ClientTokenSource() = default;
  virtual std::optional<std::string> get() = 0;
  std::optional<std::string> operator()() { return get(); }
};

// The interface's endpoint mapping: name -> absolute URL, in table order.
using ServerEndpoints = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// The outcomes of a fetch, in the order a reply is tested for them.
enum class FetchOutcome {
  ResponseIsNone,   // no reply record
  HeadersIsNone,    // no headers: every network failure ends here
  NotFound,         // 404
  NotModified,      // 304
  StatusIsNot200,   // any other status but 200 (201 and 202 included)
  BodyIsNone,       // 200 without body bytes
  BodyIsEmpty,      // 200 with white space only
  ContentReturned,  // 200 with content
};

// The tests a fetch makes; an operation switches off those it leaves out.
// With `status_alone` only the status decides: 200 is ContentReturned and
// anything else StatusIsNot200.
struct FetchTests {
  bool headers = true;
  bool not_found = true;
  bool not_modified = true;
  bool status_alone = false;
};

// Classifies a reply (none: no record) in the order of FetchOutcome.
FetchOutcome classify_fetch_reply(const ObelonServerResponse* response, const FetchTests& tests = {});

// The scanning templates in the agent's member names: the same record when
// its body is none or empty, else a new record whose body is the reshaped
// ASCII JSON text. Raises for a body that is not JSON or lacks the shape
// (KeyError names a missing member). The body may be UTF-8 (a byte-order
// mark allowed), UTF-16 or UTF-32, told apart by its leading bytes.
ObelonServerResponse transmute_scanning_templates(const ObelonServerResponse& response_data);

class ObelonServerInterface : public PostRegisterHookProvider,
                              public WantsExporter,
                              public IdentifyingClass,
                              public LoggingClass,
                              public PyObject,
                              public std::enable_shared_from_this<ObelonServerInterface> {
 public:
  QOR_CLASS_NAME(ObelonServerInterface)

  // Makes the client token source from the interface under construction
  // (its endpoints, settings and `post_request_with_server_token` are
  // ready) and the enrolment's asset groups.
  using ClientTokenManagerMaker = std::function<std::shared_ptr<ClientTokenSource>(
      ObelonServerInterface& server_interface, const std::optional<std::vector<std::string>>& asset_groups)>;

  // What construction takes besides its three arguments.
  struct Seams {
    // Null: libcurl with the time-out of "qor.Application.Http.TimeoutSeconds"
    // and the TLS context of "qor.Application.Ssl.Context".
    std::shared_ptr<const HttpsConnectionFactory> connection_factory;
    // Null: no token source, so every client-token request raises
    // ClientTokenIsNone.
    ClientTokenManagerMaker client_token_manager_maker;
  };

  // Reads its settings once, here; errors of the reads reach the caller.
  // `exporter` (none: nothing is exported) is not owned and must outlive
  // the interface; it is kept in WantsExporter's `exporter`.
  ObelonServerInterface(ObelonAgentSettings& settings, ServerEnrolment server_enrolment, Exporter* exporter,
                        Seams seams = {});
  ~ObelonServerInterface() override;
  ObelonServerInterface(const ObelonServerInterface&) = delete;
  ObelonServerInterface& operator=(const ObelonServerInterface&) = delete;

  // ---- text forms ------------------------------------------------------------
  // "v"/"r": "ObelonServerInterface[HttpTimeout:30.000000]"; "s"/"": the
  // class name; any other letter raises ValueError.
  std::string format(std::string_view format_spec) const;
  std::string py_str() const override { return format("s"); }
  std::string py_repr() const override { return format("r"); }
  std::string py_type_name() const override { return "ObelonServerInterface"; }

  // ---- frame -------------------------------------------------------------------
  std::shared_ptr<ClientTokenSource> _init_client_token_manager(
      const std::optional<std::vector<std::string>>& server_enrolment_asset_groups);
  // A newly opened backlog queue from the queue settings, read at every call;
  // not stored. Errors of the settings or the queue reach the caller.
  std::unique_ptr<FifoDiskQueue> _init_byte_cue_deep_queue();
  // "https://{fqdn}{path}", nothing normalised.
  std::string _format_relative_endpoint(std::string_view path) const;
  // The absolute URL of an endpoint by name; KeyError for an unknown name.
  const std::string& endpoint(std::string_view name) const;
  // Keeps a heartbeat and a cue sender, gives itself to WantsServerInterface
  // instruments (only while it is held by a shared_ptr).
  void post_register_hook(InstrumentAbstract& instrument) override;

  // ---- transport ---------------------------------------------------------------
  // The one exchange routine. Raises ValueError "insecure connections
  // prohibited" / "host must not be None" before any connection; every other
  // failure gives the status-0 reply, which is never exported.
  virtual ObelonServerResponse _try_request(const ObelonServerRequest& request_data,
                                            const ServerResponseHandler& response_handler = nullptr);
  // Why the last `_try_request` on the calling thread gave no reply, as
  // its log line names it ("SslError(...)", "ConnectionRefusedError(...)");
  // empty after a reply or when none ran since the last take.
  static std::string take_last_failure_on_this_thread();

  // ---- headers -------------------------------------------------------------------
  HeaderList& _try_apply_client_token_header(HeaderList& header_dict);
  HeaderList& _try_apply_server_token_header(HeaderList& header_dict);
  static HeaderList& _apply_content_length_header(HeaderList& header_dict, std::string_view content);
  static HeaderList& _apply_content_type_json_header(HeaderList& header_dict);

  // ---- request verbs -------------------------------------------------------------
  // `host` is the endpoint URL's fullhost (a port is kept), `url` its path
  // with any query.
  virtual ObelonServerResponse post_request_with_server_token(const std::string& host, const std::string& url,
                                                              bool secure, bool connection_debug,
                                                              const std::string& request_body);
  virtual ObelonServerResponse get_request_with_client_token(const std::string& host, const std::string& url,
                                                             bool secure, bool connection_debug,
                                                             const ServerResponseHandler& response_handler = nullptr,
                                                             const std::optional<HeaderList>& add_headers = std::nullopt);
  virtual ObelonServerResponse post_request_with_client_token(const std::string& host, const std::string& url,
                                                              bool secure, bool connection_debug,
                                                              const std::string& request_body);
  // A cue's post with the client token. A reply whose head says 200 or 202
  // keeps that status when its body is cut (the deadline, a reset): the
  // verdict is in the status line; only the body's settings check is lost.
  virtual ObelonServerResponse post_cue_request(const std::string& host, const std::string& url, bool secure,
                                                bool connection_debug, const std::string& request_body);
  virtual ObelonServerResponse get_request_with_client_and_server_tokens(
      const std::string& host, const std::string& url, bool secure, bool connection_debug,
      const ServerResponseHandler& response_handler = nullptr,
      const std::optional<HeaderList>& add_headers = std::nullopt);

  // ---- content fetches --------------------------------------------------------------
  // (qor_ObelonServerFetchers.cpp) No lock and no state of their own: any
  // thread, several at once. Each blocks for its one exchange.
  //
  // A tip set: a GET of `source` on the enrolment host, conditional on
  // `last_etag` when it is neither none nor empty. The reply record of a 200
  // with a body that is not blank, or of a 304 (the stored copy is still
  // good; its cache headers give its new term), else none (never
  // ClientTokenIsNone). A source that is not one plain absolute path on the
  // enrolment host is refused before anything is sent, so the client token
  // goes nowhere else.
  virtual std::optional<ObelonServerResponse> get_tipset(const std::optional<std::string>& source,
                                                         const std::optional<std::string>& last_etag);
  // The update archive: a GET of "/update" whose live reply `response_handler`
  // reads (it must return a record in every case); answers that record's
  // body. Writes no line; ClientTokenIsNone reaches the caller, network
  // failures and a throwing handler give none.
  virtual std::optional<std::string> get_agent_update_archive(const ServerResponseHandler& response_handler);
  // The scanning templates, conditional on "qor.Scanning.Templates.LastETag":
  // a new record whose body is `transmute_scanning_templates`' text, or none.
  virtual std::optional<ObelonServerResponse> get_scanning_templates();
  // One scanning rule set, conditional on `last_etag`: the reply record, or none.
  virtual std::optional<ObelonServerResponse> get_scanning_rule_set(const std::string& set_id,
                                                                    const std::optional<std::string>& last_etag =
                                                                        std::nullopt);
  // A scanning instance's status: the body of a 200 that is not blank, or none.
  virtual std::optional<std::string> get_scanning_instance_status(const std::string& instance_id);
  // The system-monitor configuration, conditional on
  // "qor.Windows.Augmentation.Sysmon.Configuration.LastETag": the reply record, or none.
  virtual std::optional<ObelonServerResponse> get_sysmon_configuration();
  // The identity action status: the decoded body of a 200, else none. A 200
  // whose body is not JSON raises the reader's ValueError.
  virtual Json get_identity_toggle_domain_user_status();
  // Posts `actions` as ASCII JSON; the outcome is only logged.
  virtual void post_identity_toggle_domain_user_status(const Json& actions);

  // ---- settings sync, cue delivery, containment check-in --------------------------
  // (qor_ObelonServerDelivery.cpp) All but the check-in run on the cue
  // sender's thread; the backlog's operations take `backlog_mutex_`, since a
  // stopping cue sender pushes from its caller's thread.
  // Queues a settings-change cue with the key's current value (overrides
  // included); nothing without a cue sender.
  void _report_settings_change(const std::string& path_name);
  // Stores a server value through `set_from_server` when its canonical hash
  // differs from the current one and exports the change; true when stored.
  bool _update_settings_value(const std::string& path_fullname, const Json& path_valu);
  // One settings query for a key; stores what comes back (an object split
  // one level) and reports the key.
  void _update_settings(const std::string& path_name);
  // Walks a hash reply and queries every key whose hash differs. A failure
  // for one key is logged and the walk goes on with the next.
  void _check_settings(const std::string& response_body);
  // Appends a cue (or a backlog record, passed through unchanged) to the
  // backlog; every outcome is logged, never raised. A cue the backlog
  // cannot store (a failed open or push) is held in memory, behind the cues
  // held there before it, and stored by a later push or posted by a later
  // drain; see `unstored_`. One it has no room for (larger than its byte
  // limit, or than the room left under it) is dropped with an ERROR line
  // that counts it: at the byte limit no older record gives way.
  void _queue_cue(const CueSchema& cue);
  void _queue_cue(const std::string& b_cue, bool already_bytes);
  // The same for a cue that a stop may take over while this call waits for
  // the backlog: `still_ours` runs once the backlog is held, and the cue is
  // appended only when it answers true (the stop has not taken it).
  void _queue_cue(const CueSchema& cue, const std::function<bool()>& still_ours);
  // Writes a dismissed cue to the spool and backlogs its notification cue.
  void _dismiss_cue(const CueSchema& cue);
  void _dismiss_cue(const std::string& b_cue, bool already_bytes);
  // Both forms end here with the cue record and the text the spool keeps.
  void _dismiss_cue_text(const CueSchema& cue, const std::string& json_string);
  // Posts one cue (or backlog record, byte for byte) and classifies the
  // reply; a 403 gives CuePostOutcome::forbidden().
  CuePostOutcome post_cue_to_server(const CueSchema& cue);
  CuePostOutcome post_cue_to_server(const std::string& b_cue, bool already_bytes);
  // Delivers one cue, files it by its verdict, then drains the backlog.
  // After a stop it posts nothing: the cue waits in the backlog.
  bool try_transact_with_server(const std::shared_ptr<const CueSchema>& cue);
  // Stops delivery at once, without any exchange: a drain under way posts
  // no further record (its post in flight is the last), the held cue (see
  // `hold_cue`) joins the backlog as the oldest, then `b_cues` (backlog
  // records) in their order, and the backlog's state is saved once. The
  // next start thus resumes right after the last record the server
  // accepted, and only the one post in flight can be sent twice. A cue that
  // cannot be stored (the cues held in memory among them) stays in memory;
  // their count is logged as an error. Never raises.
  // Any thread. The work runs on a thread of its own, which the call waits
  // for until its deadline: a backlog whose lock or disk does not answer by
  // then keeps the stop no longer. Calls that come while that thread works
  // join its next turn, so their records share one save. A call's deadline
  // is `kStopDeliveryBudget` from the call; once the process's stop is
  // requested, every call shares the deadline of the first call since the
  // request, so a teardown's backlog work ends within one budget however
  // many calls it makes. Each cue handed over (and the held cue) is then
  // stored, held in memory, or counted once by an ERROR line: "could not
  // store" for one the work never reached, "may not be stored" for one whose
  // save was still under way at the deadline (a save cut off by the
  // process's end leaves the backlog's files whole). While the work is
  // still held by a backlog that let a call's deadline pass, a later call
  // waits for nothing and counts its cues at once.
  void stop_delivery(const std::vector<std::string>& b_cues);
  // How long the backlog work of a stop may take (the stop's whole budget
  // is five seconds).
  static constexpr std::chrono::milliseconds kStopDeliveryBudget{2000};
  // The bytes of the cues held in memory (any thread).
  double unstored_bytes() const { return unstored_bytes_shared_.load(); }
  // Lets transactions drain the backlog again (a new begin of the sender);
  // the next stop gets a deadline of its own.
  void resume_delivery();
  // The records held in memory because the backlog could not store them,
  // oldest first (a copy).
  std::vector<std::string> unstored_records();
  // Waits for a backlog operation under way (a save among them), at most
  // until `deadline`, and keeps every other from starting while the
  // returned lock is held. The lock is not owned when the deadline passed
  // first.
  std::unique_lock<std::timed_mutex> hold_backlog(std::chrono::steady_clock::time_point deadline);
  // The cue the sender's tick has taken, held from the take (under the
  // sender's lock, so that no stop falls between the two) until its
  // transaction ends or the prefilter claimed it: a stop meanwhile keeps
  // it in the backlog, ahead of the cues still queued, or counts it. One
  // cue at a time; a transaction holds its cue itself when nobody did.
  // Never waits for the backlog (the hold has a lock of its own, which no
  // one holds across a wait).
  void hold_cue(std::shared_ptr<const CueSchema> cue);
  // Ends the hold of `cue`; nothing when another cue or none is held.
  void release_cue(const std::shared_ptr<const CueSchema>& cue);
  // The containment check-in; raises ClientTokenIsNone without a token.
  bool post_containment_status_to_server(bool contained);
  // Seam: builds the backlog's queue (null: `_init_byte_cue_deep_queue`);
  // tests use it for a byte limit, which has no setting.
  std::function<std::unique_ptr<FifoDiskQueue>()> _deep_queue_maker;
  // Whether this run has looked for a backlog left by an earlier run.
  bool _earlier_backlog_checked = false;
  // The backlog folder the last open took, in the settings' path register
  // (under backlog_mutex_).
  PathRegister::Hold backlog_path_hold_;
  // Guards the backlog (`_byte_cue_deep_queue` and its files, and the cues
  // held in memory) for each push, peek, pop, open, save and close; never
  // held during a post. Taken after the cue sender's lock, never before it.
  // Timed, so that the exit's hold waits no longer than the stop allows.
  std::timed_mutex backlog_mutex_;
  // The most the cues held in memory may take (count and bytes): the
  // record limit of the backlog ("qor.Application.Cues.Queue.MaxCount") and
  // the cue sender's high-memory mark.
  static constexpr double kUnstoredMaxBytes = 50'000'000.0;

  // ---- fields, in the order construction sets them --------------------------------
  ObelonAgentSettings& settings;
  const ServerEnrolment _server_enrolment;
  // (`exporter` is WantsExporter's.)
  ServerEndpoints endpoints;
  std::atomic<std::weak_ptr<ServerHeartbeatKind>> heart;
  std::atomic<std::weak_ptr<ServerCueSenderKind>> _cue_sender;
  std::shared_ptr<ClientTokenSource> _client_token_manager;
  std::unique_ptr<FifoDiskQueue> _byte_cue_deep_queue;
  Json _http_timeout;
  HeaderList _http_header_dict;
  std::string _server_token_string;
  std::shared_ptr<const HttpsConnectionFactory> _generate_connection;

 private:
  struct BacklogPush {
    bool changed = false;  // the queue was opened or changed: save it
    bool stored = false;   // the record is in the queue
    bool failed = false;   // not stored for a failed call (not a refusal)
    bool refused = false;  // not stored, for good: no room for it (counted)
    bool kept = false;     // stored, or held in memory
  };
  // Under backlog_mutex_: the queue, opened when none is held. Errors of the
  // settings and of the opening reach the caller.
  FifoDiskQueue& open_backlog_locked();
  // One record onto the backlog (opened when none is held), with the push's
  // fallbacks and every outcome logged, but not saved; nothing is held in
  // memory. A record refused for want of room is counted by an ERROR line
  // with `count_refusal` (without it, the caller keeps the record). Under
  // backlog_mutex_.
  BacklogPush push_record_locked(const std::string& b_cue, bool count_refusal = true);
  // Stores the cues held in memory, oldest first, until one fails. Under
  // backlog_mutex_; true when the queue changed.
  bool store_unstored_locked();
  // One new record: behind the cues held in memory, which go first (while
  // any is left it is not pushed). With `hold_in_memory`, a record that is
  // not stored for a failure is held in memory itself (`kept`); without it
  // the record is one the backlog holds already (a drain's, rejected
  // again), which stays where it is when there is no room to move it, and
  // is not counted as dropped. Not saved.
  BacklogPush queue_record_locked(const std::string& b_cue, bool hold_in_memory = true);
  // The same, saved when it changed the backlog, with the closing line.
  void queue_cue_locked(const std::string& b_cue);
  // Holds a record the backlog could not store, behind the others; the
  // oldest go (logged as errors, with the count) beyond the bound.
  void hold_unstored_locked(const std::string& b_cue);
  // Drops the front of the cues held in memory.
  void take_unstored_front_locked();
  // Counts `count` cues the backlog dropped at one of its bounds, each with
  // an ERROR line naming `what` went.
  void count_backlog_drops_locked(std::uint64_t count, std::string_view what);
  // One call of a stop: its records, its deadline and what became of them
  // (under stop_mutex_).
  struct StopBatch {
    std::vector<std::string> records;
    std::chrono::steady_clock::time_point deadline;
    bool taken = false;    // in the worker's turn under way
    bool settled = false;  // every record stored, held in memory or counted
    bool counted = false;  // counted by its caller at the deadline, mid-turn
  };
  // The deadline of a call made now (under stop_mutex_).
  std::chrono::steady_clock::time_point stop_deadline_locked();
  // The stop's worker: turn after turn, the batches handed over meanwhile
  // go to the backlog with one save, until none is left.
  void stop_worker_loop();
  // One turn of the worker, with the backlog held.
  void stop_turn_locked(const std::vector<std::shared_ptr<StopBatch>>& turn);
  // Counts what a batch whose deadline passed left unsettled, and the held
  // cue when no turn has taken it (under stop_mutex_).
  void settle_at_deadline_locked(StopBatch& batch);
  // Counts the held cue when it is held and no stop has kept it (under
  // stop_mutex_); it is then the stop's, and its transaction keeps it no more.
  void count_held_cue_locked();
  // Counts cues a stop could not store, or may not have stored, by its
  // deadline (ERROR line with the running count): the work never reached
  // them, their save was under way, or the work was still held by a backlog
  // that had let an earlier call's deadline pass.
  enum class StopLoss { not_reached, may_be_stored, still_busy };
  void count_stop_losses(std::size_t count, StopLoss loss);
  // Closes the backlog and drops it, also when the close failed after its
  // save (the queue is no longer open then); the failure is raised.
  void close_backlog_locked();
  // Takes the backlog's oldest record, which the server has answered,
  // while it is still the oldest (`answered_moves_`). A take that fails (the
  // record's read, the next chunk's opening) raises and is tried again
  // before the drain reads the next record, and by a stop: that record is
  // never posted again.
  void take_answered_locked();
  // Saves the backlog; a failure leaves it unsaved and raises.
  void save_backlog_locked();
  // The same, with a failure logged instead of raised.
  void save_backlog_logged_locked();
  // Keeps a transaction's cue that is not posted: the backlog, unless a
  // stop has kept it already.
  void keep_unposted_cue(const std::shared_ptr<const CueSchema>& cue, const std::string& b_cue);
  // Under backlog_mutex_: ends the hold of `cue`; whether a stop kept (or
  // counted) it.
  bool release_cue_locked(const std::shared_ptr<const CueSchema>& cue);
  // Holds the cue of a transaction about to post; after a stop instead
  // leaves it in the backlog (pushing it unless the stop kept it): true then.
  bool kept_instead_of_posting(const std::shared_ptr<const CueSchema>& cue, const std::string& b_cue);
  // Posts the backlog's records, oldest first, each taken out only after the
  // server has answered its post.
  void drain_backlog();

  // Guarded by backlog_mutex_: changes not yet saved.
  bool backlog_unsaved_ = false;
  // Guarded by backlog_mutex_: the records the backlog could not store,
  // oldest first. They are newer than every record of the backlog: while
  // any is held, a new record goes behind them. `unstored_bytes_` is their
  // size, `unstored_taken_` counts the records that left the front (so a
  // drain tells whether the record it posted is still the front), and
  // `unstored_dropped_` those dropped at the bound in this run.
  std::deque<std::string> unstored_;
  // The tail moves at which the oldest record is one the server answered
  // and that is still to be taken; none when there is none.
  std::optional<std::uint64_t> answered_moves_;
  double unstored_bytes_ = 0.0;
  std::uint64_t unstored_taken_ = 0;
  std::uint64_t unstored_dropped_ = 0;
  // `unstored_bytes_` for readers without the lock.
  std::atomic<double> unstored_bytes_shared_{0.0};
  // Records the backlog dropped at its record limit, or had no room for, in
  // this run (under backlog_mutex_).
  std::uint64_t backlog_dropped_ = 0;
  // The count of cues held in memory the last stop line stated (under
  // backlog_mutex_); a later call of the same stop states it only when it
  // changed.
  static constexpr std::size_t kNoneStated = static_cast<std::size_t>(-1);
  std::atomic<std::size_t> unstored_stated_{kNoneStated};
  // The stop's worker thread, whether it runs, the batches waiting for its
  // next turn, whether its turn under way took the held cue, and the
  // deadline every call shares once the process's stop is requested.
  // Taken after backlog_mutex_, never before it.
  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  std::thread stop_worker_;
  bool stop_worker_running_ = false;
  std::vector<std::shared_ptr<StopBatch>> stop_pending_;
  bool stop_turn_held_ = false;
  // Set when a call's deadline passed with its cues unsettled, cleared when
  // a turn ends: while the worker still runs, later calls wait for nothing.
  bool stop_work_late_ = false;
  std::optional<std::chrono::steady_clock::time_point> teardown_deadline_;
  // Cues the stops could not store (or may not have stored) by their
  // deadlines, so far.
  std::atomic<std::uint64_t> stop_lost_{0};
  // Whether this run's first spool write removed the leftovers of writes
  // an earlier process's end cut short.
  std::atomic<bool> spool_swept_{false};
  // The held cue and whether a stop has dealt with it (kept it in the
  // backlog or counted it). A leaf lock: taken last (after backlog_mutex_
  // and stop_mutex_), held for no wait.
  std::mutex held_mutex_;
  std::shared_ptr<const CueSchema> held_cue_;
  bool held_kept_ = false;
  std::atomic<bool> delivery_stopped_{false};

  ObelonServerResponse get_request(const std::string& host, const std::string& url, bool secure,
                                   bool connection_debug, const ServerResponseHandler& response_handler,
                                   const std::optional<HeaderList>& add_headers, bool with_server_token);
  ObelonServerResponse post_request(const std::string& host, const std::string& url, bool secure,
                                    bool connection_debug, const std::string& request_body, bool server_token,
                                    const ServerResponseHandler& response_handler = nullptr);
  void log_failure(const ObelonServerRequest& request_data, const std::string& stage) const;

  Seams seams_;
};

}  // namespace qor
