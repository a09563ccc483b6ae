// The tip-set record, its body and membership test, the WantsTipSets hook and
// the provider's query over the installed list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/qor_json.hpp"
#include "cues/qor_TipSetProviderInstrument.hpp"
#include "support/qor_fake_core.hpp"

namespace {
namespace tsrec_test {

using qor::Json;
using qor::TipSet;
using qor::TipSetBody;
using qor::TipSetProviderInstrument;

// The day is fixed at 2024-05-01, so a case varies only the clock part. Leaving micros at zero
// matters to the text form, which prints a fraction only when there is one: at(12, 0, 0) ends in
// 12:00:00, while at(1, 2, 3, 4) ends in 01:02:03.000004.
qor::UtcTime at(int hour, int minute, int second, int micros = 0) {
  using namespace std::chrono;
  return qor::UtcTime(sys_days(year(2024) / May / 1) + hours(hour) + minutes(minute) + seconds(second) +
                      microseconds(micros));
}

TEST(TipSetRecord, TextForms) {
  struct Case {
    const char* name;
    TipSet tipset;
    std::string want;
  };
  // Source is quoted as Python's repr would do it: single quotes by default, double quotes when
  // the text holds only a single quote, and single quotes with a backslash escape when it holds
  // both. ETag goes in unquoted, so the quotes around e1 belong to the value itself. An absent
  // source gives None, an empty one gives ''.
  const Case cases[] = {
      {"from the settings",
       TipSet("alienvault_ip_rep", "Alienvault Ip Reputation Database", std::string("/api/tips/alienvault/data")),
       "<TipSet with Ident(alienvault_ip_rep) and Name(Alienvault Ip Reputation Database) and "
       "Source('/api/tips/alienvault/data') and ETag(None) and Expiration(None)>"},
      {"downloaded, whole seconds",
       TipSet("t", "T", std::string("/t"), TipSetBody({"a"}), std::string("\"e1\""), at(12, 0, 0)),
       "<TipSet with Ident(t) and Name(T) and Source('/t') and ETag(\"e1\") and Expiration(2024-05-01 12:00:00)>"},
      {"microseconds shown",
       TipSet("t", "T", std::string("/t"), std::nullopt, std::nullopt, at(1, 2, 3, 4)),
       "<TipSet with Ident(t) and Name(T) and Source('/t') and ETag(None) and Expiration(2024-05-01 01:02:03.000004)>"},
      {"single quote in the source",
       TipSet("t", "T", std::string("/it's")),
       "<TipSet with Ident(t) and Name(T) and Source(\"/it's\") and ETag(None) and Expiration(None)>"},
      {"both quotes and a tab",
       TipSet("t", "T", std::string("/'\"\t")),
       "<TipSet with Ident(t) and Name(T) and Source('/\\'\"\\t') and ETag(None) and Expiration(None)>"},
      {"no source", TipSet("t", "T", std::nullopt),
       "<TipSet with Ident(t) and Name(T) and Source(None) and ETag(None) and Expiration(None)>"},
      {"empty source", TipSet("t", "T", std::string()),
       "<TipSet with Ident(t) and Name(T) and Source('') and ETag(None) and Expiration(None)>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tipset.text_form(), c.want);
    // The %r conversion has to give the same text as text_form(), so a change to one path that
    // misses the other fails here.
    EXPECT_EQ(qor::py_sprintf("%r", c.tipset), c.want);
  }
}

// A record with no body and one with an empty body must both answer false for every item. The held
// record also carries the non-text entries 1, null and true, which must not match text that merely
// looks like them.
TEST(TipSetRecord, MembershipIsExactTextEquality) {
  const TipSet none("a", "A", std::string("/a"));
  const TipSet empty("a", "A", std::string("/a"), TipSetBody());
  const TipSet held("a", "A", std::string("/a"),
                    TipSetBody({"198.51.100.7", "203.0.113.9"}, {Json(1), Json(nullptr), Json(true)}));
  struct Case {
    const char* item;
    bool want;
  };
  // Nothing is trimmed or read as a network: a leading space defeats the match, and so does a /32
  // suffix, even though it covers just the held address.
  const Case cases[] = {
      {"198.51.100.7", true},  {" 198.51.100.7", false}, {"198.51.100.7/32", false},
      {"198.51.100.0/24", false}, {"203.0.113.9", true}, {"1", false},
      {"None", false},         {"True", false},          {"null", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_FALSE(none.contains(c.item));
    EXPECT_FALSE(empty.contains(c.item));
    EXPECT_EQ(held.contains(c.item), c.want);
  }
}

TEST(TipSetBodyTable, EqualEntriesCollapseAsAPythonSetDoes) {
  // Numbers and booleans compare by value across kinds. 1, 1.0 and true become one entry, 0, false
  // and 0.0 another, and the two nulls a third; with 2.5 and -3 that leaves five of the ten.
  const TipSetBody body({"b", "a", "b", "", "a"},
                        {Json(1), Json(1.0), Json(true), Json(0), Json(false), Json(0.0), Json(nullptr),
                         Json(nullptr), Json(2.5), Json(-3)});
  EXPECT_EQ(body.texts(), (std::vector<std::string>{"b", "a", ""}));
  EXPECT_EQ(body.size(), 3u + 5u);  // 1, 0, null, 2.5, -3
  EXPECT_TRUE(body.contains(""));
  // Texts come before the other entries, and the first of several equal entries is the one kept,
  // hence 1 and 0 rather than true or 0.0.
  EXPECT_EQ(qor::json_dumps(body.to_json()), "[\"b\", \"a\", \"\", 1, 0, null, 2.5, -3]");
  // The second argument is for scalars that are not text; a string or an array there makes the
  // constructor throw.
  EXPECT_THROW(TipSetBody({}, {Json("text")}), qor::TypeError);
  EXPECT_THROW(TipSetBody({}, {Json::array()}), qor::TypeError);
}

TEST(TipSetBodyTable, ManyEntriesAreAllFound) {
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  const TipSetBody body(texts);
  ASSERT_EQ(body.size(), texts.size());
  for (const std::string& text : texts) ASSERT_TRUE(body.contains(text)) << text;
  EXPECT_FALSE(body.contains("10.0.200.1"));
  EXPECT_FALSE(body.contains("10.0.0"));
}

// ---- WantsTipSets and the query ------------------------------------------------------

class Wanting final : public qor::WantsTipSets,
                      public qor::Instrument<Wanting, qor::InstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "Wanting";
};
// Shares the instrument base with Wanting but lacks WantsTipSets, so the hook has to tell the two
// apart by that interface.
class NotWanting final : public qor::Instrument<NotWanting, qor::InstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "NotWanting";
};

TEST(TipSetProvider, HookGivesItselfToWantingInstrumentsOnly) {
  auto provider = std::make_shared<TipSetProviderInstrument>();
  auto wanting = std::make_shared<Wanting>();
  auto other = std::make_shared<NotWanting>();
  EXPECT_EQ(wanting->tipper_instrument, nullptr);
  // The hook must accept an instrument that does not want tip sets and simply return. It receives
  // only the other instrument, so the pointer it stores on a wanting one has to come from the
  // provider itself.
  provider->post_register_hook(*other);
  provider->post_register_hook(*wanting);
  EXPECT_EQ(wanting->tipper_instrument, provider);
  EXPECT_EQ(provider->identification(), "TipSetProviderInstrument");
  EXPECT_EQ(provider->facility(), "qor.TipSets");
  EXPECT_EQ(provider->dependency_list(),
            (std::vector<std::string>{"qor.TipSets.Sources", "qor.TipSets.Update.MaxIntervalSeconds"}));
}

// The name doubles as ident and, after a slash, as source, so two calls with equal arguments build
// records with equal contents.
qor::TipSetPtr tipset_of(std::string name, std::vector<std::string> entries) {
  return std::make_shared<const TipSet>(name, name, std::string("/") + name, TipSetBody(std::move(entries)));
}

TEST(TipSetProvider, QueryAllAnswersNamesInListOrderAndLogsOnlyHits) {
  auto provider = std::make_shared<TipSetProviderInstrument>();
  // Capture starts before the first query, so the exact comparison at the end also proves that the
  // two queries without a hit log nothing.
  qor::test::LogCapture log;
  EXPECT_TRUE(provider->query_all("198.51.100.7").empty());  // nothing installed yet
  // The record without a body must be passed over without stopping the scan. The repeated Moss
  // Heron must be reported twice, as results are not deduplicated, and it's exercises the quoting
  // of names in the log line.
  provider->_install_tipset_list({
      tipset_of("Tor Exit Node List", {"198.51.100.7", "10.0.0.1"}),
      std::make_shared<const TipSet>("none", "No Body", std::string("/n")),
      tipset_of("Moss Heron", {"198.51.100.7"}),
      tipset_of("Moss Heron", {"198.51.100.7"}),
      tipset_of("it's", {"10.0.0.1"}),
  });
  EXPECT_EQ(provider->query_all("198.51.100.7"),
            (std::vector<std::string>{"Tor Exit Node List", "Moss Heron", "Moss Heron"}));
  EXPECT_EQ(provider->query_all("10.0.0.1"), (std::vector<std::string>{"Tor Exit Node List", "it's"}));
  EXPECT_TRUE(provider->query_all("10.0.0.2").empty());
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "QueryAll for TipSetProviderInstrument is Complete with Address(198.51.100.7) and "
                "Attributions(['Tor Exit Node List', 'Moss Heron', 'Moss Heron']).",
                "QueryAll for TipSetProviderInstrument is Complete with Address(10.0.0.1) and "
                "Attributions(['Tor Exit Node List', \"it's\"]).",
            }));
}

// Readers on other threads see one whole list while it is replaced.
TEST(TipSetProvider, QueriesDuringReplacementSeeOneWholeList) {
  auto provider = std::make_shared<TipSetProviderInstrument>();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    // The lambda captures the locals by reference, so the threads must be joined before the test
    // returns.
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::size_t n = provider->query_all("x").size();
        // Every record in the full list holds x, so a whole list yields 0 or 3 names. A count of 1
        // or 2 would mean a query saw a partial list.
        if (n != 0 && n != 3) ++torn;
      }
    });
  }
  // Even rounds install an empty list and odd rounds the full one, so each replacement changes the
  // answer a reader should get.
  for (int i = 0; i < 2000; ++i) {
    if (i % 2) {
      provider->_install_tipset_list({tipset_of("a", {"x"}), tipset_of("b", {"x"}), tipset_of("c", {"x"})});
    } else {
      provider->_install_tipset_list({});
    }
  }
  // The flag has to be set before joining, since the readers loop until they see it; torn is read
  // only once they have finished.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace tsrec_test
}  // namespace
