// XML text to nested mappings that walk like decoded JSON: each child
// element becomes an entry named by its tag without namespace, an element
// with only text becomes that text, repeated tags become lists, "text" and
// "attrs" carry an element's own text and attributes.
//
// Parsing uses expat with hardening: a document that declares an entity
// (internal or external, general or parameter) is refused, and no external
// entity or DTD is ever loaded; expat's amplification limits stay on.
// Stateless; any thread may call; nothing blocks or logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_pytext.hpp"

namespace qor {

// Markup that is not well-formed: "not well-formed (invalid token): line 1, column 5".
QOR_DEFINE_PY_ERROR(ParseError, PyError);
// A construct the hardened parser refuses: "EntitiesForbidden(name='x', system_id=None, public_id=None)".
QOR_DEFINE_PY_ERROR(EntitiesForbidden, ValueError);

// One parsed element, as the conversion reads it.
struct XmlElement {
  std::string tag;    // "{namespace}local" or the plain name
  std::optional<std::string> text;  // character data before the first child
  std::vector<std::pair<std::string, std::string>> attrs;  // document order
  std::vector<XmlElement> children;
};

// Parses one document (after no repair) with the hardened parser.
XmlElement parse_xml_element(std::string_view xml);

// The mapping of the children of `elem` (its own tag, text and attributes
// are not part of it).
Json element_tree_to_dict(const XmlElement& elem);

// One document: tag repair ("<Event Data>" -> "<Event_Data>"), hardened
// parse, the mapping of the root's children.
Json _process_xml(std::string_view xml);

// A text gives its mapping; a non-empty array of texts gives the list of
// their mappings. Anything else (null, an empty array, a non-text item)
// raises TypeError.
Json process_xml(const Json& xml);
Json process_xml(std::string_view xml);
inline Json process_xml(const std::string& xml) { return process_xml(std::string_view(xml)); }
inline Json process_xml(const char* xml) { return process_xml(std::string_view(xml)); }
Json process_xml(const std::vector<std::string>& xml);

// The tag repair alone.
std::string repair_two_word_tags(std::string_view xml);

}  // namespace qor
