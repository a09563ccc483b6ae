// The instrument registry: the one fixed list of every instrument the agent
// runs, in category order, and the lazy sequence that creates them one at a
// time for registration (or for the instrument report).
//
// A row names its category and class and says how to make its instances:
// one instance, one instance gated by the class's support check, or every
// instance of the class's batch sequence. Adding an instrument to the agent
// is one line in `registry_rows()`:
//     rows.push_back(make_row<HostNameInformerInstrument>("Informers"));
// The sequence creates nothing until asked, logs each category when it
// reaches it, and catches nothing. Not thread-safe: one sequence is drawn
// on one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "core/qor_InstrumentAbstract.hpp"

namespace qor {

class ObelonAgentSettings;

using InstrumentPtr = std::shared_ptr<InstrumentAbstract>;
// Draws the next instance of a batch; null at the end.
using InstrumentGenerator = std::function<InstrumentPtr()>;

struct InstrumentRow {
  std::string category;
  std::string class_name;
  // Rows with one instance.
  std::function<InstrumentPtr()> create;
  // Optional: the class's support check; the row yields only when supported.
  std::function<InstrumentSupportCheckResult(ObelonAgentSettings&)> check_support;
  // Optional: the class's batch sequence over the settings and the system
  // mappings; replaces `create`.
  std::function<InstrumentGenerator(ObelonAgentSettings&, const Json&)> batch_iter;
};

namespace registry_detail {
template <class T>
concept HasCheckSupport = requires(ObelonAgentSettings& s) {
  { T::check_support(s) } -> std::convertible_to<InstrumentSupportCheckResult>;
};
template <class T>
concept HasBatchIter = requires(ObelonAgentSettings& s, const Json& m) {
  { T::batch_iter(s, m) } -> std::convertible_to<InstrumentGenerator>;
};
}  // namespace registry_detail

// The row of an instrument class T: T::kClassName, a default-constructed
// shared instance, and T::check_support / T::batch_iter when T declares them.
template <class T>
InstrumentRow make_row(std::string category) {
  InstrumentRow row;
  row.category = std::move(category);
  row.class_name = std::string(T::kClassName);
  if constexpr (registry_detail::HasBatchIter<T>) {
    row.batch_iter = [](ObelonAgentSettings& s, const Json& m) { return InstrumentGenerator(T::batch_iter(s, m)); };
  } else {
    row.create = [] { return InstrumentPtr(std::make_shared<T>()); };
  }
  if constexpr (registry_detail::HasCheckSupport<T>) {
    row.check_support = [](ObelonAgentSettings& s) { return T::check_support(s); };
  }
  return row;
}

// The agent's registry, in order. The category "Cross-Platform" stands
// ahead of every row and only logs the start-up message.
const std::vector<InstrumentRow>& registry_rows();

class InstrumentSequence {
 public:
  // The next instance, or null once the list is exhausted. Failures of a
  // row reach the caller and end the sequence.
  InstrumentPtr next();

 private:
  friend InstrumentSequence iter_instruments(ObelonAgentSettings&, std::vector<InstrumentRow>,
                                             std::function<Json()>, std::function<std::string()>);
  InstrumentSequence(ObelonAgentSettings& settings, std::vector<InstrumentRow> rows,
                     std::function<Json()> system_mappings, std::function<std::string()> personality);

  ObelonAgentSettings* settings_;
  std::vector<InstrumentRow> rows_;
  std::function<Json()> system_mappings_fn_;
  std::function<std::string()> personality_;
  Json system_mappings_;
  bool started_ = false;
  bool finished_ = false;
  std::size_t next_row_ = 0;
  std::optional<std::string> last_category_;
  InstrumentGenerator batch_;
};

// The agent's sequence. Calling it does nothing yet; each `next()` creates
// one instance.
InstrumentSequence iter_instruments(ObelonAgentSettings& settings);
// The same over other rows (tests, reports), with the system mappings and
// start-up message given.
InstrumentSequence iter_instruments(ObelonAgentSettings& settings, std::vector<InstrumentRow> rows,
                                    std::function<Json()> system_mappings = nullptr,
                                    std::function<std::string()> personality = nullptr);

void report_category(std::string_view category_name);
// "ProcessAuditingProviderInstrument" -> "Process Auditing Provider".
std::string _get_instrument_name(std::string_view class_name);
void report_support(std::string_view instrument_name, const InstrumentSupportCheckResult& result);
// Runs the row's support check (or takes the default: supported, reason
// "Default"), logs it and answers `supported`.
bool check_and_report_support(const InstrumentRow& row, ObelonAgentSettings& settings);

}  // namespace qor
