// Filter verdicts: the small values a filter returns for one candidate
// (selected or not, and why).
//
// Five verdict types, none derived from another:
//   FilterResult            value equality on (reason, selected); equals any
//                           plain-reason verdict with the same two fields
//   AttributedFilterResult  adds the names of the deciding lists; identity
//                           equality; base of the process-branch verdicts
//   EventFilterResult       identity equality; the honey-port verdict
//   LazyFilterResult        reason produced on first request by a callable,
//                           plus named enrichments
//   FormattingFilterResult  reason produced on first request from a %-template
//
// Named constructors (Select/Ignore, Retain/Discard) take the verdict type to
// build as an optional template argument, so a derived kind keeps its type;
// QOR_ATTRIBUTED_VERDICT, QOR_EVENT_VERDICT and QOR_SELECT_IGNORE_VERDICT
// declare such kinds.
//
// Comparisons that would need a member the other side lacks (a plain verdict
// against a deferred one, which has no `reason`) do not compile. A lazy
// verdict with enrichments compared with a formatting verdict raises
// AttributeError. Verdicts keep no shared state; the deferred ones cache their
// reason on first request (also from const operations), so share such a
// verdict between threads only with the caller's own serialisation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_pytext.hpp"

namespace qor {

using OptionalText = std::optional<std::string>;
using Attributions = std::optional<std::vector<std::string>>;

// The family's rendering of values inside text forms.
std::string verdict_render(bool value);                 // "True" / "False"
std::string verdict_render(const OptionalText& value);  // text unchanged, "None"
std::string verdict_render(const Attributions& value);  // "['a', 'b']", "[]", "None"

// ---- plain-reason verdicts ----------------------------------------------

class FilterResult : public PyObject {
 public:
  FilterResult(bool selected, OptionalText reason) : reason(std::move(reason)), selected(selected) {}
  ~FilterResult() override;

  template <class Self = FilterResult>
  static Self Select(OptionalText reason) { return Self(true, std::move(reason)); }
  template <class Self = FilterResult>
  static Self Ignore(OptionalText reason) { return Self(false, std::move(reason)); }

  // Calls log_it with the reason, then log_it_select (selected) or
  // log_it_ignore (not selected), and answers `selected`. Takes any verdict
  // with `reason` and `selected`; given a deferred verdict (no `reason`) it
  // answers `selected` without loggers and raises AttributeError with one.
  // Logger failures propagate and stop the later steps.
  using ReasonLogger = std::function<void(const OptionalText&)>;
  template <class Verdict>
  static bool eval_for_select(const Verdict& result, const ReasonLogger& log_it = nullptr,
                              const ReasonLogger& log_it_select = nullptr,
                              const ReasonLogger& log_it_ignore = nullptr);

  virtual std::string_view type_name() const { return "FilterResult"; }
  // FilterResult(selected=True, reason="...")
  std::string py_repr() const override;

  bool operator==(const FilterResult& foil) const { return same_fields(foil.selected, foil.reason); }

  OptionalText reason;
  bool selected;

 protected:
  bool same_fields(bool foil_selected, const OptionalText& foil_reason) const {
    const bool reason_equal = reason == foil_reason;  // both comparisons always made
    const bool selected_equal = selected == foil_selected;
    return reason_equal && selected_equal;
  }
  friend class AttributedFilterResult;
  friend class EventFilterResult;
};

class AttributedFilterResult : public PyObject {
 public:
  explicit AttributedFilterResult(bool selected, OptionalText reason = std::nullopt,
                                  Attributions attributions = std::nullopt)
      : selected(selected), reason(std::move(reason)), attributions(std::move(attributions)) {}
  ~AttributedFilterResult() override;

  template <class Self = AttributedFilterResult>
  static Self Retain(OptionalText reason = std::nullopt, Attributions attributions = std::nullopt) {
    return Self(true, std::move(reason), std::move(attributions));
  }
  template <class Self = AttributedFilterResult>
  static Self Discard(OptionalText reason = std::nullopt, Attributions attributions = std::nullopt) {
    return Self(false, std::move(reason), std::move(attributions));
  }

