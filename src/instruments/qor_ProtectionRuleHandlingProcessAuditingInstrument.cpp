#include "instruments/qor_ProtectionRuleHandlingProcessAuditingInstrument.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/qor_json.hpp"
#include "common/qor_mapping.hpp"
#include "common/qor_stringtools.hpp"
#include "common/qor_util.hpp"

namespace qor {

namespace {

// A Terminate or Suspension match refused while the exemptions are damaged.
class RefusedRuleMatch : public ValueError {
 public:
  using ValueError::ValueError;
};

constexpr std::string_view kRulesKey = "qor.Protecting.Rules";

std::string_view trigger_of(std::size_t list_index) {
  std::string_view name = kRuleListPrecedence[list_index];
  name.remove_suffix(4);  // "List"
  return name;
}

bool memo_equal_lower(LruCache<std::string, bool>& memo, std::string_view a, std::string_view b) {
  std::string key;
  key.reserve(a.size() + b.size() + 1);
  key.append(a).push_back('\0');
  key.append(b);
  if (auto hit = memo.get(key)) return *hit;
  const bool answer = unicode_lower(a) == unicode_lower(b);
  memo.put(key, answer);
  return answer;
}

// The entry count of a member, as readiness counts it: lists and objects by
// their entries, texts by their characters, null as none.
std::optional<long long> entry_count(const Json& value) {
  if (value.is_null()) return 0;
  if (value.is_array() || value.is_object()) return static_cast<long long>(value.size());
  if (value.is_string()) return static_cast<long long>(py_str_len(value.get_ref<const std::string&>()));
  return std::nullopt;
}

bool is_rule_list(std::string_view member) {
  for (auto name : kRuleListPrecedence)
    if (name == member) return true;
  return false;
}

// A rule in the format, or the reason it breaks it.
std::optional<ProtectionRuleSet::Rule> check_rule(const Json& rule, std::string& reason) {
  if (!rule.is_object()) {
    reason = "Rule Not an Object";
    return std::nullopt;
  }
  const auto specs = rule.find("specs");
  if (specs == rule.end() || !specs->is_array()) {
    reason = "Specs Not a List";
    return std::nullopt;
  }
  ProtectionRuleSet::Rule out;
  out.identifier = rule.value("identifier", Json());
  out.scope = rule.value("scope", Json());
  for (const Json& spec : *specs) {
    // A rule with one broken "specs" entry is dropped whole: dropping only that entry
    // would widen what the rule matches.
    if (!spec.is_object()) {
      reason = "Spec Not an Object";
      return std::nullopt;
    }
    ProtectionRuleSet::Spec checked;
    for (const char* member : {"filename", "fullpath"}) {
      const auto it = spec.find(member);
      if (it == spec.end()) continue;
      if (!it->is_string()) {
        reason = std::string("Spec Member Not Text(") + member + ")";
        return std::nullopt;
      }
      std::string lowered = unicode_lower(it->get_ref<const std::string&>());
      if (member[1] != 'i') checked.fullpath_given = it->get_ref<const std::string&>();
      (member[1] == 'i' ? checked.filename : checked.fullpath) = std::move(lowered);
    }
    out.specs.push_back(std::move(checked));
  }
  return out;
}

// Matches the pre-lowered "specs" texts against the record's name and path,
// each lowered once per record.
struct LoweredRecord {
  const Json& process;
  std::optional<std::optional<std::string>> name, exe;
  const std::optional<std::string>& get(const char* key, std::optional<std::optional<std::string>>& slot) {
    if (!slot) {
      slot.emplace();
      const auto it = process.find(key);
      if (it != process.end() && !(it->is_string() && it->get_ref<const std::string&>() == "unknown")) {
        if (!it->is_string()) throw TypeError(std::string("record member '") + key + "' is not text");
        *slot = unicode_lower(it->get_ref<const std::string&>());
      }
    }
    return *slot;
  }
};

}  // namespace

std::optional<std::string_view> executable_base_name(std::string_view exe) {
  const std::size_t slash = exe.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == exe.size()) return std::nullopt;
  return exe.substr(slash + 1);
}

bool match_spec_filename_default(std::string_view spec_filename, std::string_view process_name) {
  static LruCache<std::string, bool> memo(32);
  return memo_equal_lower(memo, spec_filename, process_name);
}

bool match_spec_fullpath_default(std::string_view spec_fullpath, std::string_view process_exe) {
  static LruCache<std::string, bool> memo(32);
  return memo_equal_lower(memo, spec_fullpath, process_exe);
}

