/*
 * Pins how XML text becomes JSON: process_xml maps the children of the root to an object keyed by
 * local tag name, and repair_two_word_tags joins a two-word tag with an underscore so that the
 * parser can accept it. The tables compare json_dumps text, so key order and escaping count as
 * well as values. The other tests cover sequences of documents and the two kinds of refusal,
 * ParseError for malformed markup and EntitiesForbidden for entity declarations.
 */
#include "common/qor_xmltools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/qor_json.hpp"

namespace qor {
namespace {

TEST(ProcessXml, MapsChildrenByTag) {
  struct Row {
    std::string name;
    std::string xml;
    std::string expected;  // JSON text of the mapping
  };
  // A child with text alone becomes a string; attributes or children turn it into an object, with
  // children before "text" and "text" before "attrs"; a repeated tag becomes an array. In the
  // indented row, c keeps the "\n    " that stands before its first b, while the root's own text
  // is dropped.
  const Row rows[] = {
      {"root text and attributes only", R"(<r k="v">hello</r>)", "{}"},
      {"text child", "<r><a>x</a></r>", R"({"a": "x"})"},
      {"attribute and text", R"(<r><a k="v">x</a></r>)", R"({"a": {"text": "x", "attrs": {"k": "v"}}})"},
      {"attribute only", R"(<r><a k="v"/></r>)", R"({"a": {"attrs": {"k": "v"}}})"},
      {"empty child", "<r><a/></r>", R"({"a": {}})"},
      {"three repeats", "<r><b>1</b><b>2</b><b>3</b></r>", R"({"b": ["1", "2", "3"]})"},
      {"two repeats", "<r><b>1</b><b>2</b></r>", R"({"b": ["1", "2"]})"},
      {"repeat keeps the first place", "<r><b>1</b><d>x</d><b>2</b></r>", R"({"b": ["1", "2"], "d": "x"})"},
      {"nested, not indented", "<r><c><b>1</b><b>2</b><d>3</d></c></r>", R"({"c": {"b": ["1", "2"], "d": "3"}})"},
      {"nested, indented", "<r>\n  <c>\n    <b>1</b>\n    <b>2</b>\n    <d>3</d>\n  </c>\n</r>",
       R"({"c": {"b": ["1", "2"], "d": "3", "text": "\n    "}})"},
      {"text after a child is dropped", "<r><a>x<i>y</i>tail</a></r>", R"({"a": {"i": "y", "text": "x"}})"},
      {"white space only is text", "<r><a> </a></r>", R"({"a": " "})"},
      {"references and CDATA", "<r><a>1 &lt; 2 &#233; <![CDATA[<raw>]]></a></r>",
       R"({"a": "1 < 2 \u00e9 <raw>"})"},
      {"comments and PIs are not children", "<r><!-- c --><?pi x?><a>x</a></r>", R"({"a": "x"})"},
      {"two namespaces, one local name",
       R"(<r xmlns:p="urn:p" xmlns:q="urn:q"><p:e>1</p:e><q:e>2</q:e></r>)", R"({"e": ["1", "2"]})"},
      {"default namespace", R"(<r xmlns="urn:d"><e>1</e></r>)", R"({"e": "1"})"},
      {"namespaced attribute keeps its namespace",
       R"(<r xmlns:p="urn:p"><e p:k="v" k="w"/></r>)", R"({"e": {"attrs": {"{urn:p}k": "v", "k": "w"}}})"},
      {"two-word tag repaired", "<r><Event Data>x</Event Data></r>", R"({"Event_Data": "x"})"},
      {"two-word tag over a line break", "<r><Event\n  Data>x</Event  Data></r>", R"({"Event_Data": "x"})"},
      {"child named text takes the parent's text", "<r><a>own<text>inner</text></a></r>", R"({"a": "own"})"},
      {"child named text vanishes without parent text", "<r><a><text>inner</text><b>1</b></a></r>",
       R"({"a": {"b": "1"}})"},
      {"DOCTYPE without entities", "<!DOCTYPE r><r><a>x</a></r>", R"({"a": "x"})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(json_dumps(process_xml(row.xml)), row.expected) << row.name;
  }
}

TEST(ProcessXml, TagRepairTakesOnlyTwoWordTags) {
  struct Row {
    std::string xml;
    std::string expected;
  };
  // The whole tag must be two words for a repair: an attribute, a third word, a trailing space or
  // a slash leaves it as it was. The last row shows that UTF-8 bytes outside ASCII count as part
  // of a word.
  const Row rows[] = {
      {"<Event Data>", "<Event_Data>"},
      {"</Event Data>", "</Event_Data>"},
      {"<Event Data k=\"v\">", "<Event Data k=\"v\">"},
      {"<One Two Three>", "<One Two Three>"},
      {"<Event Data >", "<Event Data >"},
      {"<Event Data/>", "<Event Data/>"},
      {"<!-- <a b> -->", "<!-- <a_b> -->"},  // comments are rewritten as well
      {"<\xc3\xa9v Donn\xc3\xa9>", "<\xc3\xa9v_Donn\xc3\xa9>"},
  };
  for (const auto& row : rows) EXPECT_EQ(repair_two_word_tags(row.xml), row.expected) << row.xml;
}

TEST(ProcessXml, TakesSequencesOfTexts) {
  EXPECT_EQ(json_dumps(process_xml(std::vector<std::string>{"<r><a>1</a></r>", "<r><a>2</a></r>"})),
            R"([{"a": "1"}, {"a": "2"}])");
  EXPECT_EQ(json_dumps(process_xml(Json::parse(R"(["<r><a>1</a></r>"])"))), R"([{"a": "1"}])");
  // An empty sequence is an error and does not give an empty array.
  EXPECT_THROW(process_xml(std::vector<std::string>{}), TypeError);
  EXPECT_THROW(process_xml(Json::array()), TypeError);
  EXPECT_THROW(process_xml(Json(nullptr)), TypeError);
  // One element that is not text fails the whole call, although the document before it is
  // well-formed.
  EXPECT_THROW(process_xml(Json::parse(R"(["<r/>", 5])")), TypeError);
}

TEST(ProcessXml, RefusesMalformedMarkup) {
  // In the first row the attribute keeps the opening tag from being repaired, and an attribute
  // without a value is not XML.
  const char* rows[] = {
      "<r><Event Data k=\"v\">x</Event Data></r>",  // not repaired, so not well-formed
      "<r><a></r>",
      "",
      "<r>&undefined;</r>",
      "<r/><r/>",
  };
  for (const char* xml : rows) EXPECT_THROW(process_xml(std::string_view(xml)), ParseError) << xml;
}

TEST(ProcessXml, RefusesEntityDeclarationsAndExternalEntities) {
  const char* rows[] = {
      // Entity expansion ("billion laughs").
      "<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><r>&b;</r>",
      // An external entity that would read a local file.
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>",
      // A parameter entity pointing outside.
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"http://127.0.0.1:1/x.dtd\"> %p;]><r/>",
  };
  for (const char* xml : rows) EXPECT_THROW(process_xml(std::string_view(xml)), EntitiesForbidden) << xml;
  // EXPECT_THROW discards the exception, so the same document as the second row is parsed again to
  // read its message. The missing public id must print as None.
  try {
    process_xml(std::string_view("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>"));
  } catch (const EntitiesForbidden& e) {
    EXPECT_STREQ(e.what(), "EntitiesForbidden(name='x', system_id='file:///etc/passwd', public_id=None)");
  }
}

}  // namespace
}  // namespace qor
