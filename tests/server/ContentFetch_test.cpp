// The content fetches of the server interface over a recording connection
// factory: one classification table with a column per operation, the
// headers each operation sends, the tip-set source refusal, and the
// scanning templates reshape.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/qor_json.hpp"
#include "server/qor_httptools.hpp"
#include "server/fetch_fakes.hpp"
#include "support/qor_fake_core.hpp"

namespace {
namespace cfetch_test {

using qor::HeaderList;
using qor::Json;
using qor::ObelonServerResponse;
using qor::test::FetchFixture;
using qor::test::FetchReply;

const std::string kToken(qor::kClientTokenHeaderName);

// The order is shared: kOpNames, run, head and the cells of every row are indexed by these values,
// and kOps counts them, so a new operation goes before kOps and needs an entry in each of those
// places.
enum Op { kTipSet, kTemplates, kRuleSet, kStatus, kSysmon, kIdentity, kOps };
const char* const kOpNames[kOps] = {"get_tipset", "get_scanning_templates", "get_scanning_rule_set",
                                    "get_scanning_instance_status", "get_sysmon_configuration",
                                    "get_identity_toggle_domain_user_status"};

// What one call gave: a result or none, or a failure, and its last line.
struct Outcome {
  bool returned = false;
  bool raised = false;
  std::string line;
};

// The log capture starts here, before the call, and the last message is read only after the try
// block. A call that logs its outcome and then throws therefore still gives that line, which the
// "!" cells depend on.
Outcome run(Op op, FetchFixture& f) {
  qor::test::LogCapture log;
  Outcome out;
  try {
    switch (op) {
      case kTipSet: out.returned = f.server->get_tipset(std::string("/api/tips/quillbarn/tor"), std::nullopt).has_value(); break;
      case kTemplates: out.returned = f.server->get_scanning_templates().has_value(); break;
      case kRuleSet: out.returned = f.server->get_scanning_rule_set("rs1").has_value(); break;
      case kStatus: out.returned = f.server->get_scanning_instance_status("in1").has_value(); break;
      case kSysmon: out.returned = f.server->get_sysmon_configuration().has_value(); break;
      // This call hands back a Json and not an optional, so a null value stands for no result. An
      // empty list is not null and counts as a result.
      case kIdentity: out.returned = !f.server->get_identity_toggle_domain_user_status().is_null(); break;
      case kOps: break;
    }
  } catch (const std::exception&) {
    out.raised = true;
  }
  const auto messages = log.messages();
  if (!messages.empty()) out.line = messages.back();
  return out;
}

// Builds the part of the line that is the same for every outcome of an operation. The ids rs1 and
// in1 and the tag None repeat the arguments run passes, so the two functions must change together.
// The default branch serves kIdentity.
std::string head(Op op, const FetchFixture& f) {
  const std::string repr = f.server->py_repr();
  switch (op) {
    case kTipSet: return "GetTipSet for " + repr + " is Complete with ";
    case kTemplates: return "GetScanningTemplates for " + repr + " is Complete with ";
    case kRuleSet: return "GetScanningRuleSet for " + repr + " is Complete with RuleSetId(rs1) and LastETag(None) and ";
    case kStatus: return "GetScanningInstanceStatus for " + repr + " is Complete with InstanceId(in1) and ";
    case kSysmon: return "GetSysmonConfig for ObelonServerInterface resulted in ";
    default: return "IdentityToggleDomainUser for ObelonServerInterface resulted in ";
  }
}

// Expected: the line after the head, then "=" for a result, "!" for a
// failure reaching the caller, nothing for none.
struct Cell {
  std::string tail;
  // A blank means neither a result nor an exception, so a cell written with only its tail expects
  // the call to return nothing quietly.
  char result = ' ';
};

TEST(ContentFetchClassification, OneTableAColumnPerOperation) {
  const std::vector<HeaderList::Entry> json{{"Content-Type", "application/json"}};
  // The length 1 agrees with the one-byte body "\n" of the row that uses these headers, and it
  // comes back in that row's expected lines as Content-Length:1.
  const std::vector<HeaderList::Entry> with_length{{"Content-Type", "application/json"}, {"Content-Length", "1"}};
  const std::string headers_none = "Result(Failure) and Reason(Response.Headers is None).";
  const auto status = [](int s) { return "Result(Failure) and Reason(Response.Status is " + std::to_string(s) + ")."; };
  // The instance status fetch words its reasons with two colons where the others write "is" or a
  // single colon. The lines are compared exactly, so the helpers stay separate.
  const auto status_colons = [](int s) { return "Result(Failure) and Reason(Response.Status::" + std::to_string(s) + ")."; };
  const auto sysmon_status = [](int s) { return "Failure with Reason(Response.Status is " + std::to_string(s) + ")."; };
  const auto identity_status = [](int s) { return "Failure with HTTP Response Status Code: " + std::to_string(s) + "."; };
  const std::string not_found_flag = "Result(Success) and Description(Not Found, Feature Probably Disabled by Flag).";
  const std::string not_modified = "Result(Success) and Description(Not Modified).";
  const std::string body_none = "Result(Failure) and Reason(Response Body is None).";
  const std::string content = "Result(Success) and Description(Content Returned).";
  const std::string identity_ok = "Success with Description (200 - OK).";
  struct Row {
    const char* name;
    FetchReply reply;
    bool token = true;
    Cell cells[kOps];
  };
  // Expected cells for a status that no operation treats specially: six failure lines, no result
  // and no exception. Rows with one exception start from this and replace a single cell.
  const auto simple = [&](int s) {
    return std::array<Cell, kOps>{Cell{status(s)}, Cell{status(s)}, Cell{status(s)}, Cell{status_colons(s)},
                                  Cell{sysmon_status(s)}, Cell{identity_status(s)}};
  };
  std::vector<Row> rows;
  // Takes the cells as a std::array because a built-in array can be neither passed by value nor
  // assigned, then copies them one at a time. A row with too few cells would compile, its last
  // ones left with an empty tail, and fail on the line comparison.
  const auto add = [&](const char* name, FetchReply reply, bool token, std::array<Cell, kOps> cells) {
    Row row{name, std::move(reply), token, {}};
    for (int i = 0; i < kOps; ++i) row.cells[i] = cells[static_cast<std::size_t>(i)];
    rows.push_back(std::move(row));
  };
  // The last field makes the connection fail, so the 200 and the body in this reply are not what
  // the caller sees. Four operations report the missing headers ahead of the status, while the
  // instance status and identity fetches report status 0.
  add("status 0 (connection fails)", FetchReply{200, "OK", json, "[]", true}, true,
      {Cell{headers_none}, Cell{headers_none}, Cell{headers_none}, Cell{status_colons(0)},
       Cell{"Failure with Reason(Response.Headers is None)."}, Cell{identity_status(0)}});
  // Empty headers count as None for the four operations that look at them. The other two go by
  // status and body alone, so the same reply is a success there.
  add("200 with empty headers", FetchReply{200, "OK", {}, "[]"}, true,
      {Cell{headers_none}, Cell{headers_none}, Cell{headers_none},
       Cell{"Result(Success) and Description(ContentReturned::b'[]').", '='},
       Cell{"Failure with Reason(Response.Headers is None)."}, Cell{identity_ok, '='}});
  // For the first three operations a 404 is logged as a success, yet it still returns nothing. The
  // last three log it as a failure like any other status.
  add("404", FetchReply{404, "Not Found", json, ""}, true,
      {Cell{"Result(Success) and Description(Not Found)."}, Cell{not_found_flag}, Cell{not_found_flag},
       Cell{status_colons(404)}, Cell{sysmon_status(404)}, Cell{identity_status(404)}});
  // A tip set's 304 comes back: its cache headers renew the stored copy.
  add("304", FetchReply{304, "Not Modified", json, ""}, true,
      {Cell{not_modified, '='}, Cell{not_modified}, Cell{not_modified}, Cell{status_colons(304)},
       Cell{"Success with Description(Not Modified)."}, Cell{identity_status(304)}});
  add("500", FetchReply{500, "Internal Server Error", json, "oops"}, true, simple(500));
  // The body here is the same "[]" that a 200 returns as content, which shows that the status
  // decides first and that another 2xx code is not enough.
  add("201", FetchReply{201, "Created", json, "[]"}, true, simple(201));
  add("202", FetchReply{202, "Accepted", json, "[]"}, true, simple(202));
  {
    auto cells = simple(204);
    // Only the identity fetch accepts a 204. It logs success but has no value to give, so the cell
    // has no "=".
    cells[kIdentity] = Cell{"Success with Description (204 - NO CONTENT)."};
    add("204", FetchReply{204, "No Content", json, ""}, true, cells);
  }
  // The identity fetch logs its 200 before it reads the body, and an empty body then throws. That
  // is why its cell pairs a success line with "!", while the other five report the body as None.
  add("200 with no body bytes", FetchReply{200, "OK", json, ""}, true,
      {Cell{body_none}, Cell{body_none}, Cell{body_none}, Cell{body_none},
       Cell{"Failure with Reason(Response Body is None)."}, Cell{identity_ok, '!'}});
  {
    // A body of whitespace only is reported as Empty, distinct from None for no bytes at all, and
    // the line quotes the Content-Length header as received.
    const std::string empty1 = "Result(Failure) and Reason(Response Body is Empty, Content-Length:1).";
    add("200 blank with Content-Length", FetchReply{200, "OK", with_length, "\n"}, true,
        {Cell{empty1}, Cell{empty1}, Cell{empty1},
         Cell{"Result(Failure) and Reason(Response Body is Empty, Content-Length::1)."},
         Cell{"Failure with Reason(Response Body is Empty, Content-Length:1)."}, Cell{identity_ok, '!'}});
    const std::string empty_none = "Result(Failure) and Reason(Response Body is Empty, Content-Length:None).";
    // The body holds each of the six ASCII whitespace characters, so a check that strips only some
    // of them would take it for content. With no such header the length is printed as None.
    add("200 blank without Content-Length", FetchReply{200, "OK", json, " \t\r\n\v\f"}, true,
        {Cell{empty_none}, Cell{empty_none}, Cell{empty_none},
         Cell{"Result(Failure) and Reason(Response Body is Empty, Content-Length::None)."},
         Cell{"Failure with Reason(Response Body is Empty, Content-Length:None)."}, Cell{identity_ok, '!'}});
  }
  // Two bytes of JSON are content even though the list they hold is empty. The instance status
  // line also shows the body itself, written as a bytes literal.
  add("200 with content", FetchReply{200, "OK", json, "[]"}, true,
      {Cell{content, '='}, Cell{content, '='}, Cell{content, '='},
       Cell{"Result(Success) and Description(ContentReturned::b'[]').", '='},
       Cell{"Success with Description(Content Returned).", '='}, Cell{identity_ok, '='}});
  {
    const std::string no_token = "Result(Failure) and Reason(ClientToken is None).";
    // The default reply is irrelevant here, since the missing token ends the call before any
    // exchange is made.
    add("no client token", FetchReply{}, false,
        {Cell{no_token}, Cell{no_token}, Cell{no_token}, Cell{no_token},
         Cell{"Failure with Reason(ClientToken is None)."}, Cell{"Failure with Reason(ClientToken is None)."}});
  }

  for (const Row& row : rows) {
    for (int op = 0; op < kOps; ++op) {
      SCOPED_TRACE(std::string(row.name) + " / " + kOpNames[op]);
      // Each cell gets a new fixture, so the exchange count, the token and any stored state start
      // fresh and one operation cannot affect the next.
      FetchFixture f;
      f.factory->answer(row.reply);
      if (!row.token) f.tokens->set(std::nullopt);
      const Outcome got = run(static_cast<Op>(op), f);
      const Cell& want = row.cells[op];
      // The head is built after the call but from the same fixture, because it contains the text
      // form of that fixture's own server object.
      EXPECT_EQ(got.line, head(static_cast<Op>(op), f) + want.tail);
      EXPECT_EQ(got.returned, want.result == '=');
      EXPECT_EQ(got.raised, want.result == '!');
      // One exchange exactly means that no status leads to a retry. The failed connection of the
      // first row is counted as an exchange too.
      EXPECT_EQ(f.factory->exchanges().size(), row.token ? 1u : 0u);
    }
  }
}

// ---- requests --------------------------------------------------------------------------

std::vector<HeaderList::Entry> sent_headers(const FetchFixture& f) {
  // A fatal assertion cannot be used in a function that returns a value, so a wrong count is
  // recorded without leaving, and the empty check keeps the index below in range.
  const auto exchanges = f.factory->exchanges();
  EXPECT_EQ(exchanges.size(), 1u);
  return exchanges.empty() ? std::vector<HeaderList::Entry>{} : exchanges[0].headers.entries();
}

// The header lists are compared as vectors, so order and duplicates matter as well as content.
// Without a tag the tip set fetch sends Accept; with one, If-None-Match takes its place. An empty
// tag counts as no tag.
TEST(ContentFetchRequests, HeadersInOrderPerOperation) {
  const HeaderList::Entry ua{"User-Agent", qor::test::kFetchUserAgent};
  const HeaderList::Entry token{kToken, qor::test::kFetchClientToken};
  // The inner quotes are part of the tag and go out as given.
  const HeaderList::Entry inm{"If-None-Match", "\"v1\""};
  struct Case {
    const char* name;
    std::function<void(FetchFixture&)> call;
    std::string target;
    std::vector<HeaderList::Entry> want;
  };
  // Rule sets and tip sets take their tag as an argument, while templates and sysmon read it from
  // the settings. In the post case the empty array is sent as "[]", hence Content-Length 2.
  const Case cases[] = {
      {"tip set, no tag", [](FetchFixture& f) { f.server->get_tipset(std::string("/api/tips/moss_heron"), std::nullopt); },
       "/api/tips/moss_heron", {ua, {"Accept", "application/json"}, token}},
      {"tip set, empty tag", [](FetchFixture& f) { f.server->get_tipset(std::string("/t?x=1"), std::string()); },
       "/t?x=1", {ua, {"Accept", "application/json"}, token}},
      {"tip set, tag", [](FetchFixture& f) { f.server->get_tipset(std::string("/t"), std::string("\"v1\"")); }, "/t",
       {ua, inm, token}},
      {"templates, no tag", [](FetchFixture& f) { f.server->get_scanning_templates(); }, "/api/scanning/templates",
       {ua, token}},
      {"templates, tag",
       [](FetchFixture& f) {
         // The setting has to be in place before the call, since this operation has no tag
         // parameter and looks the value up itself.
         f.settings.set("qor.Scanning.Templates.LastETag", "\"v1\"");
         f.server->get_scanning_templates();
       },
       "/api/scanning/templates", {ua, inm, token}},
      {"rule set, no tag", [](FetchFixture& f) { f.server->get_scanning_rule_set("rs1"); },
       "/api/scanning/rule_sets/rs1", {ua, token}},
      {"rule set, tag", [](FetchFixture& f) { f.server->get_scanning_rule_set("rs1", std::string("\"v1\"")); },
       "/api/scanning/rule_sets/rs1", {ua, inm, token}},
      {"instance status", [](FetchFixture& f) { f.server->get_scanning_instance_status("in1"); },
       "/api/scanning/in1/status", {ua, token}},
      {"sysmon, no tag", [](FetchFixture& f) { f.server->get_sysmon_configuration(); }, "/api/agent/config/sysmon",
       {ua, token}},
      {"sysmon, tag",
       [](FetchFixture& f) {
         f.settings.set("qor.Windows.Augmentation.Sysmon.Configuration.LastETag", "\"v1\"");
         f.server->get_sysmon_configuration();
       },
       "/api/agent/config/sysmon", {ua, inm, token}},
      {"identity get", [](FetchFixture& f) { f.server->get_identity_toggle_domain_user_status(); },
       "/api/mdr/identity/action", {ua, token}},
      {"identity post", [](FetchFixture& f) { f.server->post_identity_toggle_domain_user_status(Json::array()); },
       "/api/mdr/identity/action",
       {ua, token, {"Content-Length", "2"}, {"Content-Type", "application/json"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchFixture f;
    c.call(f);
    EXPECT_EQ(sent_headers(f), c.want);
    const auto exchanges = f.factory->exchanges();
    // Stops this test before the indexing below if nothing was sent; the check inside sent_headers
    // only records the failure.
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].target, c.target);
    EXPECT_EQ(exchanges[0].host, "obelon.example:8443");
  }
}

TEST(ContentFetchRequests, TipSetProgressLinesAndDebugSwitch) {
  FetchFixture f;
  f.settings.set("qor.Application.Debug.TipSets.Enabled", true);
  qor::test::LogCapture log;
  f.server->get_tipset(std::string("/t"), std::string("\"v1\""));
  const std::string repr = f.server->py_repr();
  const auto messages = log.messages();
  // The lines follow the source through the call: nothing yet, the path as given, the full address
  // after the base is added, and then its parsed parts with the tag.
  const std::vector<std::string> want = {
      "GetTipSet for " + repr + " Progressing.",
      "GetTipSet for " + repr + " Progressing with Source(/t).",
      "GetTipSet for " + repr + " Progressing with Source(https://obelon.example:8443/t) and Debug(True).",
      "GetTipSet for " + repr +
          " Progressing with Source(Url(scheme=https, host=obelon.example, port=8443, secure=True, path=/t, "
          "query=None, fragment=None)) and Debug(True) and LastETag(\"v1\").",
  };
  // The call logs further lines once it is done, so only the start of the log is compared, and the
  // size check keeps the loop in range.
  ASSERT_GE(messages.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(messages[i], want[i]);
  // The debug setting reaches the connection as well as the log lines.
  EXPECT_EQ(f.factory->exchanges().at(0).debuglevel, 1);
}

TEST(ContentFetchRequests, TipSetSourcesOnlyOnTheEnrolmentHost) {
  struct Case {
    std::optional<std::string> source;
    const char* reason;  // none: sent
  };
  const Case cases[] = {
      {std::nullopt, "Source is None"},
      {std::string(), "Source is None"},
      {std::string("@other.example/x"), "Source is Invalid"},
      {std::string("//other.example/x"), "Source is Invalid"},
      {std::string(".evil.example/x"), "Source is Invalid"},
      {std::string("x"), "Source is Invalid"},
      {std::string(":8444/x"), "Source is Invalid"},
      {std::string("/a\\b"), "Source is Invalid"},
      {std::string("/a\nb"), "Source is Invalid"},
      {std::string("/a\x7f"), "Source is Invalid"},
      {std::string("/x@other.example"), "Source is Invalid"},
      {std::string("/api/tips/x?since=1#frag"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.value_or("<none>"));
    FetchFixture f;
    qor::test::LogCapture log;
    // No reply is set, so the accepted case relies on the fixture's default answer giving a
    // result.
    EXPECT_EQ(f.server->get_tipset(c.source, std::nullopt).has_value(), c.reason == nullptr);
    if (c.reason) {
      // The refusal comes before any connection is used, so the client token is not sent for a
      // source that is turned down.
      EXPECT_TRUE(f.factory->exchanges().empty());
      EXPECT_EQ(log.messages().back(), "GetTipSet for " + f.server->py_repr() +
                                           " is Complete with Result(Failure) and Reason(" + c.reason + ").");
    } else {
      ASSERT_EQ(f.factory->exchanges().size(), 1u);
      EXPECT_EQ(f.factory->exchanges()[0].host, "obelon.example:8443");
    }
  }
}

TEST(ContentFetchRequests, IdentityPostBodyIsAsciiAndSuccessWritesNothing) {
  for (int status : {200, 204, 201}) {
    SCOPED_TRACE(status);
    FetchFixture f;
    // The body is empty even for the 200. The get throws on such a reply, but the post does not
    // need an answer body and returns normally.
    f.factory->answer(FetchReply{status, "X", {{"Content-Type", "application/json"}}, ""});
    qor::test::LogCapture log;
    f.server->post_identity_toggle_domain_user_status(Json{{"us\xc3\xa9r", Json::array({1, true})}});
    const auto exchanges = f.factory->exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].body, std::optional<std::string>("{\"us\\u00e9r\": [1, true]}"));
    std::vector<std::string> fetch_lines;
    for (const auto& m : log.messages()) {
      // Keeps only lines that start with the operation's name, so anything else logged during the
      // post does not matter.
      if (m.rfind("IdentityToggleDomainUser", 0) == 0) fetch_lines.push_back(m);
    }
    if (status == 201) {
      EXPECT_EQ(fetch_lines, std::vector<std::string>{"IdentityToggleDomainUser for ObelonServerInterface resulted in "
                                                      "Failure with HTTP Response Status Code: 201."});
    } else {
      EXPECT_TRUE(fetch_lines.empty());
    }
  }
}

// An empty tag is logged as LastETag(), unlike the None of a missing one, although neither is sent
// as a header.
TEST(ContentFetchRequests, RuleSetAndStatusLinesCarryTheirArguments) {
  FetchFixture f;
  // The byte ff is not valid UTF-8, so any decoding on the way through would alter or reject the
  // body. This one reply serves both fetches below.
  f.factory->answer(FetchReply{200, "OK", {{"Content-Type", "application/json"}}, " {\"r\": \"\xff\"}\n"});
  qor::test::LogCapture log;
  const auto record = f.server->get_scanning_rule_set("rs1", std::string());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->response_body, std::optional<std::string>(" {\"r\": \"\xff\"}\n"));  // unchanged
  EXPECT_EQ(log.messages().back(), "GetScanningRuleSet for " + f.server->py_repr() +
                                       " is Complete with RuleSetId(rs1) and LastETag() and Result(Success) and "
                                       "Description(Content Returned).");
  EXPECT_EQ(f.server->get_scanning_instance_status("in1"), std::optional<std::string>(" {\"r\": \"\xff\"}\n"));
  // In the bytes literal the ff byte and the newline appear as escapes, while the double quotes
  // stay as they are because the literal is delimited by single quotes.
  EXPECT_EQ(log.messages().back(), "GetScanningInstanceStatus for " + f.server->py_repr() +
                                       " is Complete with InstanceId(in1) and Result(Success) and "
                                       "Description(ContentReturned::b' {\"r\": \"\\xff\"}\\n').");
}

// ---- the templates reshape ---------------------------------------------------------------------

ObelonServerResponse with_body(std::optional<std::string> body) {
  qor::ObelonServerRequest request("h", "/api/scanning/templates", true, false, "GET", HeaderList{}, std::nullopt);
  // The length 9 is fixed whatever the body is, so a reshape that recomputed it would show up when
  // the headers are compared.
  return ObelonServerResponse::from_request_data(request, 200, "OK", HeaderList{{"ETag", "\"t\""}, {"Content-Length", "9"}},
                                                 std::move(body));
}

// Works for ASCII only: each character becomes itself and a zero byte. For example "3" gives 00 33
// in big-endian order and 33 00 in little-endian.
std::string utf16(std::string_view ascii, bool big_endian, bool bom) {
  std::string out;
  if (bom) out += big_endian ? "\xfe\xff" : "\xff\xfe";
  for (char c : ascii) {
    // The zero is pushed as a character because appending the literal "\0" would add nothing.
    if (big_endian) out.push_back('\0');
    out.push_back(c);
    if (!big_endian) out.push_back('\0');
  }
  return out;
}

TEST(ScanningTemplatesReshape, Table) {
  // The members x, z and q are unknown to the reshape, and the second rule set and the schedule
  // list their members in the opposite order to the output.
  const std::string one =
      R"([{"id": 7, "x": 2, "ruleSets": [{"id": "r1", "kind": "yara", "z": 0}, {"kind": "k", "id": 2}],)"
      R"( "schedule": {"endTime": null, "frequency": "daily", "q": 1}}])";
  const std::string one_out =
      R"([{"scan_template_id": 7, "rule_sets": [{"set_id": "r1", "kind": "yara"}, {"set_id": 2, "kind": "k"}],)"
      R"( "schedule": {"frequency": "daily", "end_time": null}}])";
  // The argument is JSON text placed in the id, so strings bring their own quotes. Paired with
  // templ_out, it leaves the rendering of that one value as the thing under test.
  const auto templ = [](const std::string& id) {
    return R"([{"id": )" + id + R"(, "ruleSets": [], "schedule": {"frequency": 1, "endTime": 2}}])";
  };
  const auto templ_out = [](const std::string& id) {
    return R"([{"scan_template_id": )" + id + R"(, "rule_sets": [], "schedule": {"frequency": 1, "end_time": 2}}])";
  };
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want;  // none: raises with `error` in its text
    std::string error{};
  };
  // The inputs cover what iterating and indexing do for each JSON type. An empty object or text
  // has nothing to iterate and gives an empty list, while a non-empty one yields strings that
  // cannot be indexed by name. The emoji U+1F600 lies beyond sixteen bits and is written as the
  // pair d83d de00. The two rule set failures come with an empty schedule, so they also fix that
  // rule sets are read first.
  const Case cases[] = {
      {"extra members dropped, order fixed", one, one_out},
      {"empty list", "[]", "[]"},
      {"empty object", "{}", "[]"},
      {"empty text", "\"\"", "[]"},
      {"non-ASCII escaped", templ("\"caf\xc3\xa9 \xf0\x9f\x98\x80\""), templ_out("\"caf\\u00e9 \\ud83d\\ude00\"")},
      {"thirty-digit integer exact", templ("123456789012345678901234567890"), templ_out("123456789012345678901234567890")},
      {"negative big integer exact", templ("-98765432109876543210"), templ_out("-98765432109876543210")},
      {"1.0", templ("1.0"), templ_out("1.0")},
      {"1e16", templ("1e16"), templ_out("1e+16")},
      {"0.00001", templ("0.00001"), templ_out("1e-05")},
      {"nested value copied whole", templ(R"({"a": [1, {"b": null}]})"), templ_out(R"({"a": [1, {"b": null}]})")},
      {"UTF-8 byte-order mark", "\xef\xbb\xbf[]", "[]"},
      {"UTF-16 LE with mark", utf16(templ("3"), false, true), templ_out("3")},
      {"UTF-16 BE without mark", utf16(templ("3"), true, false), templ_out("3")},
      {"missing schedule", R"([{"id": 1, "ruleSets": []}])", std::nullopt, "'schedule'"},
      {"missing endTime", R"([{"id": 1, "ruleSets": [], "schedule": {"frequency": 1}}])", std::nullopt, "'endTime'"},
      {"missing rule set kind", R"([{"id": 1, "ruleSets": [{"id": 1}], "schedule": {}}])", std::nullopt, "'kind'"},
      {"non-empty object", R"({"a": 1})", std::nullopt, "string indices must be integers"},
      {"non-empty text", R"("ab")", std::nullopt, "string indices must be integers"},
      {"number", "3", std::nullopt, "'int' object is not iterable"},
      {"true", "true", std::nullopt, "'bool' object is not iterable"},
      {"null", "null", std::nullopt, "'NoneType' object is not iterable"},
      {"ruleSets a number", R"([{"id": 1, "ruleSets": 5, "schedule": {}}])", std::nullopt, "'int' object is not iterable"},
      {"not JSON", "[", std::nullopt, "Expecting value"},
      {"not UTF-8", "[\"\xff\"]", std::nullopt, "can't decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ObelonServerResponse given = with_body(c.body);
    if (c.want) {
      const ObelonServerResponse got = qor::transmute_scanning_templates(given);
      // Compared as text and not as parsed JSON, so member order, spacing and number format all
      // count.
      EXPECT_EQ(got.response_body, c.want);
      EXPECT_EQ(got.response_headers, given.response_headers);  // the server's, unchanged
      EXPECT_EQ(got.response_status, 200);
      EXPECT_EQ(got.url, given.url);
    } else {
      try {
        qor::transmute_scanning_templates(given);
        // Without this a call that returned normally would pass unnoticed, since the check on the
        // message runs only in the handler.
        ADD_FAILURE() << "no failure";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
  // A missing or zero-length body is passed through without being parsed, and the two stay
  // distinct. The case named "empty text" above is different: its body is two quote characters,
  // which is valid JSON.
  for (const std::optional<std::string>& empty : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const ObelonServerResponse given = with_body(empty);
    EXPECT_EQ(qor::transmute_scanning_templates(given).response_body, empty);
  }
}

TEST(ScanningTemplatesReshape, FetchReportsTheTranslationFailure) {
  FetchFixture f;
  f.factory->answer(FetchReply{200, "OK", {{"Content-Type", "application/json"}}, R"([{"id": 1}])"});
  qor::test::LogCapture log;
  // The reshape itself throws, but the fetch turns that into a logged failure and no result.
  EXPECT_FALSE(f.server->get_scanning_templates().has_value());
  // Searching backwards from position 0 tests that the line starts with this text; whatever
  // follows the reason is left open.
  EXPECT_EQ(log.messages().back().rfind("GetScanningTemplates for " + f.server->py_repr() +
                                            " is Complete with Result(Failure) and Reason(Exception During "
                                            "Translation::'ruleSets').",
                                        0),
            0u)
      << log.messages().back();
  // The same fixture is used again with a new reply, so a failed translation must not keep the
  // next fetch from succeeding.
  f.factory->answer(FetchReply{200, "OK", {{"Content-Type", "application/json"}, {"ETag", "\"n\""}},
                               R"([{"id": 1, "ruleSets": [], "schedule": {"frequency": "d", "endTime": "e"}}])"});
  const auto record = f.server->get_scanning_templates();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->response_body,
            std::optional<std::string>(
                R"([{"scan_template_id": 1, "rule_sets": [], "schedule": {"frequency": "d", "end_time": "e"}}])"));
  // The tag comes through beside the reshaped body.
  EXPECT_EQ(qor::get_header(record->response_headers, "ETag"), std::optional<std::string>("\"n\""));
}

}  // namespace cfetch_test
}  // namespace