ProtectionRuleSet ProtectionRuleSet::from_json(const Json& rules) {
  ProtectionRuleSet out;
  out.mapping = Json::object();
  if (!rules.is_object()) {
    if (!rules.is_null()) {
      out.dropped = 1;
      out.dropped_reasons.push_back("Rules Not an Object");
    }
    return out;
  }
  for (const auto& [member, value] : rules.items()) {
    if (is_rule_list(member) && !value.is_null()) {
      const bool exemptions = member == kRuleListPrecedence[0];
      if (!value.is_array()) {
        out.exemptions_damaged = out.exemptions_damaged || exemptions;
        ++out.dropped;
        out.dropped_reasons.push_back("List Not a List(" + member + ")");
        continue;
      }
      Json kept = Json::array();
      for (const Json& rule : value) {
        std::string reason;
        if (check_rule(rule, reason)) {
          kept.push_back(rule);
        } else {
          out.exemptions_damaged = out.exemptions_damaged || exemptions;
          ++out.dropped;
          out.dropped_reasons.push_back(reason + " in " + member);
        }
      }
      out.mapping[member] = std::move(kept);
      continue;
    }
    if (!entry_count(value)) {
      ++out.dropped;
      out.dropped_reasons.push_back("Member Without Entries(" + member + ")");
      continue;
    }
    out.mapping[member] = value;
  }
  for (const auto& [member, value] : out.mapping.items()) out.aggregate_rule_count += *entry_count(value);
  for (std::size_t i = 0; i < kRuleListPrecedence.size(); ++i) {
    const auto it = out.mapping.find(std::string(kRuleListPrecedence[i]));
    if (it == out.mapping.end() || it->is_null()) continue;
    for (const Json& rule : *it) {
      std::string reason;
      out.lists[i].push_back(*check_rule(rule, reason));
    }
  }
  return out;
}

ProtectionRuleHandlingProcessAuditingInstrument::ProtectionRuleHandlingProcessAuditingInstrument(
    std::shared_ptr<ProcessTable> table)
    : table_(std::move(table)) {}

std::shared_ptr<ProcessTable> ProtectionRuleHandlingProcessAuditingInstrument::table() const {
  return table_ ? table_ : default_process_table();
}

Json ProtectionRuleHandlingProcessAuditingInstrument::read_rules() const {
  if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
  // A read of the node does not see local overrides of its leaves; unless
  // the node holds a value of its own, read each leaf by itself.
  if (settings->contains(kRulesKey) || !settings->local_overrides_of(kRulesKey).empty()) {
    return settings->get(kRulesKey);
  }
  Json rules = Json::object();
  for (auto name : kRuleListPrecedence) rules[std::string(name)] = settings->get(std::string(kRulesKey) + "." + std::string(name));
  return rules;
}

void ProtectionRuleHandlingProcessAuditingInstrument::install_rules(const Json& raw) {
  auto checked = std::make_shared<ProtectionRuleSet>(ProtectionRuleSet::from_json(raw));
  // The file each path names now: the rules are read on every tick.
  for (auto& list : checked->lists) {
    for (auto& rule : list) {
      for (auto& spec : rule.specs) {
        struct stat st {};
        if (spec.fullpath_given && ::stat(spec.fullpath_given->c_str(), &st) == 0)
          spec.file = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
      }
    }
  }
  bool log_dropped = false;
  if (checked->dropped > 0) {
    // The rules are read on every provider tick: a standing malformed value
    // is logged once, and again only once it changed.
    std::string text = json_dumps(raw);
    std::lock_guard lock(rules_mutex_);
    log_dropped = text != _str_rules_dropped_logged;
    if (log_dropped) _str_rules_dropped_logged = std::move(text);
  } else {
    std::lock_guard lock(rules_mutex_);
    _str_rules_dropped_logged.clear();
  }
  if (log_dropped) {
    _logger_debug("ReadRules for %s Progressing with DroppedCount(%i) and Reasons(%s).", identification(),
                  checked->dropped, checked->dropped_reasons);
  }
  std::lock_guard lock(rules_mutex_);
  _rules = std::move(checked);
}

std::shared_ptr<const ProtectionRuleSet> ProtectionRuleHandlingProcessAuditingInstrument::current_rules() const {
  std::lock_guard lock(rules_mutex_);
  return _rules;
}

std::optional<Json> ProtectionRuleHandlingProcessAuditingInstrument::rules() const {
  auto rules = current_rules();
  if (!rules) return std::nullopt;
  return rules->mapping;
}

std::optional<std::unordered_map<std::string, RuleMatch>> ProtectionRuleHandlingProcessAuditingInstrument::cache()
    const {
  std::lock_guard lock(cache_mutex_);
  return _cache;
}

void ProtectionRuleHandlingProcessAuditingInstrument::begin() {
  install_rules(read_rules());
  std::lock_guard lock(cache_mutex_);
  _cache.emplace();
}

void ProtectionRuleHandlingProcessAuditingInstrument::cease(double timeout_s) { (void)timeout_s; }

