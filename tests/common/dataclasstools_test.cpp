/*
 * Declares small records with the QOR_RECORD macros and compares their two outputs, the JSON
 * mapping and the one-line text form, with exact strings. Both follow the field list handed to the
 * macro, but the text form can be narrowed to chosen fields while the mapping keeps the rest.
 * Records that name no module are expected under "dataclasstools_test", the stem of this file's
 * name, so the expected strings depend on it. The last tests take the format builder and the
 * format filler on their own.
 */
#include "common/qor_dataclasstools.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/qor_json.hpp"

namespace qor {
namespace {

// Fields listed b before a: the listing, not the alphabet, gives the order.
struct OrderSchema {
  int b = 1;
  std::string a = "x";
  QOR_RECORD(OrderSchema, b, a)
};

// Names its module in the macro, so its text starts with that name even when it is nested in a
// record of another module.
struct CueDataSchema : PyObject {
  bool enabled = true;
  int client_process_id = 412;
  QOR_RECORD_IN_MODULE("qor_AgentObserverInterfaceInstrument", CueDataSchema, enabled, client_process_id)
};

// Covers nesting, a list and an empty optional, which is null in the mapping and None in the text.
struct OuterSchema {
  std::string fqdn = "alpha";
  CueDataSchema inner;
  std::vector<std::string> names{"a", "b"};
  std::optional<int> missing;
  QOR_RECORD(OuterSchema, fqdn, inner, names, missing)
};

// With no fields the mapping is {} and the text stops right after "with ".
struct EmptySchema {
  QOR_RECORD(EmptySchema)
};

// Lists no _kind, yet both outputs begin with one that holds the type's name.
struct KindSchema : DataclassAsDiscriminatedDict {
  int value = 7;
  QOR_RECORD(KindSchema, value)
};

// Its own _kind is listed last but still comes out first, and "mine" stands in place of the type's
// name.
struct OwnKindSchema : DataclassAsDiscriminatedDict {
  int value = 7;
  std::string _kind = "mine";
  QOR_RECORD(OwnKindSchema, value, _kind)
};

// Entries set in `later` at run time appear as members of the record itself; no member called
// "later" is written.
struct LaterSchema {
  int first = 1;
  RecordAttributes later;
  QOR_RECORD(LaterSchema, first, later)
};

// A record holding a secret shows only its other fields in its text form.
struct EnrolmentSchema : PyObject {
  std::string fqdn = "server.example";
  std::string token = "s3cr3t-t0k3n";
  std::optional<std::vector<std::string>> asset_groups;
  QOR_RECORD_IN_MODULE("qor_server_enrolment", EnrolmentSchema, fqdn, token, asset_groups)
  QOR_RECORD_TEXT_FIELDS(fqdn, asset_groups)
};

// Narrows nothing itself, so the token can stay hidden only if the nested record's own choice of
// text fields is respected.
struct HolderSchema {
  EnrolmentSchema enrolment;
  QOR_RECORD(HolderSchema, enrolment)
};

// Values that are easy to spoil: a whole double must keep its ".0", braces in a string must not be
// read as places to fill, and a null pointer must become null or None.
struct ValuesSchema {
  double ratio = 600.0;
  std::string braces = "{enabled} {x}";
  std::map<std::string, int> counts{{"k", 1}};
  Json payload = Json::parse(R"({"z": [1, "two", null]})");
  std::shared_ptr<int> none_ptr;
  QOR_RECORD(ValuesSchema, ratio, braces, counts, payload, none_ptr)
};

TEST(IsDataclassInstance, TellsRecordsFromOtherValues) {
  EXPECT_TRUE(is_dataclass_instance(OrderSchema{}));
  EXPECT_TRUE(is_dataclass_instance(EmptySchema{}));
  EXPECT_FALSE(is_dataclass_instance(Json::object()));
  EXPECT_FALSE(is_dataclass_instance(std::string("x")));
  // The concept answers for types at compile time, so a mistake here stops the build instead of
  // failing a test.
  static_assert(DataclassInstance<CueDataSchema>);
  static_assert(!DataclassInstance<int>);
}

TEST(Record, FieldsAndModuleComeFromTheDeclaration) {
  EXPECT_EQ(OrderSchema::fields().size(), 2u);
  EXPECT_EQ(OrderSchema::fields()[0], "b");
  EXPECT_EQ(OrderSchema::fields()[1], "a");
  EXPECT_EQ(EmptySchema::fields().size(), 0u);
  EXPECT_EQ(OrderSchema::qor_record_module(), "dataclasstools_test");
}

TEST(AsDict, KeepsTheFieldOrderAsJsonMemberOrder) {
  struct Row {
    std::string name;
    Json mapping;
    std::string expected;
  };
  LaterSchema later;
  later.later.set("added", "x");
  later.later.set("also", 2);
  later.later.set("added", "y");  // assigned again: keeps its place
  const Row rows[] = {
      {"order", OrderSchema{}.as_dict(), R"({"b": 1, "a": "x"})"},
      {"empty", EmptySchema{}.as_dict(), "{}"},
      {"nested", OuterSchema{}.as_dict(),
       R"({"fqdn": "alpha", "inner": {"enabled": true, "client_process_id": 412}, )"
       R"("names": ["a", "b"], "missing": null})"},
      {"kind", KindSchema{}.as_dict(), R"({"_kind": "KindSchema", "value": 7})"},
      {"own kind", OwnKindSchema{}.as_dict(), R"({"_kind": "mine", "value": 7})"},
      {"later", later.as_dict(), R"({"first": 1, "added": "y", "also": 2})"},
      {"values", ValuesSchema{}.as_dict(),
       R"({"ratio": 600.0, "braces": "{enabled} {x}", "counts": {"k": 1}, )"
       R"("payload": {"z": [1, "two", null]}, "none_ptr": null})"},
      {"secret kept in mapping", EnrolmentSchema{}.as_dict(),
       R"({"fqdn": "server.example", "token": "s3cr3t-t0k3n", "asset_groups": null})"},
  };
  // Comparing the dumped text pins the member order as well as the values.
  for (const auto& row : rows) EXPECT_EQ(json_dumps(row.mapping), row.expected) << row.name;
}

TEST(AsDictRecursive, NonRecordsAreReturnedWhenTruthyAndRefusedWhenEmpty) {
  EXPECT_EQ(as_dict_recursive(Json::parse("[1, 2]")), Json::parse("[1, 2]"));
  // Each of these counts as false in Python's sense, so zero, false and null are refused just like
  // the empty containers.
  for (const char* empty : {"[]", "{}", "0", "null", "false", "\"\""}) {
    EXPECT_THROW(as_dict_recursive(Json::parse(empty)), TypeError) << empty;
  }
}

TEST(GetRepresentation, WritesModuleTypeAndEachFieldInOrder) {
  struct Row {
    std::string name;
    std::string text;
    std::string expected;
  };
  EnrolmentSchema enrolment;
  EnrolmentSchema grouped;
  // The apostrophe decides the quoting: 'Lab' gets single quotes, "O'Hara" double ones.
  grouped.asset_groups = std::vector<std::string>{"Lab", "O'Hara"};
  // Labels are the keys in Pascal case without a leading underscore: client_process_id becomes
  // ClientProcessId, _kind becomes Kind. A string that is itself a field is written bare, as in
  // A(x), but is quoted inside a list or map.
  const Row rows[] = {
      {"observer", get_representation(CueDataSchema{}),
       "<qor_AgentObserverInterfaceInstrument.CueDataSchema with Enabled(True) and ClientProcessId(412)>"},
      {"order", OrderSchema{}.py_repr(), "<dataclasstools_test.OrderSchema with B(1) and A(x)>"},
      {"empty", EmptySchema{}.py_str(), "<dataclasstools_test.EmptySchema with >"},
      {"nested record and list", OuterSchema{}.py_repr(),
       "<dataclasstools_test.OuterSchema with Fqdn(alpha) and "
       "Inner(<qor_AgentObserverInterfaceInstrument.CueDataSchema with Enabled(True) and "
       "ClientProcessId(412)>) and Names(['a', 'b']) and Missing(None)>"},
      {"kind", KindSchema{}.py_repr(), "<dataclasstools_test.KindSchema with Kind(KindSchema) and Value(7)>"},
      {"own kind", OwnKindSchema{}.py_repr(), "<dataclasstools_test.OwnKindSchema with Kind(mine) and Value(7)>"},
      {"values", ValuesSchema{}.py_repr(),
       "<dataclasstools_test.ValuesSchema with Ratio(600.0) and Braces({enabled} {x}) and "
       "Counts({'k': 1}) and Payload({'z': [1, 'two', None]}) and NonePtr(None)>"},
      {"secret hidden", enrolment.py_repr(),
       "<qor_server_enrolment.EnrolmentSchema with Fqdn(server.example) and AssetGroups(None)>"},
      {"secret hidden, groups", grouped.py_repr(),
       "<qor_server_enrolment.EnrolmentSchema with Fqdn(server.example) and "
       "AssetGroups(['Lab', \"O'Hara\"])>"},
      {"explicit subset", get_representation(OrderSchema{}, {"a"}), "<dataclasstools_test.OrderSchema with A(x)>"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.text, row.expected) << row.name;
}

TEST(GetRepresentation, ARecordNestedInAnotherStillHidesItsSecret) {
  const std::string text = HolderSchema{}.py_repr();
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  // Shows that the nested record was really written; without this, an empty text would pass the
  // check above.
  EXPECT_NE(text.find("Fqdn(server.example)"), std::string::npos) << text;
}

TEST(GetRepresentation, LaterAttributesShowInTheirOwnOrder) {
  // Same type and same keys, set in opposite order: a format looked up by type or by an unordered
  // set of keys would write both alike.
  LaterSchema one, two;
  one.later.set("x", 1);
  one.later.set("y", 2);
  two.later.set("y", 2);
  two.later.set("x", 1);
  EXPECT_EQ(one.py_repr(), "<dataclasstools_test.LaterSchema with First(1) and X(1) and Y(2)>");
  EXPECT_EQ(two.py_repr(), "<dataclasstools_test.LaterSchema with First(1) and Y(2) and X(1)>");
}

TEST(GetRepresentation, AnUnknownSubsetKeyIsAKeyError) {
  EXPECT_THROW(get_representation(OrderSchema{}, {"token"}), KeyError);
}

TEST(GetRepresentation, RecordsAreLogArguments) {
  const CueDataSchema data;
  EXPECT_EQ(py_sprintf("Sent %s.", data),
            "Sent <qor_AgentObserverInterfaceInstrument.CueDataSchema with Enabled(True) and ClientProcessId(412)>.");
  // OrderSchema does not derive from PyObject as CueDataSchema does, so it is passed through
  // record_arg.
  EXPECT_EQ(py_sprintf("%s", record_arg(OrderSchema{})), "<dataclasstools_test.OrderSchema with B(1) and A(x)>");
}

TEST(GetRepresentationFormat, IsBuiltFromPascalCaseLabels) {
  EXPECT_EQ(get_representation_format("m", "T", {"client_process_id", "_kind"}),
            "<m.T with ClientProcessId({client_process_id}) and Kind({_kind})>");
  EXPECT_EQ(get_representation_format("m", "T", {}), "<m.T with >");
}

TEST(GetRepresentationFormat, StaysCorrectPastItsCapacityUnderConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) {
        // 7 and 300 share no factor, so each thread meets all 300 keys once, starting t places
        // further on. For t = 0, i = 43 gives 301 % 300, the key k1, whose expected text is <m.T
        // with K1({k1})>.
        const std::string key = "k" + std::to_string((i * 7 + t) % 300);
        if (get_representation_format("m", "T", {key}) != "<m.T with K" + key.substr(1) + "({" + key + "})>")
          ADD_FAILURE() << key;
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(FillRepresentationFormat, InsertedBracesAreNotReadAgain) {
  // The value put in for {a} is itself "{b}". Filling one key after another over the whole text
  // would turn it into 2 as well; a single pass leaves it alone.
  EXPECT_EQ(fill_representation_format("<A({a}) B({b})>", {{"a", "{b}"}, {"b", "2"}}), "<A({b}) B(2)>");
  EXPECT_THROW(fill_representation_format("<{c}>", {{"a", "1"}}), KeyError);
}

}  // namespace
}  // namespace qor
