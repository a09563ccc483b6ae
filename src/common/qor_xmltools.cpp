#include "common/qor_xmltools.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <expat.h>

#include <memory>
#include <optional>

namespace qor {
namespace {

constexpr const char* kNotText = "expected string or bytes-like object";

struct RepairPattern {
  pcre2_code* code = nullptr;
  RepairPattern() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"((</?\w+)\s+(\w+>))"), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  }
  ~RepairPattern() { pcre2_code_free(code); }
};

// Builds the element tree from expat's callbacks.
struct TreeBuilder {
  XML_Parser parser = nullptr;
  std::vector<XmlElement*> stack;
  std::optional<XmlElement> root;
  std::optional<std::string> refused;  // the refusal text of the hardening

  static std::string expand(const XML_Char* name) {
    // expat writes a namespaced name as "uri}local"; the element model
    // wants "{uri}local".
    std::string n(name);
    return n.find('}') != std::string::npos ? "{" + n : n;
  }

  static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* self = static_cast<TreeBuilder*>(data);
    XmlElement element;
    element.tag = expand(name);
    for (int i = 0; attrs[i]; i += 2) element.attrs.emplace_back(expand(attrs[i]), attrs[i + 1]);
    if (self->stack.empty()) {
      self->root = std::move(element);
      self->stack.push_back(&*self->root);
    } else {
      XmlElement* parent = self->stack.back();
      parent->children.push_back(std::move(element));
      self->stack.push_back(&parent->children.back());
    }
  }

  static void XMLCALL on_end(void* data, const XML_Char*) { static_cast<TreeBuilder*>(data)->stack.pop_back(); }

  static void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    auto* self = static_cast<TreeBuilder*>(data);
    if (self->stack.empty()) return;
    XmlElement* current = self->stack.back();
    if (!current->children.empty()) return;  // text after a child belongs to no element
    if (!current->text) current->text.emplace();
    current->text->append(s, static_cast<std::size_t>(len));
  }

  static std::string none_or_repr(const XML_Char* s) { return s ? py_str_repr(s) : "None"; }

  static void XMLCALL on_entity_decl(void* data, const XML_Char* name, int, const XML_Char*, int,
                                     const XML_Char*, const XML_Char* system_id, const XML_Char* public_id,
                                     const XML_Char*) {
    auto* self = static_cast<TreeBuilder*>(data);
    if (!self->refused) {
      self->refused = "EntitiesForbidden(name=" + none_or_repr(name) + ", system_id=" + none_or_repr(system_id) +
                      ", public_id=" + none_or_repr(public_id) + ")";
    }
    XML_StopParser(self->parser, XML_FALSE);
  }

  static int XMLCALL on_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                        const XML_Char*) {
    return XML_STATUS_ERROR;  // never load anything from outside the document
  }
};

}  // namespace

std::string repair_two_word_tags(std::string_view xml) {
  static const RepairPattern pattern;
  if (!pattern.code) return std::string(xml);
  const auto* replacement = reinterpret_cast<PCRE2_SPTR>("${1}_${2}");
  std::string out(xml.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE out_len = out.size();
    const int rc = pcre2_substitute(pattern.code, reinterpret_cast<PCRE2_SPTR>(xml.data()), xml.size(), 0,
                                    PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                    replacement, PCRE2_ZERO_TERMINATED,
                                    reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (rc >= 0) {
      out.resize(out_len);
      return out;
    }
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.assign(out_len + 1, '\0');
      continue;
    }
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
      throw ParseError("not well-formed (invalid token): text is not UTF-8");
    }
    break;
  }
  return std::string(xml);
}

XmlElement parse_xml_element(std::string_view xml) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS("UTF-8", '}'), &XML_ParserFree);
  if (!parser) throw RuntimeError("cannot create the XML parser");
  TreeBuilder builder;
  builder.parser = parser.get();
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), &TreeBuilder::on_start, &TreeBuilder::on_end);
  XML_SetCharacterDataHandler(parser.get(), &TreeBuilder::on_text);
  XML_SetEntityDeclHandler(parser.get(), &TreeBuilder::on_entity_decl);
  XML_SetExternalEntityRefHandler(parser.get(), &TreeBuilder::on_external_entity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  const auto status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  if (builder.refused) throw EntitiesForbidden(*builder.refused);
  if (status != XML_STATUS_OK) {
    throw ParseError(std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + ": line " +
                     std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", column " +
                     std::to_string(XML_GetCurrentColumnNumber(parser.get())));
  }
  if (!builder.root) throw ParseError("no element found: line 1, column 0");
  return std::move(*builder.root);
}

Json element_tree_to_dict(const XmlElement& elem) {
  Json out = Json::object();
  for (const XmlElement& child : elem.children) {
    Json value = element_tree_to_dict(child);
    value["text"] = child.text ? Json(*child.text) : Json(nullptr);
    Json attrs = Json::object();
    for (const auto& [name, v] : child.attrs) attrs[name] = v;
    value["attrs"] = std::move(attrs);
    std::string key = child.tag;
    if (!key.empty() && key.front() == '{' && key.find('}') != std::string::npos) {
      key = key.substr(key.rfind('}') + 1);
    }
    if (value["attrs"].empty()) value.erase("attrs");
    if (value["text"].is_null() || value["text"] == "") value.erase("text");
    Json item = value.size() == 1 && value.contains("text") ? value["text"] : std::move(value);
    const auto it = out.find(key);
    if (it == out.end()) {
      out[key] = std::move(item);
    } else if (it->is_array()) {
      it->push_back(std::move(item));
    } else {
      Json pair = Json::array({std::move(*it), std::move(item)});
      *it = std::move(pair);
    }
  }
  return out;
}

Json _process_xml(std::string_view xml) { return element_tree_to_dict(parse_xml_element(repair_two_word_tags(xml))); }

Json process_xml(std::string_view xml) { return _process_xml(xml); }

Json process_xml(const std::vector<std::string>& xml) {
  if (xml.empty()) throw TypeError(kNotText);
  Json out = Json::array();
  for (const auto& item : xml) out.push_back(_process_xml(item));
  return out;
}

Json process_xml(const Json& xml) {
  if (xml.is_string()) return _process_xml(xml.get_ref<const std::string&>());
  if (!xml.is_array() || xml.empty()) throw TypeError(kNotText);
  Json out = Json::array();
  for (const auto& item : xml) {
    if (!item.is_string()) throw TypeError(kNotText);
    out.push_back(_process_xml(item.get_ref<const std::string&>()));
  }
  return out;
}

}  // namespace qor
