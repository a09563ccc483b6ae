#include "cues/qor_CueSchema.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/qor_dataclasstools.hpp"
#include "common/qor_json.hpp"
#include "common/qor_logging.hpp"

namespace qor {
namespace {

const char* const kId = "0b5e6f2a-9c1d-4f3e-8a27-5d4c3b2a1908";
const char* const kStamp = "2021-06-01T12:00:00.250000+00:00";

CueSchema heartbeat(Json data = "Beat.") {
  CueSchema cue("qor.Heartbeat", 2, std::move(data), kStamp);
  cue.id = kId;
  return cue;
}

// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx", lower-case hexadecimal.
bool is_uuid4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// "2021-06-01T12:00:00+00:00" or with ".ffffff" before the offset.
bool is_cue_stamp(const std::string& text) {
  const std::string_view shape_whole = "dddd-dd-ddTdd:dd:dd+00:00";
  const std::string_view shape_fraction = "dddd-dd-ddTdd:dd:dd.dddddd+00:00";
  const std::string_view shape = text.size() == shape_whole.size() ? shape_whole : shape_fraction;
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != shape[i]) return false;
  }
  return true;
}

bool all_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

TEST(CueSchemaJson, WorkedExamplePlainAndPretty) {
  const CueSchema cue = heartbeat();
  const std::string plain =
      "[{\"id\": \"0b5e6f2a-9c1d-4f3e-8a27-5d4c3b2a1908\", \"timestamp\": \"2021-06-01T12:00:00.250000+00:00\", "
      "\"data\": \"Beat.\", \"version\": 2, \"facility\": \"qor.Heartbeat\"}]";
  EXPECT_EQ(cue.as_json(), plain);
  EXPECT_EQ(cue.as_json().size(), 157u);
  EXPECT_EQ(cue.as_binary(), plain);
  EXPECT_EQ(cue.as_json(true),
            "[\n"
            "    {\n"
            "        \"data\": \"Beat.\",\n"
            "        \"facility\": \"qor.Heartbeat\",\n"
            "        \"id\": \"0b5e6f2a-9c1d-4f3e-8a27-5d4c3b2a1908\",\n"
            "        \"timestamp\": \"2021-06-01T12:00:00.250000+00:00\",\n"
            "        \"version\": 2\n"
            "    }\n"
            "]");
}

TEST(CueSchemaJson, PrettySortsEveryDepthAndKeepsEmptyContainers) {
  const CueSchema cue = heartbeat(Json::parse(R"({"b": 1, "a": [{"d": 2, "c": null}], "e": {}, "f": []})"));
  EXPECT_EQ(cue.as_json(true),
            "[\n"
            "    {\n"
            "        \"data\": {\n"
            "            \"a\": [\n"
            "                {\n"
            "                    \"c\": null,\n"
            "                    \"d\": 2\n"
            "                }\n"
            "            ],\n"
            "            \"b\": 1,\n"
            "            \"e\": {},\n"
            "            \"f\": []\n"
            "        },\n"
            "        \"facility\": \"qor.Heartbeat\",\n"
            "        \"id\": \"0b5e6f2a-9c1d-4f3e-8a27-5d4c3b2a1908\",\n"
            "        \"timestamp\": \"2021-06-01T12:00:00.250000+00:00\",\n"
            "        \"version\": 2\n"
            "    }\n"
            "]");
  // The plain form keeps the payload's own order.
  EXPECT_NE(cue.as_json().find(R"("data": {"b": 1, "a": [{"d": 2, "c": null}], "e": {}, "f": []})"),
            std::string::npos);
}

TEST(CueSchemaJson, EscapesKeepTheBytesAscii) {
  struct Case { std::string data; std::string written; };
  const Case cases[] = {
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t\x01\x7f", R"("\b\f\n\r\t\u0001\u007f")"},
  };
  for (const auto& c : cases) {
    const CueSchema cue = heartbeat(c.data);
    const std::string bytes = cue.as_binary();
    EXPECT_NE(bytes.find("\"data\": " + c.written + ","), std::string::npos) << bytes;
    EXPECT_TRUE(all_ascii(bytes)) << bytes;
    EXPECT_TRUE(all_ascii(cue.as_json(true)));
    // The plain text is the encoder's text for the one-element list.
    EXPECT_EQ(bytes, get_json_encoder_for_cue_schema()(Json::array({cue.as_dict()})));
  }
}

// A plain record as producers hand it over: fields in declaration order
// (not sorted) and a text form of its own.
struct BranchRecord {
  int pid = 0;
  std::string name;
  QOR_RECORD(BranchRecord, pid, name)
};

