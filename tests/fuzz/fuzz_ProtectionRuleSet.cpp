// Protection rule mappings as the management server sends them: checking
// must never fail, and what it keeps must match without failing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/qor_pytext.hpp"
#include "instruments/qor_ProtectionRuleHandlingProcessAuditingInstrument.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qor::Json rules = qor::Json::parse(std::string(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (rules.is_discarded()) return 0;
  const qor::ProtectionRuleSet checked = qor::ProtectionRuleSet::from_json(rules);
  // What was kept is in the format: checking it again drops nothing.
  const qor::ProtectionRuleSet again = qor::ProtectionRuleSet::from_json(checked.mapping);
  if (again.dropped != 0 || again.exemptions_damaged) __builtin_trap();
  // Damaged exemptions are always among what was dropped.
  if (checked.exemptions_damaged && checked.dropped == 0) __builtin_trap();
  for (const auto& list : checked.lists)
    for (const auto& rule : list)
      for (const auto& spec : rule.specs) {
        if (spec.filename) (void)qor::match_spec_filename_default(*spec.filename, "tool");
        if (spec.fullpath) (void)qor::match_spec_fullpath_default(*spec.fullpath, "/usr/bin/tool");
      }
  return 0;
}
