// Tip sets: named sets of threat indicators (remote addresses of reputation
// lists) that the management server publishes, kept fresh by one provider
// instrument and asked which of them hold a given address.
//
// TipSetBody: the entries of one download, an immutable open-addressing hash
// set of texts (one probe sequence per lookup) plus the JSON entries of other
// kinds (numbers, booleans, null), which count as entries but never equal a
// text. Entries keep the order of their first appearance.
//
// TipSet: one tip set, immutable once built and shared as
// `std::shared_ptr<const TipSet>` (TipSetPtr): a reader may keep walking a
// list that a refresh has already replaced.
//
// WantsTipSets: the marker through which an instrument receives the provider
// (its hook fills `tipper_instrument` for instruments registered after it).
//
// TipSetProviderInstrument: owns the installed list, an immutable
// `TipSetList` replaced as a whole through an atomic shared pointer, so
// `query_all` takes no lock and never waits for a refresh; `_tipset_lock`
// guards only the replacement. The refresh chain (one-shot timers) is
// guarded by `_timer_lock` and an epoch that every `begin` starts and every
// `cease` marks ceased.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "core/qor_PostRegisterHookProvider.hpp"
#include "core/qor_threadingtools.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "server/qor_httptools.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "storage/qor_Exporter.hpp"

namespace qor {

class TipSetProviderInstrument;

// Twelve hours in seconds, a floating-point number.
inline constexpr double TWELVE_HOURS_IN_SECONDS = 43200.0;

// ---------------------------------------------------------------------------
// The marker of instruments that want the tip sets. None until the
// provider's hook sets it; a user treats none as "no tip sets available".
class WantsTipSets {
 public:
  virtual ~WantsTipSets() = default;
  std::shared_ptr<TipSetProviderInstrument> tipper_instrument;
};

// ---------------------------------------------------------------------------
// The entries of one tip set. Immutable after construction; any thread may
// read it.
class TipSetBody {
 public:
  TipSetBody() = default;
  // Equal texts collapse into their first appearance; non-text entries
  // collapse as a Python set collapses them (1, 1.0 and true are one entry,
  // 0, 0.0 and false another). `others` must hold no text, array or object.
  explicit TipSetBody(std::vector<std::string> texts, std::vector<Json> others = {});

  // The hash a lookup uses; compute it once and probe several bodies.
  static std::size_t hash_of(std::string_view text);

  bool contains(std::string_view text) const { return contains(text, hash_of(text)); }
  // `hash` must be hash_of(text).
  bool contains(std::string_view text, std::size_t hash) const;

  // Texts and other entries together.
  std::size_t size() const { return texts_.size() + others_.size(); }
  bool empty() const { return size() == 0; }
  // The distinct texts, in order of first appearance.
  const std::vector<std::string>& texts() const { return texts_; }
  // The distinct entries of other kinds, in order of first appearance.
  const std::vector<Json>& others() const { return others_; }
  // Every entry as JSON: the texts, then the other entries.
  Json to_json() const;

 private:
  std::vector<std::string> texts_;
  std::vector<Json> others_;
  // Open addressing, linear probing: each slot holds the upper 32 bits of
  // the text's hash and its index + 1 (0 marks an empty slot).
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
};

// ---------------------------------------------------------------------------
// One tip set. Never changed once built: build a new record instead.
class TipSet final : public PyObject {
 public:
  TipSet(std::string ident, std::string name, std::optional<std::string> source,
         std::optional<TipSetBody> body = std::nullopt, std::optional<std::string> etag = std::nullopt,
         std::optional<UtcTime> term = std::nullopt);

  const std::string ident;                  // such as "alienvault_ip_rep"; names the export file
  const std::string name;                   // display name, what query_all answers
  const std::optional<std::string> source;  // server path; none or empty: nothing to download
  const std::optional<TipSetBody> body;     // none until the first download
  const std::optional<std::string> etag;    // the reply's ETag, none when it had none
  const std::optional<UtcTime> term;        // UTC, no zone; expired from then on

  // The membership test: whether the body holds exactly this text. False
  // without a body; never fails.
  bool contains(std::string_view item) const noexcept { return contains(item, TipSetBody::hash_of(item)); }
  bool contains(std::string_view item, std::size_t hash) const noexcept;

  // "<TipSet with Ident(..) and Name(..) and Source('..') and ETag(..) and Expiration(..)>"
  std::string text_form() const;
  std::string py_repr() const override { return text_form(); }
  std::string py_type_name() const override { return "TipSet"; }
};

using TipSetPtr = std::shared_ptr<const TipSet>;
using TipSetList = std::vector<TipSetPtr>;

// ---------------------------------------------------------------------------
// The tip-set provider.
class TipSetProviderInstrument : public WantsSettings,
                                 public WantsServerInterface,
                                 public WantsExporter,
                                 public PostRegisterHookProvider,
                                 public Instrument<TipSetProviderInstrument, InstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "TipSetProviderInstrument";
  static constexpr std::string_view kFacility = "qor.TipSets";
  static std::vector<std::string> DependencyList() {
    return {"qor.TipSets.Sources", "qor.TipSets.Update.MaxIntervalSeconds"};
  }

  TipSetProviderInstrument();
  ~TipSetProviderInstrument() override;

  // Gives this provider to every WantsTipSets instrument (only while the
  // provider is held by a shared_ptr).
  void post_register_hook(InstrumentAbstract& instrument) override;

  // The names of the installed tip sets that hold `address` (exact text),
  // in list order, once per tip set; empty when none does. No lock, one
  // hash lookup per tip set; any thread. The debug line is written only
  // when the result is not empty.
  virtual std::vector<std::string> query_all(std::string_view address) const;

  // The installed list (never null), shared and never changed.
  std::shared_ptr<const TipSetList> tipset_list() const { return _tipset_list.load(); }
  // Installs a list under `_tipset_lock` (begin, refreshes, tests and
  // benchmarks).
  void _install_tipset_list(TipSetList tipsets);

 protected:
  // Held only while `_tipset_list` is replaced.
  std::mutex _tipset_lock;
  std::atomic<std::shared_ptr<const TipSetList>> _tipset_list;
};

}  // namespace qor
