#include "cues/qor_FilterResult.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/qor_errors.hpp"

namespace qor {
namespace {

QOR_ATTRIBUTED_VERDICT(BlacklistedExecutableFilterResult);
QOR_EVENT_VERDICT(RemoteAddressFilterResult);
QOR_SELECT_IGNORE_VERDICT(DerivedFilterResult, FilterResult);
QOR_SELECT_IGNORE_VERDICT(DerivedLazyFilterResult, LazyFilterResult);
QOR_SELECT_IGNORE_VERDICT(DerivedFormattingFilterResult, FormattingFilterResult);

template <class A, class B>
concept Comparable = requires(const A& a, const B& b) { a == b; };

// A plain verdict and a deferred one lack each other's members.
static_assert(!Comparable<FilterResult, LazyFilterResult>);
static_assert(!Comparable<LazyFilterResult, FilterResult>);
static_assert(!Comparable<FormattingFilterResult, AttributedFilterResult>);
static_assert(!Comparable<EventFilterResult, FormattingFilterResult>);
static_assert(Comparable<LazyFilterResult, FormattingFilterResult>);
// The named constructors build the kind they are invoked on.
static_assert(std::is_same_v<decltype(BlacklistedExecutableFilterResult::Retain()), BlacklistedExecutableFilterResult>);
static_assert(std::is_same_v<decltype(RemoteAddressFilterResult::Discard("r")), RemoteAddressFilterResult>);
static_assert(std::is_same_v<decltype(DerivedLazyFilterResult::Select([] { return OptionalText("r"); })),
                             DerivedLazyFilterResult>);
// Ignore of the lazy verdict takes the producer alone.
template <class V>
concept IgnoreTakesEnrichments =
    requires(typename V::ReasonCallable p, typename V::Enrichments e) { V::Ignore(p, e); };
static_assert(!IgnoreTakesEnrichments<LazyFilterResult>);
static_assert(requires(LazyFilterResult::ReasonCallable p, LazyFilterResult::Enrichments e) {
  LazyFilterResult::Select(p, e);
});

TEST(PlainVerdicts, TextForms) {
  struct Case { std::string text, expected; };
  const std::vector<std::string> list{"N"};
  const Case cases[] = {
      {FilterResult::Select(std::nullopt).py_repr(), "FilterResult(selected=True, reason=\"None\")"},
      {FilterResult::Ignore("say \"no\"").py_repr(), "FilterResult(selected=False, reason=\"say \"no\"\")"},
      {DerivedFilterResult::Select("r").py_repr(), "DerivedFilterResult(selected=True, reason=\"r\")"},
      {AttributedFilterResult::Retain().py_repr(),
       "<AttributedFilterResult with Selected(True) and Reason(None) and Attributions(None)>"},
      {AttributedFilterResult::Discard("on list", std::vector<std::string>{"wl"}).py_repr(),
       "<AttributedFilterResult with Selected(False) and Reason(on list) and Attributions(['wl'])>"},
      {AttributedFilterResult(true, "r", std::vector<std::string>{}).py_repr(),
       "<AttributedFilterResult with Selected(True) and Reason(r) and Attributions([])>"},
      {BlacklistedExecutableFilterResult::Retain("R", list).py_repr(),
       "<BlacklistedExecutableFilterResult with Selected(True) and Reason(R) and Attributions(['N'])>"},
      {AttributedFilterResult::Retain("r", std::vector<std::string>{"a", "b"}).py_repr(),
       "<AttributedFilterResult with Selected(True) and Reason(r) and Attributions(['a', 'b'])>"},
      {EventFilterResult::Retain().py_repr(), "<EventFilterResult with Selected(True) and Reason(None)>"},
      {RemoteAddressFilterResult::Discard("10.0.0.1 listed").py_repr(),
       "<RemoteAddressFilterResult with Selected(False) and Reason(10.0.0.1 listed)>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(PlainVerdicts, NamedConstructorsStoreTheirArguments) {
  const auto discarded = BlacklistedExecutableFilterResult::Discard("whitelisted", std::vector<std::string>{"wl"});
  EXPECT_FALSE(discarded.selected);
  EXPECT_EQ(discarded.reason, "whitelisted");
  ASSERT_TRUE(discarded.attributions.has_value());
  EXPECT_EQ(*discarded.attributions, std::vector<std::string>{"wl"});
  const auto retained = AttributedFilterResult::Retain();
  EXPECT_TRUE(retained.selected);
  EXPECT_FALSE(retained.reason.has_value());
  EXPECT_FALSE(retained.attributions.has_value());
}

TEST(PlainVerdicts, EqualityAcrossTypes) {
  const FilterResult f_r(true, "r");
  const FilterResult f_r2(true, "r");
  const FilterResult f_none(true, std::nullopt);
  const FilterResult f_none2(true, std::nullopt);
  const FilterResult f_empty(true, "");
  const FilterResult f_ignored(false, "r");
  const AttributedFilterResult a_r(true, "r", std::vector<std::string>{"bl"});
  const AttributedFilterResult a_r2(true, "r", std::vector<std::string>{"bl"});
  const AttributedFilterResult a_other(true, "other");
  const BlacklistedExecutableFilterResult b_r = BlacklistedExecutableFilterResult::Retain("r");
  const EventFilterResult e_r(true, "r");
  const EventFilterResult e_r2(true, "r");
  struct Case { const char* what; bool equal; bool expected; };
  const Case cases[] = {
      {"FilterResult, same fields", f_r == f_r2, true},
      {"FilterResult, none reasons", f_none == f_none2, true},
      {"FilterResult, none against empty text", f_none == f_empty, false},
      {"FilterResult, selections differ", f_r == f_ignored, false},
      {"FilterResult == Attributed, attributions ignored", f_r == a_r, true},
      {"Attributed == FilterResult", a_r == f_r, true},
      {"FilterResult == Attributed, reasons differ", f_r == a_other, false},
      {"FilterResult == derived attributed kind", f_r == b_r, true},
      {"FilterResult == Event", f_r == e_r, true},
      {"Event == FilterResult", e_r == f_r, true},
      {"Event == FilterResult, selections differ", e_r == f_ignored, false},
      {"Attributed, identical fields", a_r == a_r2, false},
      {"Attributed, itself", a_r == a_r, true},
      {"Event, identical fields", e_r == e_r2, false},
      {"Event, itself", e_r == e_r, true},
      {"Attributed == Event", a_r == e_r, false},
      {"Event == Attributed", e_r == a_r, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.equal, c.expected) << c.what;
  EXPECT_TRUE(f_r != f_ignored);
  EXPECT_TRUE(a_r != a_r2);
  EXPECT_FALSE(a_r != f_r);
}

TEST(EvalForSelect, CallsTheLoggersInOrder) {
  std::vector<std::string> calls;
  const auto logger = [&calls](const char* name) {
    return [&calls, name](const OptionalText& reason) { calls.push_back(std::string(name) + ":" + verdict_render(reason)); };
  };
  struct Case { bool selected; std::vector<std::string> expected; };
  const Case cases[] = {
      {true, {"any:why", "select:why"}},
      {false, {"any:why", "ignore:why"}},
  };
  for (const auto& c : cases) {
    calls.clear();
    const EventFilterResult verdict(c.selected, "why");
    EXPECT_EQ(FilterResult::eval_for_select(verdict, logger("any"), logger("select"), logger("ignore")), c.selected);
    EXPECT_EQ(calls, c.expected);
  }
  calls.clear();
  EXPECT_TRUE(FilterResult::eval_for_select(AttributedFilterResult::Retain("a"), nullptr, logger("select")));
  EXPECT_EQ(calls, std::vector<std::string>{"select:a"});
}

TEST(EvalForSelect, FailingLoggerStopsAndDeferredVerdictHasNoReason) {
  bool later_called = false;
  const auto fail = [](const OptionalText&) { throw ValueError("logger broke"); };
  const auto later = [&later_called](const OptionalText&) { later_called = true; };
  EXPECT_THROW(FilterResult::eval_for_select(FilterResult::Select("r"), fail, later), ValueError);
  EXPECT_FALSE(later_called);

  int produced = 0;
  const auto lazy = LazyFilterResult::Select([&produced] { ++produced; return OptionalText("r"); });
  EXPECT_TRUE(FilterResult::eval_for_select(lazy));
  EXPECT_THROW(FilterResult::eval_for_select(lazy, later), AttributeError);
  EXPECT_EQ(produced, 0);
}

TEST(LazyFilterResult, ProducesOnceWhenNonEmptyAndAgainWhileEmpty) {
  int calls = 0;
  const auto empty = LazyFilterResult::Select([&calls] { ++calls; return OptionalText(""); });
  EXPECT_EQ(empty.get_reason(), "");
  EXPECT_EQ(empty.get_reason(), "");
  EXPECT_EQ(empty.py_repr(), "LazyFilterResult(selected=True, reason=\"\")");
  EXPECT_EQ(calls, 3);

  calls = 0;
  std::string source = "first";
  const auto once = LazyFilterResult::Ignore([&] { ++calls; return OptionalText(source); });
  const auto other = LazyFilterResult::Ignore([] { return OptionalText("first"); });
  EXPECT_EQ(once.get_reason(), "first");
  source = "second";
  EXPECT_TRUE(once == other);
  EXPECT_TRUE(other == once);
  EXPECT_EQ(once.py_repr(), "LazyFilterResult(selected=False, reason=\"first\")");
  EXPECT_EQ(calls, 1);
}

TEST(LazyFilterResult, FailingOrMissingProducerRaisesEachTime) {
  int calls = 0;
  const auto flaky = LazyFilterResult::Select([&calls]() -> OptionalText {
    if (++calls == 1) throw ValueError("not yet");
    return "ready";
  });
  EXPECT_THROW(flaky.get_reason(), ValueError);
  EXPECT_EQ(flaky.get_reason(), "ready");
  EXPECT_EQ(calls, 2);
  const LazyFilterResult none(true, nullptr);  // fails only when asked
  EXPECT_THROW(none.py_repr(), TypeError);
}

TEST(LazyFilterResult, ComparisonProducesBothReasonsEvenWhenSelectionsDiffer) {
  int left = 0;
  int right = 0;
  const auto a = LazyFilterResult::Select([&left] { ++left; return OptionalText("a"); });
  const auto b = LazyFilterResult::Ignore([&right] { ++right; return OptionalText("b"); });
  EXPECT_FALSE(a == b);
  EXPECT_EQ(left, 1);
  EXPECT_EQ(right, 1);
}

TEST(LazyFilterResult, EnrichmentsCompareFromTheLeftOnly) {
  const auto reason = [] { return OptionalText("r"); };
  const auto with = LazyFilterResult::Select(reason, {{"pid", 7}});
  const auto with_none = LazyFilterResult::Select(reason, {{"pid", nullptr}});
  const auto without = LazyFilterResult::Select(reason);
  const auto formatting = FormattingFilterResult::Select("r");
  struct Case { const char* what; std::function<bool()> compare; bool expected; };
  const Case cases[] = {
      {"enriched == plain", [&] { return with == without; }, false},
      {"plain == enriched", [&] { return without == with; }, true},
      {"none enrichment == missing name", [&] { return with_none == without; }, true},
      {"enriched == same enrichment", [&] { return with == LazyFilterResult::Select(reason, {{"pid", 7}}); }, true},
      {"lazy == formatting", [&] { return without == formatting; }, true},
      {"formatting == lazy", [&] { return formatting == without; }, true},
      {"formatting == enriched lazy", [&] { return formatting == with; }, true},
      {"lazy != formatting", [&] { return without != formatting; }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.compare(), c.expected) << c.what;
  EXPECT_THROW((void)(with == formatting), AttributeError);
  EXPECT_EQ(with.enrichment("pid"), 7);
  EXPECT_TRUE(with.enrichment("other").is_null());
}

TEST(LazyFilterResult, EnrichmentMayNotTakeAnArgumentName) {
  const auto reason = [] { return OptionalText("r"); };
  EXPECT_THROW(LazyFilterResult::Select(reason, {{"selected", false}}), TypeError);
  EXPECT_THROW(LazyFilterResult(true, reason, {{"reason_callable", 1}}), TypeError);
  // Any other name is an enrichment like the rest.
  EXPECT_EQ(LazyFilterResult::Select(reason, {{"other", 1}}).enrichment("other"), 1);
}

TEST(FormattingFilterResult, Reasons) {
  struct Case { FormattingFilterResult verdict; OptionalText reason; std::string text; };
  const Case cases[] = {
      {FormattingFilterResult::Select("100%%"), "100%%", "FormattingFilterResult(selected=True, reason=\"100%%\")"},
      {FormattingFilterResult::Ignore("%s and 100%%", "x"), "x and 100%",
       "FormattingFilterResult(selected=False, reason=\"x and 100%\")"},
      {FormattingFilterResult::Select("pid %s of %s", 7, "zsh"), "pid 7 of zsh",
       "FormattingFilterResult(selected=True, reason=\"pid 7 of zsh\")"},
      {FormattingFilterResult(true, std::nullopt), std::nullopt, "FormattingFilterResult(selected=True, reason=\"None\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.verdict.get_reason(), c.reason) << c.text;
    EXPECT_EQ(c.verdict.py_repr(), c.text);
  }
}

TEST(FormattingFilterResult, DerivedKindAndQuotesInTheReason) {
  const auto verdict = DerivedFormattingFilterResult::Select("say \"%s\"", "hi");
  EXPECT_EQ(verdict.py_repr(), "DerivedFormattingFilterResult(selected=True, reason=\"say \"hi\"\")");
  const auto lazy = DerivedLazyFilterResult::Ignore([] { return OptionalText("r"); });
  EXPECT_EQ(lazy.py_repr(), "DerivedLazyFilterResult(selected=False, reason=\"r\")");
}

TEST(FormattingFilterResult, BadTemplateFailsOnEveryRequest) {
  const auto short_of_args = FormattingFilterResult::Select("%s and %s", "x");
  EXPECT_THROW(short_of_args.get_reason(), TypeError);
  EXPECT_THROW(short_of_args.get_reason(), TypeError);
  EXPECT_THROW(short_of_args.py_repr(), TypeError);
  const FormattingFilterResult none_with_args(true, std::nullopt, std::vector<Json>{"x"});
  EXPECT_THROW(none_with_args.get_reason(), TypeError);
}

TEST(FormattingFilterResult, ArgumentsAreFormattedOnce) {
  const auto a = FormattingFilterResult::Select("%s", "x");
  const auto b = FormattingFilterResult::Ignore("%s", "x");
  EXPECT_FALSE(a == b);  // selections differ, reasons still produced
  EXPECT_TRUE(a == FormattingFilterResult::Select("x"));
  EXPECT_EQ(a.get_reason(), "x");
}

}  // namespace
}  // namespace qor
