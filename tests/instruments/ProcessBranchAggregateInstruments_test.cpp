/*
 * Checks the process branch records from four sides: how they print, how they are converted from
 * psutil-like mappings and live processes, how an aggregate orders a branch, and how attribution
 * names are merged. Most tests are tables of cases run through a single loop, with failures turned
 * into text so that they can sit in the same column as results. Conversion input is either built
 * by hand as JSON or read from a fake process table, so no real process is needed. The aggregate
 * holds shared pointers, and several checks rely on getting back the very record that was added.
 */
#include "instruments/qor_ProcessBranchAggregateInstruments.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/qor_json.hpp"
#include "cues/qor_CueSchema.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"

namespace qor {
namespace {

// The function-local static is built on the first call and outlives the tests, so the returned
// reference stays valid for each conversion that logs through it.
const LoggingModule& test_logger() {
  static const LoggingModule logger("ProcessBranchAggregateInstruments_test");
  return logger;
}

// Comparing the dumped text rather than the JSON values makes key order and spacing part of the
// check, so a reordered field fails a golden.
std::string plain(const Json& value) { return json_dumps(value); }

TEST(ProcessModelRecords, JsonGoldens) {
  // With just the id set, the other ten keys must still be printed as null: an unset field is not
  // left out of the mapping.
  ProcessSchema lone;
  lone.process_id = 7;
  EXPECT_EQ(plain(lone.as_dict()),
            R"({"process_id": 7, "create_time": null, "parent_process_id": null, "name": null, "full_name": null, )"
            R"("command_line": null, "current_working_directory": null, "username": null, "connections": null, )"
            R"("file_version_info": null, "attributions": null})");

  // The two trailing nullopt values are the remote end and the attributions; both print as null.
  ConnectionSchema listening{"tcp", "LISTEN", FullAddressSchema{"0.0.0.0", 22}, std::nullopt, std::nullopt};
  EXPECT_EQ(plain(listening.as_dict()),
            R"({"protocol": "tcp", "status": "LISTEN", "local": {"address": "0.0.0.0", "port": 22}, )"
            R"("remote": null, "attributions": null})");

  auto process = std::make_shared<ProcessSchema>();
  process->process_id = 812;
  process->create_time = "1970-01-01T00:10:00+00:00";
  process->parent_process_id = 1;
  process->name = "curl";
  process->full_name = "/usr/bin/curl";
  process->command_line = Json::array({"curl", "-s"});
  process->current_working_directory = "/";
  process->username = "unknown";
  ConnectionSchema out{"tcp6", "ESTABLISHED", FullAddressSchema{"::1", 5000}, FullAddressSchema{"::1", 443},
                       std::vector<std::string>{"Tip", "Ports"}};
  process->connections = std::vector<ConnectionSchema>{out};
  // An empty list and an unset one are different values: this prints as [], while the untouched
  // field of the lone record above prints as null.
  process->file_version_info = std::vector<FileVersionInfoSchema>{};
  process->attributions = std::vector<std::string>{"BinaryNames"};
  ProcessBranchCueDataSchema cue_data{812, {process}};
  EXPECT_EQ(plain(cue_data.as_dict()),
            R"({"suspicious_pid": 812, "processes": [{"process_id": 812, "create_time": "1970-01-01T00:10:00+00:00", )"
            R"("parent_process_id": 1, "name": "curl", "full_name": "/usr/bin/curl", "command_line": ["curl", "-s"], )"
            R"("current_working_directory": "/", "username": "unknown", "connections": [{"protocol": "tcp6", )"
            R"("status": "ESTABLISHED", "local": {"address": "::1", "port": 5000}, "remote": {"address": "::1", )"
            R"("port": 443}, "attributions": ["Tip", "Ports"]}], "file_version_info": [], "attributions": )"
            R"(["BinaryNames"]}]})");
  // In a cue the record is its mapping, in the same order.
  CueSchema cue("qor.Auditing.ProcessBranch", 1, cue_data);
  // A fragment is searched for instead of comparing the whole cue, so the check does not depend on
  // the cue's other fields.
  EXPECT_NE(cue.as_json().find(R"("data": {"suspicious_pid": 812, "processes": [{"process_id": 812,)"), std::string::npos);

  FileVersionInfoSchema facts{1033, "en-US", nullptr, "x.exe"};
  EXPECT_EQ(plain(facts.as_dict()),
            R"({"locale_id": 1033, "locale_name": "en-US", "internal_name": null, "original_filename": "x.exe"})");
}

TEST(ProcessModelRecords, TextGoldens) {
  // In the text form, null JSON values and unset optionals both print as None, and strings outside
  // lists are printed without quotes.
  FullAddressSchema local{"127.0.0.1", 80};
  EXPECT_EQ(local.py_repr(), "<qor_ProcessBranchAggregateInstruments.FullAddressSchema with Address(127.0.0.1) and Port(80)>");
  ConnectionSchema conn{"tcp", "LISTEN", local, std::nullopt, std::nullopt};
  // This text is used again inside the process text below, which proves that a nested record
  // prints exactly as it does alone.
  const std::string conn_text =
      "<qor_ProcessBranchAggregateInstruments.ConnectionSchema with Protocol(tcp) and Status(LISTEN) and "
      "Local(<qor_ProcessBranchAggregateInstruments.FullAddressSchema with Address(127.0.0.1) and Port(80)>) and "
      "Remote(None) and Attributions(None)>";
  EXPECT_EQ(conn.py_repr(), conn_text);
  auto process = std::make_shared<ProcessSchema>();
  process->process_id = 9;
  // The apostrophe forces the quoting rule into view: list entries take single quotes as in
  // Python, but "it's" contains one and so takes double quotes.
  process->command_line = Json::array({"sh", "-c", "it's"});
  process->connections = std::vector<ConnectionSchema>{conn};
  process->file_version_info = std::vector<FileVersionInfoSchema>{};
  process->attributions = std::vector<std::string>{"A"};
  const std::string process_text =
      "<qor_ProcessBranchAggregateInstruments.ProcessSchema with ProcessId(9) and CreateTime(None) and "
      "ParentProcessId(None) and Name(None) and FullName(None) and CommandLine(['sh', '-c', \"it's\"]) and "
      "CurrentWorkingDirectory(None) and Username(None) and Connections([" + conn_text + "]) and "
      "FileVersionInfo([]) and Attributions(['A'])>";
  EXPECT_EQ(process->py_repr(), process_text);
  // The extra parentheses keep the commas inside the braces from being read as separators of the
  // macro's arguments.
  EXPECT_EQ((FileVersionInfoSchema{1033, "en-US", nullptr, "x.exe"}).py_repr(),
            "<qor_ProcessBranchAggregateInstruments.FileVersionInfoSchema with LocaleID(1033) and LocaleName(en-US) "
            "and InternalName(None) and OriginalFilename(x.exe)>");
  EXPECT_EQ((ProcessBranchCueDataSchema{9, {process}}).py_repr(),
            "<qor_ProcessBranchAggregateInstruments.ProcessBranchCueDataSchema with SuspiciousPID(9) and "
            "Processes([" + process_text + "])>");
}

// Builds a connection mapping with a fixed fd of 3. An empty raddr array means there is no remote
// end. The key order matters, because the failure texts below quote the whole mapping.
Json entry(int family, int type, Json laddr, Json raddr, std::string status = "ESTABLISHED") {
  return Json{{"fd", 3}, {"family", family}, {"type", type}, {"laddr", laddr}, {"raddr", raddr}, {"status", status}};
}

TEST(ProcessModelConversion, ConnectionTable) {
  struct Case {
    std::string what;
    Json connection;
    std::string expected;  // the record's JSON, or the failure "Kind: text"
  };
  // The failure texts quote the numeric socket constants, so the expected strings assume AF_INET
  // is 2, SOCK_STREAM is 1 and SOCK_RAW is 3.
  const Json pair = Json::array({"10.0.0.1", 5000});
  const std::vector<Case> cases{
      {"tcp", entry(AF_INET, SOCK_STREAM, pair, Json::array({"10.0.0.2", 443})),
       R"({"protocol": "tcp", "status": "ESTABLISHED", "local": {"address": "10.0.0.1", "port": 5000}, )"
       R"("remote": {"address": "10.0.0.2", "port": 443}, "attributions": null})"},
      {"no remote end", entry(AF_INET6, SOCK_STREAM, Json::array({"::", 22}), Json::array(), "LISTEN"),
       R"({"protocol": "tcp6", "status": "LISTEN", "local": {"address": "::", "port": 22}, "remote": null, )"
       R"("attributions": null})"},
      {"udp", entry(AF_INET, SOCK_DGRAM, pair, Json::array(), "NONE"),
       R"({"protocol": "udp", "status": "NONE", "local": {"address": "10.0.0.1", "port": 5000}, "remote": null, )"
       R"("attributions": null})"},
      {"not an entry", Json::array({2, 1}), "TypeError: connection[[2, 1]] has invalid type[list]"},
      {"local end not a pair", entry(AF_INET, SOCK_STREAM, "x", Json::array()),
       "TypeError: laddr for connection[{'fd': 3, 'family': 2, 'type': 1, 'laddr': 'x', 'raddr': [], 'status': "
       "'ESTABLISHED'}] has invalid type[str]"},
      {"empty local end", entry(AF_INET, SOCK_STREAM, Json::array(), Json::array()),
       "IndexError: tuple index out of range"},
      {"raw socket", entry(AF_INET, SOCK_RAW, pair, Json::array()),
       "ValueError: family, type for connection[{'fd': 3, 'family': 2, 'type': 3, 'laddr': ['10.0.0.1', 5000], "
       "'raddr': [], 'status': 'ESTABLISHED'}] has unmapped value[2, 3]"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = plain(connection_schema_from_psutil_connection(c.connection).as_dict());
    } catch (const PyError& e) {
      // A conversion failure becomes "Kind: text" so that it can be compared with the same column
      // as a good result. An exception that is not a PyError is not caught here and fails the
      // test.
      got = std::string(e.type_name()) + ": " + e.what();
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
  // A system-wide entry converts like the process's own; the owner is not carried.
  SocketConnection own = test::tcp_connection(AF_INET, "127.0.0.1", 80, "", 0, "LISTEN", std::nullopt);
  SocketConnection system_wide = test::tcp_connection(AF_INET, "127.0.0.1", 80, "", 0, "LISTEN", 812);
  EXPECT_EQ(plain(connection_schema_from_psutil_connection(own).as_dict()),
            plain(connection_schema_from_psutil_connection(system_wide).as_dict()));
}

TEST(ProcessModelConversion, CreateTimeTable) {
  struct Case {
    Json create_time;
    std::optional<std::string> expected;  // none: no text; "TypeError": refused
  };
  // Zero and null give no text at all, but 0.0000005 is not zero, so it gives the epoch even
  // though it rounds to 0 microseconds. Halves go to the even neighbour: 1.5 and 2.5 microseconds
  // both become 2.
  const std::vector<Case> cases{
      {0, std::nullopt},
      {0.0, std::nullopt},
      {nullptr, std::nullopt},
      {0.25, "1970-01-01T00:00:00.250000+00:00"},
      {1, "1970-01-01T00:00:01+00:00"},
      {1700000000.5, "2023-11-14T22:13:20.500000+00:00"},
      {0.0000005, "1970-01-01T00:00:00+00:00"},    // a tie goes to the even microsecond
      {0.0000015, "1970-01-01T00:00:00.000002+00:00"},
      {0.0000025, "1970-01-01T00:00:00.000002+00:00"},
      {"unknown", "TypeError"},
  };
  for (const auto& c : cases) {
    Json process = {{"pid", 1}, {"create_time", c.create_time}};
    std::optional<std::string> got;
    try {
      got = process_schema_from_process_dict(process, test_logger()).create_time;
    } catch (const TypeError&) {
      // The marker "unknown" is refused for the create time, unlike the parent id or the working
      // directory, where the next test shows it passing through unchanged.
      got = "TypeError";
    }
    EXPECT_EQ(got, c.expected) << py_repr(c.create_time);
  }
}

TEST(ProcessModelConversion, ProcessRecordsAndTheirConnections) {
  const Json good = entry(AF_INET, SOCK_STREAM, Json::array({"10.0.0.1", 1}), Json::array());
  // SOCK_RAW has no protocol mapping, so converting this entry raises; the tables below use it as
  // the entry that must be skipped.
  const Json bad = entry(AF_INET, SOCK_RAW, Json::array({"10.0.0.1", 1}), Json::array());
  struct Case {
    Json net_connections;
    std::optional<std::size_t> converted;  // none: connections null
  };
  // An empty input list gives null connections, whereas a list whose entries all fail gives an
  // empty list: [] yields none, but [bad, bad] yields a list of size 0.
  const std::vector<Case> cases{
      {"unknown", std::nullopt}, {nullptr, std::nullopt}, {Json::array(), std::nullopt},
      {Json::array({good, good, bad}), 2u}, {Json::array({bad, bad}), 0u},
  };
  for (const auto& c : cases) {
    test::LogCapture capture;
    Json process = {{"pid", 5}, {"ppid", "unknown"}, {"cwd", "unknown"}, {"exe", "unknown"},
                    {"net_connections", c.net_connections}};
    ProcessSchema record = process_schema_from_process_dict(process, test_logger());
    // This has to be an ASSERT, because the size check below dereferences the optional.
    ASSERT_EQ(record.connections.has_value(), c.converted.has_value()) << py_repr(c.net_connections);
    if (c.converted) {
      EXPECT_EQ(record.connections->size(), *c.converted);
    }
    // In the case [good, good, bad] the bad entry has the zero-based index 2, hence
    // Iteration(2/3). The failure is logged once and the two good entries before it are kept.
    if (c.net_connections.is_array() && c.net_connections.size() == 3) {
      EXPECT_EQ(capture.count_containing("ProcessSchemaFromProcessDict Progressing with Iteration(2/3) and "
                                         "Step(TranslateConnection) and UnexpectedException("),
                1u);
    }
    // Markers pass unchanged, missing keys are null, no version facts here.
    EXPECT_EQ(record.parent_process_id, "unknown");
    EXPECT_EQ(record.current_working_directory, "unknown");
    EXPECT_EQ(record.full_name, "unknown");
    EXPECT_EQ(record.username, nullptr);
    ASSERT_TRUE(record.file_version_info);
    EXPECT_TRUE(record.file_version_info->empty());
  }
  // The direct lookup returns no value here, while the record built above carries an empty list,
  // so the two layers report missing version facts differently.
  EXPECT_EQ(_get_file_version_info_dict_from_process("/bin/sh", 1, std::nullopt), std::nullopt);
}

TEST(ProcessModelConversion, LiveProcesses) {
  auto table = std::make_shared<test::FakeProcessTable>();
  table->add(42, 1);
  // Denying one attribute must not spoil the whole read: the id, name and create time are still
  // filled in, and just the denied field is null.
  table->deny_attribute(42, ProcessAttribute::Cwd);
  const Process process = Process::open(table, 42);
  ProcessSchema record = process_schema_from_psutil_process(&process, test_logger());
  EXPECT_EQ(record.process_id, 42);
  EXPECT_EQ(record.name, "proc42");
  EXPECT_EQ(record.current_working_directory, nullptr);  // unreadable: null, not "unknown"
  // The fake table starts process 42 at 1042 seconds after the epoch, which is 17 minutes and 22
  // seconds.
  EXPECT_EQ(record.create_time, "1970-01-01T00:17:22+00:00");
  // The message is part of the check, so the exception is caught by hand; ADD_FAILURE covers the
  // case where nothing is thrown.
  try {
    process_schema_from_psutil_process(nullptr, test_logger());
    ADD_FAILURE();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "process cannot be None");
  }
}

// Both ids are JSON values rather than integers so that a case can use the marker "unknown" as a
// parent.
ProcessSchemaPtr member(Json pid, Json parent) {
  auto p = std::make_shared<ProcessSchema>();
  p->process_id = std::move(pid);
  p->parent_process_id = std::move(parent);
  return p;
}

// Each case: the members (id, parent) in adding order, a source id and its branch.
TEST(ProcessBranchAggregate, BranchOrderTable) {
  struct Case {
    std::string what;
    std::vector<std::pair<Json, Json>> members;
    int source;
    std::vector<int> branch;
  };
  // The tree is the chain 10, 20, 30, 40, 50 with 60 as a second child of 30. From 30, the
  // descendants come as 40, 50, 60; going level by level would put 60 before 50.
  const std::vector<std::pair<Json, Json>> tree{{10, 1}, {20, 10}, {30, 20}, {40, 30}, {50, 40}, {60, 30}};
  // The odd shapes check that a walk ends and that no member is listed twice. In the loop case,
  // source 1 has parent 2, whose parent is 1 again, so the walk up stops there; going down, 2 is
  // already listed and just 3 is added.
  const std::vector<Case> cases{
      {"source, ancestors, descendants", tree, 30, {30, 20, 10, 40, 50, 60}},
      {"the root", tree, 10, {10, 20, 30, 40, 50, 60}},
      {"no such member: its descendants only", tree, 1, {10, 20, 30, 40, 50, 60}},
      {"a leaf", tree, 60, {60, 30, 20, 10}},
      {"its own parent", {{5, 5}, {6, 5}}, 5, {5, 6}},
      {"unknown parent", {{7, "unknown"}, {8, 7}}, 7, {7, 8}},
      {"a two-member loop", {{1, 2}, {2, 1}, {3, 1}}, 1, {1, 2, 3}},
      {"ancestor and descendant", {{1, 3}, {2, 1}, {3, 2}}, 2, {2, 1, 3}},
      {"child added before its parent", {{20, 10}, {21, 10}, {10, 1}, {11, 10}}, 10, {10, 20, 21, 11}},
  };
  for (const auto& c : cases) {
    ProcessBranchAggregate aggregate;
    for (const auto& [pid, parent] : c.members) aggregate.add_process_schema(member(pid, parent));
    std::vector<int> got;
    for (const auto& p : aggregate.get_branch_by_source_process_id(c.source)) got.push_back(p->process_id.get<int>());
    EXPECT_EQ(got, c.branch) << c.what;
  }
}

TEST(ProcessBranchAggregate, MembersLookupsAndTextForm) {
  ProcessBranchAggregate aggregate;
  // An aggregate used as a condition is false while it has no members; lookups on it give null or
  // an empty list instead of failing.
  EXPECT_FALSE(aggregate);
  EXPECT_EQ(aggregate.py_repr(), "<ProcessBranchAggregate Length=0>");
  EXPECT_EQ(aggregate.get_by_process_id(1), nullptr);
  EXPECT_TRUE(aggregate.get_branch_by_source_process_id(1).empty());

  auto first = member(10, 1);
  aggregate.add_process_schema(first);
  aggregate.add_process_schema(member(10, 99));  // the first record stays
  aggregate.add_process_schema(nullptr);
  aggregate.add_process_schema(member(11, 11));
  // Four additions leave two members, since the second record with id 10 and the null pointer are
  // both ignored without an error.
  EXPECT_EQ(aggregate.size(), 2u);
  EXPECT_EQ(aggregate.get_by_process_id(10), first);
  auto pairs = aggregate.yield_child_and_parent();
  ASSERT_EQ(pairs.size(), 2u);
  // Process 10 names 1 as its parent, and 1 is not a member, so the pair carries null instead of
  // dropping the child.
  EXPECT_EQ(pairs[0].second, nullptr);
  EXPECT_EQ(pairs[1].second, pairs[1].first);  // its own parent

  // A present id is not read again, so an ended process still "adds".
  auto table = std::make_shared<test::FakeProcessTable>();
  table->add(10, 1);
  table->add(12, 10);
  const Process ten = Process::open(table, 10);
  const Process twelve = Process::open(table, 12);
  // The count is taken after both processes are opened, so that any later difference comes from
  // the aggregate's own reads.
  const int reads = table->read_calls();
  table->remove(10);
  aggregate.add_psutil_process(ten, test_logger());
  EXPECT_EQ(table->read_calls(), reads);
  // Process 12 is not a member yet and is still alive, so it is read from the table and becomes
  // the third member.
  aggregate.add_psutil_process(twelve, test_logger());
  EXPECT_EQ(aggregate.size(), 3u);
  EXPECT_EQ(aggregate.py_repr(), "<ProcessBranchAggregate Length=3>");
  // Members are shared: a merge made through the branch shows in the aggregate.
  _update_attribution_set(*aggregate.get_branch_by_source_process_id(12).front(), {"Names"});
  EXPECT_EQ(aggregate.get_by_process_id(12)->attributions, std::vector<std::string>{"Names"});
}

TEST(ProcessBranchAggregate, AttributionMergeTable) {
  using V = std::vector<std::string>;
  struct Case {
    std::optional<V> present;
    V added;
    V expected;
  };
  // Names are made unique only when both sides hold some: with nothing present, A, A, B is stored
  // with its repeat, while A, A merged with B, A becomes A, B. Merging nothing into an unset field
  // leaves an empty list, not an unset one.
  const std::vector<Case> cases{
      {std::nullopt, {"A", "A", "B"}, {"A", "A", "B"}},  // taken as given
      {V{}, {"B"}, {"B"}},
      {std::nullopt, {}, {}},
      {V{"A", "B"}, {}, {"A", "B"}},
      {V{"A", "A"}, {"B", "A"}, {"A", "B"}},
  };
  for (const auto& c : cases) {
    ConnectionSchema host{"tcp", "LISTEN", FullAddressSchema{"::", 1}, std::nullopt, c.present};
    // The merge changes the record it is given and also returns it, which lets the result be read
    // from the call itself.
    EXPECT_EQ(_update_attribution_set(host, c.added).attributions, c.expected);
  }
}

}  // namespace
}  // namespace qor