  virtual std::string_view type_name() const { return "AttributedFilterResult"; }
  // <Name with Selected(..) and Reason(..) and Attributions(..)>
  std::string py_repr() const override;

  // Identity: a verdict equals only itself.
  bool operator==(const AttributedFilterResult& foil) const { return this == &foil; }
  bool operator==(const FilterResult& foil) const { return foil.same_fields(selected, reason); }

  bool selected;
  OptionalText reason;
  Attributions attributions;
};

class EventFilterResult : public PyObject {
 public:
  explicit EventFilterResult(bool selected, OptionalText reason = std::nullopt)
      : selected(selected), reason(std::move(reason)) {}
  ~EventFilterResult() override;

  template <class Self = EventFilterResult>
  static Self Retain(OptionalText reason = std::nullopt) { return Self(true, std::move(reason)); }
  template <class Self = EventFilterResult>
  static Self Discard(OptionalText reason = std::nullopt) { return Self(false, std::move(reason)); }

  virtual std::string_view type_name() const { return "EventFilterResult"; }
  // <EventFilterResult with Selected(..) and Reason(..)>
  std::string py_repr() const override;

  bool operator==(const EventFilterResult& foil) const { return this == &foil; }
  bool operator==(const FilterResult& foil) const { return foil.same_fields(selected, reason); }
  // Neither side has equality of its own: distinct objects are unequal.
  bool operator==(const AttributedFilterResult& foil) const {
    return static_cast<const void*>(this) == static_cast<const void*>(&foil);
  }

  bool selected;
  OptionalText reason;
};

// ---- deferred-reason verdicts -------------------------------------------

class FormattingFilterResult;

class LazyFilterResult : public PyObject {
 public:
  using ReasonCallable = std::function<OptionalText()>;
  // Named extra facts, in the order given; compared by equality, a missing
  // name standing for null.
  using Enrichments = std::vector<std::pair<std::string, Json>>;

  // Raises TypeError when an enrichment is named "selected" or
  // "reason_callable" (the constructor's own arguments).
  LazyFilterResult(bool selected, ReasonCallable reason_callable, Enrichments enrichments = {});
  ~LazyFilterResult() override;

  template <class Self = LazyFilterResult>
  static Self Select(ReasonCallable reason_callable, Enrichments enrichments = {}) {
    return Self(true, std::move(reason_callable), std::move(enrichments));
  }
  // Takes the producer alone.
  template <class Self = LazyFilterResult>
  static Self Ignore(ReasonCallable reason_callable) { return Self(false, std::move(reason_callable)); }

  // The stored reason, or the producer's result (stored; kept for good once
  // non-empty). A failing or missing producer raises; nothing is stored.
  const OptionalText& get_reason() const;
  // The enrichment of that name, or null.
  Json enrichment(std::string_view name) const;

  virtual std::string_view type_name() const { return "LazyFilterResult"; }
  std::string py_repr() const override;  // form 1, with the produced reason

  // Compares selected, both reasons (own first), then each own enrichment
  // with the foil's of that name; not symmetric.
  bool operator==(const LazyFilterResult& foil) const;
  // The formatting verdict has no enrichments: with any own enrichment this
  // raises AttributeError (after producing both reasons).
  bool operator==(const FormattingFilterResult& foil) const;

  bool selected;
  Enrichments enrichments;

 private:
  ReasonCallable reason_callable_;
  mutable OptionalText reason_;
};

class FormattingFilterResult : public PyObject {
 public:
  using FormatArgs = std::optional<std::vector<Json>>;

  FormattingFilterResult(bool selected, OptionalText reason_format_spec, FormatArgs reason_format_args = std::nullopt)
      : selected(selected),
        reason_format_spec_(std::move(reason_format_spec)),
        reason_format_args_(std::move(reason_format_args)) {}
  ~FormattingFilterResult() override;

  template <class Self = FormattingFilterResult, class... A>
  static Self Select(OptionalText reason_format_spec, const A&... args) {
    return Self(true, std::move(reason_format_spec), std::vector<Json>{Json(args)...});
  }
  template <class Self = FormattingFilterResult, class... A>
  static Self Ignore(OptionalText reason_format_spec, const A&... args) {
    return Self(false, std::move(reason_format_spec), std::vector<Json>{Json(args)...});
  }

