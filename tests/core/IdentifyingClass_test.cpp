#include "core/qor_IdentifyingClass.hpp"

#include <gtest/gtest.h>

#include "common/qor_logtools.hpp"

namespace qor {
namespace {
// Stand-ins named as the real classes: a namespace of their own keeps them
// apart from those in the test program's other files.
namespace identifying_class_test {

class ObelonClientTokenManager : public IdentifyingClass {
 public:
  QOR_CLASS_NAME(ObelonClientTokenManager)
};
class ObelonServerInterface : public IdentifyingClass {
 public:
  QOR_CLASS_NAME(ObelonServerInterface)
};
class OutboundConnectionAuditingInstrument : public IdentifyingClass {
 public:
  QOR_CLASS_NAME(OutboundConnectionAuditingInstrument)
};
// A subclass that overrides identification with a bracketed form of its own.
class RenamedServerInterface : public ObelonServerInterface {
 public:
  // The macro is repeated because without it class_name would still answer with the base's name,
  // and the bracketed identification below is built on that name.
  QOR_CLASS_NAME(RenamedServerInterface)
  std::string identification() const override { return _format_identification(Json("Endpoint")); }
};

// One row of the progression table. A null and an empty object both mean that there are no
// details, so the "with" part is left out.
struct ProgressionCase {
  const char* action;
  Json action_with;
  const char* stage;  // nullptr: the default stage
  Json stage_with;
  bool server;  // ObelonServerInterface, else the token manager
  const char* expected;
};

TEST(IdentifyingClassTest, FormatProgressionTable) {
  // The text is action, details, "for" and the identification, stage, details and a full stop,
  // with several details joined by "and". Step is printed before Status in the fourth row, so
  // members keep the order in which they were given and are not sorted.
  const ProgressionCase cases[] = {
      {"Load", nullptr, nullptr, nullptr, false, "Load for ObelonClientTokenManager Progressing."},
      {"Load", nullptr, nullptr, Json{{"Stage", "Request from Server"}}, false,
       "Load for ObelonClientTokenManager Progressing with Stage(Request from Server)."},
      {"Load", nullptr, "resulted in Success", Json{{"Stage", "Request from Server"}}, false,
       "Load for ObelonClientTokenManager resulted in Success with Stage(Request from Server)."},
      {"TryRequest", Json{{"Secure", true}}, "resulted in Success", Json{{"Step", "GetResponse"}, {"Status", 200}},
       true,
       "TryRequest with Secure(True) for ObelonServerInterface resulted in Success with Step(GetResponse) and "
       "Status(200)."},
      {"TryRequest", Json::object(), nullptr, Json::object(), true, "TryRequest for ObelonServerInterface Progressing."},
      // Placeholders and braces pass through unchanged for the later log call.
      {"Save", Json{{"Path", "{x}"}}, "resulted in an UnexpectedException(%s)", nullptr, false,
       "Save with Path({x}) for ObelonClientTokenManager resulted in an UnexpectedException(%s)."},
      {"Wait", Json{{"Seconds", 15.0}, {"Value", nullptr}}, nullptr, Json{{"Done", false}}, false,
       "Wait with Seconds(15.0) and Value(None) for ObelonClientTokenManager Progressing with Done(False)."},
  };
  const ObelonClientTokenManager token;
  const ObelonServerInterface server;
  for (const auto& c : cases) {
    // The cast gives both branches a common type; two sibling classes would not compile in one
    // conditional expression.
    const IdentifyingClass& object = c.server ? static_cast<const IdentifyingClass&>(server) : token;
    // The details come after the stage in the parameter list, so a row without a stage has to
    // spell out "Progressing" here. The default argument itself is used in the last test.
    const std::string got = c.stage ? object._format_progression(c.action, c.action_with, c.stage, c.stage_with)
                                    : object._format_progression(c.action, c.action_with, "Progressing", c.stage_with);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(IdentifyingClassTest, FormatIdentificationTable) {
  const OutboundConnectionAuditingInstrument outbound;
  Json ordered = Json::object();
  ordered["CeaseRequested"] = false;
  ordered["IntervalSeconds"] = 15.0;
  // Object members print as key=value, array elements print bare, and a string stands in the
  // brackets as it is. Null, an empty object and an empty array leave the brackets out.
  const struct {
    Json details;
    const char* expected;
  } cases[] = {
      {nullptr, "OutboundConnectionAuditingInstrument"},
      {ordered, "OutboundConnectionAuditingInstrument[CeaseRequested=False, IntervalSeconds=15.0]"},
      {Json::object(), "OutboundConnectionAuditingInstrument"},
      {Json::array(), "OutboundConnectionAuditingInstrument"},
      {"", "OutboundConnectionAuditingInstrument"},
      {Json::array({"127.0.0.1", "8080"}), "OutboundConnectionAuditingInstrument[127.0.0.1, 8080]"},
      {"/var/log/x.json", "OutboundConnectionAuditingInstrument[/var/log/x.json]"},
      {Json{{"Only", 1}}, "OutboundConnectionAuditingInstrument[Only=1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(outbound._format_identification(c.details), c.expected);
}

// _format_identification has to start from class_name and not from identification: the override
// calls _format_identification, so the reverse call would recurse without end.
TEST(IdentifyingClassTest, OverriddenIdentificationFlowsIntoProgressionButNotIntoFormatIdentification) {
  const RenamedServerInterface renamed;
  EXPECT_EQ(renamed.identification(), "RenamedServerInterface[Endpoint]");
  EXPECT_EQ(renamed._format_identification(), "RenamedServerInterface");
  EXPECT_EQ(renamed._format_progression("Load"), "Load for RenamedServerInterface[Endpoint] Progressing.");
  // The subclass answers its own name, not the base's.
  const ObelonServerInterface& as_base = renamed;
  // The call goes through a base reference, so it passes only if class_name is dispatched
  // virtually.
  EXPECT_EQ(as_base.class_name(), "RenamedServerInterface");
}

}  // namespace identifying_class_test
}  // namespace
}  // namespace qor