TEST(CueSchemaJson, RecordPayloadKeepsFieldOrderAndItsTextLength) {
  BranchRecord record;
  record.pid = 42;
  record.name = "zsh\xc3\xa9";
  CueSchema cue("qor.Branch", 1, record, kStamp);
  cue.id = kId;
  EXPECT_NE(cue.as_json().find(R"("data": {"pid": 42, "name": "zsh\u00e9"})"), std::string::npos);
  EXPECT_NE(cue.as_json(true).find("\"data\": {\n            \"name\": \"zsh\\u00e9\",\n            \"pid\": 42\n        }"),
            std::string::npos);
  // DataLen is the record's text length (in characters), not its field count.
  const std::string text = record.py_str();
  EXPECT_EQ(cue.data_len(), text.size() - 1) << text;
  // A cue inside a payload is written as its object.
  const CueSchema outer("qor.Outer", 1, heartbeat(), kStamp);
  EXPECT_EQ(outer.data, heartbeat().as_dict());
}

// Record data keeps the records' own text form for the cue's text form: one
// record, or a list of records shown as Python shows a list.
TEST(CueSchema, RecordDataShowsTheRecordsTextForm) {
  BranchRecord first;
  first.pid = 42;
  first.name = "zsh\xc3\xa9";
  BranchRecord second;
  second.pid = 43;
  second.name = "sh";
  const CueSchema one("qor.Branch", 1, first, kStamp);
  EXPECT_NE(one.py_str().find(" and Data(" + first.py_str() + ") and Version(1)>"), std::string::npos) << one.py_str();

  const std::vector<BranchRecord> records{first, second};
  CueSchema list("qor.Branch", 1, records, kStamp);
  list.id = kId;
  EXPECT_NE(list.py_str().find(" and Data([" + first.py_repr() + ", " + second.py_repr() + "]) and Version(1)>"),
            std::string::npos)
      << list.py_str();
  EXPECT_EQ(list.data_len(), 2u);  // the number of records
  // The JSON form is the array of the records' objects, as from plain JSON data.
  CueSchema plain("qor.Branch", 1, Json::array({first.as_dict(), second.as_dict()}), kStamp);
  plain.id = kId;
  EXPECT_EQ(list.as_binary(), plain.as_binary());
  EXPECT_EQ(CueSchema("qor.Branch", 1, std::vector<BranchRecord>{}, kStamp).py_str().find("Data([])") != std::string::npos,
            true);
}

TEST(CueSchema, SummaryDataLen) {
  struct Case { Json data; std::size_t len; };
  const Case cases[] = {
      {"Beat.", 5},
      {"caf\xc3\xa9", 4},  // characters, not bytes
      {Json::parse(R"({"a": 1, "b": [1, 2, 3]})"), 2},
      {Json::parse("[1, 2, 3]"), 3},
      {Json::array(), 0},
      {42, 2},
      {-7, 2},
      {nullptr, 4},  // "None"
      {true, 4},     // "True"
      {2.5, 3},
  };
  for (const auto& c : cases) {
    const CueSchema cue = heartbeat(c.data);
    EXPECT_EQ(cue.data_len(), c.len) << c.data.dump();
  }
  EXPECT_EQ(heartbeat().summary(),
            "Id(0b5e6f2a-9c1d-4f3e-8a27-5d4c3b2a1908) and Facility(qor.Heartbeat) and "
            "TimeStamp(2021-06-01T12:00:00.250000+00:00) and DataLen(5) and Version(2)");
}

class SettingsChangeLikeCue : public CueSchema {
 public:
  using CueSchema::CueSchema;
  std::string_view class_name() const override { return "SettingsChangeCueSchema"; }
  std::string_view module_name() const override { return "qor_ServerInterface"; }
};

TEST(CueSchema, TextFormNamesModuleAndClass) {
  EXPECT_EQ(heartbeat().py_str(),
            "<qor_CueSchema.CueSchema with Id(0b5e6f2a-9c1d-4f3e-8a27-5d4c3b2a1908) and Facility(qor.Heartbeat) and "
            "TimeStamp(2021-06-01T12:00:00.250000+00:00) and Data(Beat.) and Version(2)>");
  // A derived kind keeps its type through a CuePtr.
  const CuePtr cue = std::make_shared<SettingsChangeLikeCue>("qor.Settings", 1, Json::object(), kStamp);
  EXPECT_EQ(cue->py_repr().rfind("<qor_ServerInterface.SettingsChangeCueSchema with Id(", 0), 0u);
  EXPECT_NE(cue->py_str().find("and Data({}) and Version(1)>"), std::string::npos);
}

TEST(CueSchema, FreshIdentifierAndTimestamp) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const CueSchema cue("qor.Heartbeat", 2, "Beat.");
    EXPECT_TRUE(is_uuid4(cue.id)) << cue.id;
    EXPECT_TRUE(is_cue_stamp(cue.timestamp)) << cue.timestamp;
    ids.insert(cue.id);
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_TRUE(is_cue_stamp(CueSchema("f", 1, 1, "").timestamp));
  EXPECT_EQ(CueSchema("f", 1, 1, "yesterday").timestamp, "yesterday");  // never reformatted
}

