/*
 * Turns JSON details into the short texts used in log lines. Both formatters render values through
 * identifying_text, so numbers, flags and nulls look the same in either one. Nothing is stored:
 * each call builds a new string from its arguments and the object's own name.
 */
#include "core/qor_IdentifyingClass.hpp"

namespace qor {

namespace {

bool is_empty_detail(const Json& value) {
  // A string needs its own test because Json's empty() is false for any string, even "". Other
  // scalars go by truthiness, so a detail of 0 or false also leaves the bare class name, while the
  // array [0] gives "[0]".
  if (value.is_null()) return true;
  if (value.is_object() || value.is_array() || value.is_string()) return value.empty() || (value.is_string() && value.get_ref<const std::string&>().empty());
  return !py_truthy(value);
}

// "K(v) and K(v)".
std::string with_pieces(const Json& mapping) {
  std::string out;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    // Every piece adds at least "()", so a non-empty `out` proves that one came before.
    if (!out.empty()) out += " and ";
    out += it.key();
    out += '(';
    out += identifying_text(it.value());
    out += ')';
  }
  return out;
}

}  // namespace

std::string identifying_text(const Json& value) { return py_str(value); }

std::string IdentifyingClass::_format_identification(const Json& details) const {
  std::string out(class_name());
  if (is_empty_detail(details)) return out;
  std::string text;
  if (details.is_object()) {
    for (auto it = details.begin(); it != details.end(); ++it) {
      if (!text.empty()) text += ", ";
      text += it.key() + "=" + identifying_text(it.value());
    }
  } else if (details.is_array()) {
    // An item may render as empty text, so a flag marks the first one: ["", "a"] gives "[, a]".
    bool first = true;
    for (const Json& item : details) {
      if (!first) text += ", ";
      first = false;
      text += identifying_text(item);
    }
  } else {
    text = identifying_text(details);
  }
  out += '[';
  out += text;
  out += ']';
  return out;
}

std::string IdentifyingClass::_format_progression(std::string_view action_name, const Json& action_with_dict,
                                                  std::string_view stage_name,
                                                  const Json& stage_with_dict) const {
  std::string action_part;
  if (action_with_dict.is_object() && !action_with_dict.empty()) {
    // The space trails here but leads in the stage part, so an absent mapping leaves no double
    // space: "Load with A(1) for X Progressing."
    action_part = "with " + with_pieces(action_with_dict) + " ";
  }
  std::string stage_part;
  if (stage_with_dict.is_object() && !stage_with_dict.empty()) {
    stage_part = " with " + with_pieces(stage_with_dict);
  }
  std::string out;
  out.reserve(action_name.size() + stage_name.size() + action_part.size() + stage_part.size() + 48);
  out += action_name;
  out += ' ';
  out += action_part;
  out += "for ";
  out += identification();
  out += ' ';
  out += stage_name;
  out += stage_part;
  out += '.';
  return out;
}

}  // namespace qor