  // The template itself without arguments; else the template %-formatted
  // with the arguments (they must be used up exactly). A failure raises
  // (TypeError/ValueError) on every request; nothing is stored.
  const OptionalText& get_reason() const;

  virtual std::string_view type_name() const { return "FormattingFilterResult"; }
  std::string py_repr() const override;

  bool operator==(const FormattingFilterResult& foil) const;
  bool operator==(const LazyFilterResult& foil) const;

  bool selected;

 private:
  OptionalText reason_format_spec_;
  FormatArgs reason_format_args_;
  mutable OptionalText reason_;
};

// A plain verdict has `reason`, a deferred one has `get_reason` only: the
// comparison needs members the other side lacks, so it does not compile.
bool operator==(const FilterResult&, const LazyFilterResult&) = delete;
bool operator==(const FilterResult&, const FormattingFilterResult&) = delete;
bool operator==(const AttributedFilterResult&, const LazyFilterResult&) = delete;
bool operator==(const AttributedFilterResult&, const FormattingFilterResult&) = delete;
bool operator==(const EventFilterResult&, const LazyFilterResult&) = delete;
bool operator==(const EventFilterResult&, const FormattingFilterResult&) = delete;

template <class Verdict>
bool FilterResult::eval_for_select(const Verdict& result, const ReasonLogger& log_it,
                                   const ReasonLogger& log_it_select, const ReasonLogger& log_it_ignore) {
  constexpr bool has_reason = requires(const Verdict& v) { v.reason; };
  const auto reason_of = [&result]() -> OptionalText {
    if constexpr (has_reason) {
      return result.reason;
    } else {
      throw AttributeError("'" + std::string(result.type_name()) + "' object has no attribute 'reason'");
    }
  };
  if (log_it) log_it(reason_of());
  if (log_it_select && result.selected == true) log_it_select(reason_of());
  if (log_it_ignore && result.selected == false) log_it_ignore(reason_of());
  return result.selected;
}

}  // namespace qor

// Verdict kinds of their own (the process-branch verdicts, say): the named
// constructors build that kind and the text form shows its name.
#define QOR_ATTRIBUTED_VERDICT(Name)                                                           \
  class Name : public ::qor::AttributedFilterResult {                                          \
   public:                                                                                     \
    using AttributedFilterResult::AttributedFilterResult;                                      \
    static Name Retain(::qor::OptionalText reason = std::nullopt,                              \
                       ::qor::Attributions attributions = std::nullopt) {                      \
      return Name(true, std::move(reason), std::move(attributions));                           \
    }                                                                                          \
    static Name Discard(::qor::OptionalText reason = std::nullopt,                             \
                        ::qor::Attributions attributions = std::nullopt) {                     \
      return Name(false, std::move(reason), std::move(attributions));                          \
    }                                                                                          \
    std::string_view type_name() const override { return #Name; }                              \
  }

#define QOR_EVENT_VERDICT(Name)                                                                \
  class Name : public ::qor::EventFilterResult {                                               \
   public:                                                                                     \
    using EventFilterResult::EventFilterResult;                                                \
    static Name Retain(::qor::OptionalText reason = std::nullopt) { return Name(true, std::move(reason)); }   \
    static Name Discard(::qor::OptionalText reason = std::nullopt) { return Name(false, std::move(reason)); } \
    std::string_view type_name() const override { return #Name; }                              \
  }

// Kinds of FilterResult, LazyFilterResult or FormattingFilterResult: the
// arguments of Select/Ignore are passed on to the base's.
#define QOR_SELECT_IGNORE_VERDICT(Name, Base)                                                  \
  class Name : public Base {                                                                   \
   public:                                                                                     \
    using Base::Base;                                                                          \
    template <class... A>                                                                      \
    static Name Select(A&&... a) { return Base::template Select<Name>(std::forward<A>(a)...); } \
    template <class... A>                                                                      \
    static Name Ignore(A&&... a) { return Base::template Ignore<Name>(std::forward<A>(a)...); } \
    std::string_view type_name() const override { return #Name; }                              \
  }