TEST(CueTimestamp, MicrosecondsLeftOutWhenZero) {
  using namespace std::chrono;
  const sys_seconds noon = sys_days{year{2021} / 6 / 1} + hours(12);
  struct Case { system_clock::time_point when; const char* text; };
  const Case cases[] = {
      {noon, "2021-06-01T12:00:00+00:00"},
      {noon + microseconds(250000), "2021-06-01T12:00:00.250000+00:00"},
      {noon + microseconds(1), "2021-06-01T12:00:00.000001+00:00"},
      {noon + nanoseconds(999), "2021-06-01T12:00:00+00:00"},  // below a microsecond
      {sys_days{year{1999} / 12 / 31} + hours(23) + minutes(59) + seconds(59), "1999-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_cue_timestamp(c.when), c.text);
}

TEST(CueSchemaFromDict, ReadsWhatIsThere) {
  auto empty = CueSchema::from_dict(Json::object());
  EXPECT_TRUE(is_uuid4(empty->id));
  EXPECT_TRUE(is_cue_stamp(empty->timestamp));
  const Json members = Json::parse(empty->as_json())[0];
  EXPECT_TRUE(members["facility"].is_null());
  EXPECT_TRUE(members["version"].is_null());
  EXPECT_TRUE(members["data"].is_null());

  struct IdCase { Json id; bool kept; };
  const IdCase ids[] = {{"", false}, {0, false}, {nullptr, false}, {"abc", true}, {kId, true}};
  for (const auto& c : ids) {
    Json mapping = {{"facility", "qor.X"}, {"id", c.id}, {"extra", 1}};
    auto cue = CueSchema::from_dict(mapping);
    if (c.kept) {
      EXPECT_EQ(cue->id, c.id.get<std::string>());
    } else {
      EXPECT_TRUE(is_uuid4(cue->id)) << c.id.dump();
    }
    EXPECT_EQ(cue->facility, "qor.X");
  }
  EXPECT_THROW(CueSchema::from_dict(Json::array()), std::exception);
}

// Values that are not text come back as the values they were, not as their
// JSON text inside a string.
TEST(CueSchemaFromDict, KeepsNonTextIdTimestampAndFacilityAsTheyAre) {
  const Json mapping = {{"id", 7}, {"timestamp", 12.5}, {"facility", Json::array({"qor", 1})}, {"version", 2},
                        {"data", "x"}};
  const auto cue = CueSchema::from_dict(mapping);
  EXPECT_EQ(cue->as_dict(), Json({{"id", 7}, {"timestamp", 12.5}, {"data", "x"}, {"version", 2},
                                  {"facility", Json::array({"qor", 1})}}));
  EXPECT_EQ(cue->as_json(), R"([{"id": 7, "timestamp": 12.5, "data": "x", "version": 2, "facility": ["qor", 1]}])");
  EXPECT_EQ(cue->summary(), "Id(7) and Facility(['qor', 1]) and TimeStamp(12.5) and DataLen(1) and Version(2)");
}

TEST(CueSchemaFromDict, RoundTripGivesTheSameBytes) {
  const CueSchema cue = heartbeat(Json::parse(R"({"pids": [1, 2], "name": "caf\u00e9", "ok": true})"));
  const std::string text = cue.as_json();
  const auto back = CueSchema::from_dict(json_loads(text)[0]);
  EXPECT_EQ(back->as_json(), text);
  EXPECT_EQ(back->class_name(), "CueSchema");
}

class CapturingHandler : public LogHandler {
 public:
  std::vector<LogRecord> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 protected:
  void emit(const LogRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }

 private:
  std::mutex mutex_;
  std::vector<LogRecord> records_;
};

TEST(CueSchemaJson, UnwritablePayloadLogsOneDebugLineAndRethrows) {
  struct Case { CuePtr cue; const char* logger; };
  const Case cases[] = {
      {std::make_shared<CueSchema>("qor.Heartbeat", 2, Json::binary({1, 2, 3}), kStamp), "CueSchema"},
      {std::make_shared<SettingsChangeLikeCue>("qor.Heartbeat", 2, Json::binary({1}), kStamp), "SettingsChangeCueSchema"},
  };
  for (const auto& c : cases) {
    auto handler = std::make_shared<CapturingHandler>();
    Logger& logger = get_logger(c.logger);
    logger.set_level(DEBUG);
    logger.add_handler(handler);
    std::string error;
    try {
      (void)c.cue->as_binary();
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_THROW((void)c.cue->as_json(true), std::exception);
    logger.remove_handler(handler);
    ASSERT_FALSE(error.empty());
    const auto records = handler->records();
    ASSERT_EQ(records.size(), 2u);  // one per failed call, as_binary adding none of its own
    EXPECT_EQ(records[0].levelno, DEBUG);
    EXPECT_EQ(records[0].message, std::string("GetJsonCue for ") + c.logger +
                                      " resulted in Failure with Details(CueFacility:\"qor.Heartbeat\", "
                                      "UnexpectedException:\"" + error + "\")");
  }
}

}  // namespace
}  // namespace qor