std::string ProtectionRuleHandlingProcessAuditingInstrument::_get_attempt_id(const Json& process) {
  if (!process.is_object()) throw TypeError("process record must be a mapping");
  return get_unique_id_for_process_dict(process);
}

bool ProtectionRuleHandlingProcessAuditingInstrument::is_rule_set_updated() {
  const Json raw = read_rules();
  install_rules(raw);
  // The text covers every list, rule and member in order; it is compared
  // only with itself.
  std::string text = json_dumps(raw);
  std::lock_guard lock(rules_mutex_);
  if (text == _str_rules_old) return false;
  _str_rules_old = std::move(text);
  return true;
}

bool ProtectionRuleHandlingProcessAuditingInstrument::ready_to_consume_process() {
  const auto rules = current_rules();
  const long long count = rules ? rules->aggregate_rule_count : 0;
  if (count == 0) {
    _logger_verbose("ReadyToConsumeProcess for %s is Complete with Status(Not Ready).", identification());
    return false;
  }
  _logger_verbose("ReadyToConsumeProcess for %s is Complete with Status(Ready) and AggregateRuleCount(%i).",
                  identification(), count);
  return true;
}

std::optional<RuleMatch> ProtectionRuleHandlingProcessAuditingInstrument::_filter_process(const Json& process) const {
  const auto rules = current_rules();
  if (rules && process.is_object()) {
    LoweredRecord record{process, std::nullopt, std::nullopt};
    // The running file, read once per record where a path entry needs it.
    std::optional<std::optional<FileIdentity>> running;
    auto running_file = [&]() -> const std::optional<FileIdentity>& {
      if (!running) running = running_file_of(process);
      return *running;
    };
    for (std::size_t list = 0; list < rules->lists.size(); ++list) {
      for (const auto& rule : rules->lists[list]) {
        bool any = false, all = true;
        for (const auto& spec : rule.specs) {
          if (spec.filename) {
            const auto& name = record.get("name", record.name);
            const auto& exe = record.get("exe", record.exe);
            const std::optional<std::string_view> base = exe ? executable_base_name(*exe) : std::nullopt;
            if (name || base) {
              any = true;
              all = all && ((name && *name == *spec.filename) || (base && *base == *spec.filename));
            }
          }
          if (spec.fullpath) {
            const auto& exe = record.get("exe", record.exe);
            bool known = exe.has_value();
            bool same = exe && *exe == *spec.fullpath;
            if (!same && spec.file) {
              if (const auto& file = running_file()) {
                known = true;
                same = *file == *spec.file;
              }
            }
            if (known) {
              any = true;
              all = all && same;
            }
          }
        }
        if (!any || !all) continue;
        RuleMatch match{std::string(trigger_of(list)), rule.identifier, rule.scope};
        if (rules->exemptions_damaged && (match.rule_trigger == "Terminate" || match.rule_trigger == "Suspension")) {
          throw RefusedRuleMatch("RuleTrigger(" + match.rule_trigger + ") and RuleIdentifier(" +
                                 qor::py_str(match.rule_identifier) +
                                 ") Refused with Reason(Damaged ExemptionList): a dropped exemption may be the one "
                                 "that overrides this rule");
        }
        _logger_debug("Filter for %s is Complete with Decision(Selected) with Reason(Rule Match) and RuleTrigger(%s) "
                      "and RuleIdentifier(%s) and RuleScope(%s).",
                      identification(), match.rule_trigger, match.rule_identifier, match.rule_scope);
        return match;
      }
    }
  }
  _logger_verbose("Filter for %s is Complete with Decision(Ignored) with Reason(No Rule Match).", identification());
  return std::nullopt;
}

bool ProtectionRuleHandlingProcessAuditingInstrument::filter_process(const Json& process) {
  _logger_verbose("Filter for %s Progressing.", identification());
  const auto rules = current_rules();
  if (!rules || rules->aggregate_rule_count == 0) {
    _logger_verbose("Filter for %s is Complete with Decision(Ignored) with Reason(Empty Rule Lists).",
                    identification());
    return false;
  }
  std::optional<RuleMatch> match;
  try {
    match = _filter_process(process);
  } catch (const RefusedRuleMatch& refused) {
    // Nothing is acted on, and the process counts as seen: it is offered
    // again, and logged again, only when the rules change.
    _logger_debug("Filter for %s is Complete with Decision(Ignored) with Reason(Damaged ExemptionList) and "
                  "ProcessDictId(%s) and Details(%s).",
                  identification(), _get_attempt_id(process), std::string(refused.what()));
    return false;
  }
  if (!match) return false;
  const std::string attempt_id = _get_attempt_id(process);
  std::lock_guard lock(cache_mutex_);
  if (!_cache) _cache.emplace();
  (*_cache)[attempt_id] = std::move(*match);
  return true;
}

