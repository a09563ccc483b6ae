/*
 * Gives the filter verdicts their text forms, deferred reasons and out-of-line comparisons. Text
 * forms are assembled from the verdict_render overloads, so a missing value shows as None in each
 * of them. The two deferred verdicts produce their reason inside get_reason and cache it in a
 * mutable member, which means that printing or comparing a const verdict can run the producer or
 * the formatting, and can raise. Reading a deferred reason is therefore a write, and the
 * comparisons fix the order in which it happens.
 */
#include "cues/qor_FilterResult.hpp"

namespace qor {

namespace {

// The reason goes between the quotes unescaped, and an absent reason gives reason="None", the same
// text as a reason that reads None.
std::string form1(std::string_view type_name, bool selected, const OptionalText& reason) {
  std::string out(type_name);
  out += "(selected=";
  out += verdict_render(selected);
  out += ", reason=\"";
  out += verdict_render(reason);
  out += "\")";
  return out;
}

}  // namespace

std::string verdict_render(bool value) { return value ? "True" : "False"; }

std::string verdict_render(const OptionalText& value) { return value ? *value : std::string("None"); }

std::string verdict_render(const Attributions& value) {
  if (!value) return "None";
  return py_repr(Json(*value));
}

std::string FilterResult::py_repr() const { return form1(type_name(), selected, reason); }

std::string AttributedFilterResult::py_repr() const {
  std::string out = "<";
  out.append(type_name()).append(" with Selected(").append(verdict_render(selected));
  out.append(") and Reason(").append(verdict_render(reason));
  out.append(") and Attributions(").append(verdict_render(attributions)).append(")>");
  return out;
}

std::string EventFilterResult::py_repr() const {
  std::string out = "<";
  out.append(type_name()).append(" with Selected(").append(verdict_render(selected));
  out.append(") and Reason(").append(verdict_render(reason)).append(")>");
  return out;
}

// ---- LazyFilterResult ----

LazyFilterResult::LazyFilterResult(bool selected, ReasonCallable reason_callable, Enrichments enrichments)
    : selected(selected), enrichments(std::move(enrichments)), reason_callable_(std::move(reason_callable)) {
  // Reads the member through this-> because the parameter of the same name has already been moved
  // from; looping over the parameter could miss every name.
  for (const auto& [name, value] : this->enrichments) {
    if (name == "selected" || name == "reason_callable") {
      throw TypeError("LazyFilterResult() got multiple values for argument '" + name + "'");
    }
  }
}

const OptionalText& LazyFilterResult::get_reason() const {
  // Only non-empty text counts as cached. A producer that answered "" or nothing is called again
  // on the next request, and its new answer replaces the old one.
  if (reason_ && !reason_->empty()) return reason_;
  if (!reason_callable_) throw TypeError("'NoneType' object is not callable");
  reason_ = reason_callable_();
  return reason_;
}

// With duplicate names the first entry wins. A stored null and a missing name look the same to the
// caller.
Json LazyFilterResult::enrichment(std::string_view name) const {
  for (const auto& [key, value] : enrichments) {
    if (key == name) return value;
  }
  return nullptr;
}

std::string LazyFilterResult::py_repr() const { return form1(type_name(), selected, get_reason()); }

// Only this side's enrichments are walked: {a: 1} against {a: 1, b: 2} is equal, but the reverse
// compares 2 with null and is not.
bool LazyFilterResult::operator==(const LazyFilterResult& foil) const {
  bool equal = selected == foil.selected;
  // A copy, since get_reason returns a reference to the cache, which a second request can
  // overwrite when both sides are the same object.
  const OptionalText own = get_reason();
  equal = (own == foil.get_reason()) && equal;
  for (const auto& [name, value] : enrichments) equal = (value == foil.enrichment(name)) && equal;
  return equal;
}

bool LazyFilterResult::operator==(const FormattingFilterResult& foil) const {
  bool equal = selected == foil.selected;
  const OptionalText own = get_reason();
  equal = (own == foil.get_reason()) && equal;
  if (!enrichments.empty()) {
    throw AttributeError("'" + std::string(foil.type_name()) + "' object has no attribute 'enrichments'");
  }
  return equal;
}

// ---- FormattingFilterResult ----

const OptionalText& FormattingFilterResult::get_reason() const {
  if (reason_ && !reason_->empty()) return reason_;
  // Without arguments the template is not formatted at all, so "100%" stays "100%" and "%%" keeps
  // both signs.
  if (!reason_format_args_ || reason_format_args_->empty()) {
    reason_ = reason_format_spec_;
    return reason_;
  }
  if (!reason_format_spec_) throw TypeError("unsupported operand type(s) for %: 'NoneType' and 'tuple'");
  std::vector<PyArg> args;
  args.reserve(reason_format_args_->size());
  for (const Json& value : *reason_format_args_) args.emplace_back(value);
  reason_ = py_format(*reason_format_spec_, args);
  return reason_;
}

std::string FormattingFilterResult::py_repr() const { return form1(type_name(), selected, get_reason()); }

bool FormattingFilterResult::operator==(const FormattingFilterResult& foil) const {
  const bool selected_equal = selected == foil.selected;
  const OptionalText own = get_reason();
  // Evaluated before the results are combined, so a failing template raises even when the selected
  // flags already differ.
  const bool reason_equal = own == foil.get_reason();
  return selected_equal && reason_equal;
}

// Enrichments of the lazy side are ignored here, so this order can answer true where the reverse
// raises.
bool FormattingFilterResult::operator==(const LazyFilterResult& foil) const {
  const bool selected_equal = selected == foil.selected;
  const OptionalText own = get_reason();
  const bool reason_equal = own == foil.get_reason();
  return selected_equal && reason_equal;
}

}  // namespace qor

namespace qor {
// Out of line: one copy of each destructor rather than one per caller.
FilterResult::~FilterResult() = default;
AttributedFilterResult::~AttributedFilterResult() = default;
EventFilterResult::~EventFilterResult() = default;
LazyFilterResult::~LazyFilterResult() = default;
FormattingFilterResult::~FormattingFilterResult() = default;
}  // namespace qor
