#include "cues/qor_TipSetProviderInstrument.hpp"

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>

namespace qor {

namespace {

// The key under which a non-text entry collapses with its equals: Python's
// set treats true, 1 and 1.0 as one entry, false, 0 and 0.0 as another.
std::string tipset_other_entry_key(const Json& entry) {
  switch (entry.type()) {
    case Json::value_t::null: return "z";
    case Json::value_t::boolean: return entry.get<bool>() ? "n:1" : "n:0";
    case Json::value_t::number_integer: return "n:" + std::to_string(entry.get<std::int64_t>());
    case Json::value_t::number_unsigned: return "n:" + std::to_string(entry.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double value = entry.get<double>();
      if (std::isfinite(value) && std::trunc(value) == value && value >= -9.2e18 && value <= 9.2e18) {
        return "n:" + std::to_string(static_cast<std::int64_t>(value));
      }
      return "f:" + py_float_repr(value);
    }
    default: return "j:" + entry.dump();
  }
}

}  // namespace

// ---- TipSetBody ---------------------------------------------------------------

std::size_t TipSetBody::hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

TipSetBody::TipSetBody(std::vector<std::string> texts, std::vector<Json> others) {
  // The table holds at most half its slots, so probe sequences stay short.
  std::size_t capacity = 8;
  while (capacity < texts.size() * 2) capacity <<= 1;
  if (texts.size() >= std::numeric_limits<std::uint32_t>::max()) throw OverflowError("tip set body too large");
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
  texts_.reserve(texts.size());
  for (std::string& text : texts) {
    const std::size_t hash = hash_of(text);
    const std::uint64_t tag = static_cast<std::uint64_t>(hash) >> 32;
    std::size_t at = hash & mask_;
    bool seen = false;
    while (slots_[at] != 0) {
      if ((slots_[at] >> 32) == tag && texts_[(slots_[at] & 0xffffffffu) - 1] == text) {
        seen = true;
        break;
      }
      at = (at + 1) & mask_;
    }
    if (seen) continue;
    texts_.push_back(std::move(text));
    slots_[at] = (tag << 32) | static_cast<std::uint64_t>(texts_.size());
  }
  std::unordered_set<std::string> other_keys;
  for (Json& entry : others) {
    if (entry.is_string() || entry.is_array() || entry.is_object()) {
      throw TypeError("a non-text tip set entry must be a number, a boolean or null");
    }
    if (other_keys.insert(tipset_other_entry_key(entry)).second) others_.push_back(std::move(entry));
  }
}

bool TipSetBody::contains(std::string_view text, std::size_t hash) const {
  if (texts_.empty()) return false;
  const std::uint64_t tag = static_cast<std::uint64_t>(hash) >> 32;
  std::size_t at = hash & mask_;
  while (const std::uint64_t slot = slots_[at]) {
    if ((slot >> 32) == tag && texts_[(slot & 0xffffffffu) - 1] == text) return true;
    at = (at + 1) & mask_;
  }
  return false;
}

Json TipSetBody::to_json() const {
  Json out = Json::array();
  for (const std::string& text : texts_) out.push_back(text);
  for (const Json& entry : others_) out.push_back(entry);
  return out;
}

// ---- TipSet -------------------------------------------------------------------

TipSet::TipSet(std::string ident, std::string name, std::optional<std::string> source, std::optional<TipSetBody> body,
               std::optional<std::string> etag, std::optional<UtcTime> term)
    : ident(std::move(ident)),
      name(std::move(name)),
      source(std::move(source)),
      body(std::move(body)),
      etag(std::move(etag)),
      term(term) {}

bool TipSet::contains(std::string_view item, std::size_t hash) const noexcept {
  if (!body || body->empty()) return false;
  return body->contains(item, hash);
}

std::string TipSet::text_form() const {
  std::string out = "<TipSet with Ident(";
  out += ident;
  out += ") and Name(";
  out += name;
  out += ") and Source(";
  out += source ? py_str_repr(*source) : std::string("None");
  out += ") and ETag(";
  out += etag ? *etag : std::string("None");
  out += ") and Expiration(";
  out += term ? utc_time_text(*term) : std::string("None");
  out += ")>";
  return out;
}

// ---- TipSetProviderInstrument -----------------------------------------------------

TipSetProviderInstrument::TipSetProviderInstrument() : _tipset_list(std::make_shared<const TipSetList>()) {}

TipSetProviderInstrument::~TipSetProviderInstrument() = default;

void TipSetProviderInstrument::post_register_hook(InstrumentAbstract& instrument) {
  auto* wants = dynamic_cast<WantsTipSets*>(&instrument);
  if (!wants) return;
  const std::shared_ptr<InstrumentAbstract> self = weak_from_this().lock();
  if (!self) return;
  wants->tipper_instrument = std::shared_ptr<TipSetProviderInstrument>(self, this);
}

void TipSetProviderInstrument::_install_tipset_list(TipSetList tipsets) {
  auto installed = std::make_shared<const TipSetList>(std::move(tipsets));
  std::lock_guard<std::mutex> lock(_tipset_lock);
  _tipset_list.store(std::move(installed));
}

std::vector<std::string> TipSetProviderInstrument::query_all(std::string_view address) const {
  _logger_verbose("QueryAll for %r Progressing with Address(%s).", *this, address);
  const std::shared_ptr<const TipSetList> tipsets = _tipset_list.load();
  std::vector<std::string> attributions;
  const std::size_t hash = TipSetBody::hash_of(address);
  for (const TipSetPtr& tipset : *tipsets) {
    if (tipset->contains(address, hash)) attributions.push_back(tipset->name);
  }
  if (!attributions.empty()) {
    std::string names = "[";
    for (std::size_t i = 0; i < attributions.size(); ++i) {
      if (i) names += ", ";
      names += py_str_repr(attributions[i]);
    }
    names += "]";
    _logger_debug("QueryAll for %r is Complete with Address(%s) and Attributions(%s).", *this, address, names);
  }
  return attributions;
}

}  // namespace qor