std::optional<RuleMatch> ProtectionRuleHandlingProcessAuditingInstrument::take_cached(const std::string& attempt_id) {
  std::lock_guard lock(cache_mutex_);
  if (!_cache) return std::nullopt;
  auto node = _cache->extract(attempt_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::optional<FileIdentity> ProtectionRuleHandlingProcessAuditingInstrument::running_file_of(
    const Json& process) const {
  const auto pid = process.find("pid");
  const auto created = process.find("create_time");
  if (pid == process.end() || !pid->is_number_integer() || created == process.end() || !created->is_number())
    return std::nullopt;
  try {
    const Process handle = Process::open(table(), pid->get<int>());
    if (handle.create_time() != created->get<double>()) return std::nullopt;
    return handle.read(ProcessAttribute::ExeFile).exe_file;
  } catch (const ProcessTableError&) {
    return std::nullopt;
  }
}

Json ProtectionRuleHandlingProcessAuditingInstrument::act(const Json& process, int pid, int signal,
                                                          std::exception_ptr& not_taken) const {
  auto failure = [](std::string_view kind) {
    Json out = Json::object();
    out["failure"] = Json::array({std::string(kind)});
    return out;
  };
  // A rule that names a system process or the agent would panic the host or
  // kill the agent in a restart loop.
  if (pid == 1 || pid == static_cast<int>(::getpid()) || pid == static_cast<int>(::getppid()))
    return failure(kAccessDeniedFailure);
  std::optional<Process> opened;
  try {
    opened = Process::open(table(), pid);
  } catch (const NoSuchProcess&) {
    throw;  // a process already gone passes to the caller
  } catch (const AccessDenied&) {
    throw;
  } catch (const ProcessTableError&) {
    // The table could not look (no descriptor to spare, for one): that
    // says nothing of the process, which is reported and offered again.
    not_taken = std::current_exception();
    return failure(kProcessTableErrorFailure);
  }
  const Process& handle = *opened;
  // Act only on the process that was matched: a pid taken over since the
  // scan carries another start time.
  const auto recorded = process.find("create_time");
  if (recorded == process.end() || !recorded->is_number() || !handle.create_time())
    return failure(kAccessDeniedFailure);
  if (*handle.create_time() != recorded->get<double>()) return failure(kNoSuchProcessFailure);
  try {
    handle.table().send_signal_checked(pid, recorded->get<double>(), signal);
  } catch (const ZombieProcess&) {
    return failure(kZombieProcessFailure);
  } catch (const NoSuchProcess&) {
    return failure(kNoSuchProcessFailure);
  } catch (const AccessDenied&) {
    return failure(kAccessDeniedFailure);
  } catch (const ProcessTableError&) {
    not_taken = std::current_exception();
    return failure(kProcessTableErrorFailure);
  }
  Json out = Json::object();
  out["success"] = nullptr;
  return out;
}

void ProtectionRuleHandlingProcessAuditingInstrument::consume(const Json& process) {
  if (!process.is_object()) return;
  const auto pid = process.find("pid");
  if (pid == process.end() || !py_truthy(*pid)) return;
  const std::string attempt_id = _get_attempt_id(process);
  std::optional<RuleMatch> match = take_cached(attempt_id);
  if (!match) match = _filter_process(process);
  if (!match || match->rule_trigger == "Exemption") return;

  Json result = Json::object();
  std::exception_ptr not_taken;
  if (match->rule_trigger == "Terminate" || match->rule_trigger == "Suspension") {
    if (!pid->is_number_integer()) throw TypeError("'pid' must be an integer");
    result = act(process, pid->get<int>(), match->rule_trigger == "Terminate" ? SIGKILL : SIGSTOP, not_taken);
  } else {
    result["success"] = nullptr;
  }

  Json details = process;
  if (auto conns = details.find("net_connections"); conns != details.end() && conns->is_array()) {
    Json mapped = Json::array();
    for (const Json& entry : *conns) {
      std::optional<Json> mapping = map_psutil_pconn_to_dict(entry);
      mapped.push_back(mapping ? std::move(*mapping) : Json());
    }
    *conns = std::move(mapped);
  }
  Json rule_handler_dict = Json::object();
  rule_handler_dict["attempt_id"] = attempt_id;
  rule_handler_dict["id"] = match->rule_identifier;
  rule_handler_dict["scope"] = match->rule_scope;
  rule_handler_dict["trigger"] = match->rule_trigger;
  rule_handler_dict["result"] = std::move(result);
  rule_handler_dict["details"] = std::move(details);
  _produce_cue(std::move(rule_handler_dict));
  // The server hears of the failure; the error tells the provider that this
  // process is not done with, so that the next tick offers it again.
  if (not_taken) std::rethrow_exception(not_taken);
}

}  // namespace qor
