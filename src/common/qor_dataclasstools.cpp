#include "common/qor_dataclasstools.hpp"

#include "common/qor_stringtools.hpp"
#include "common/qor_util.hpp"

namespace qor {

Json as_dict_recursive(const Json& value) {
  if (!py_truthy(value)) throw TypeError("vars() argument must have __dict__ attribute");
  return value;
}

std::string get_representation_format(std::string_view module, std::string_view type,
                                       const std::vector<std::string>& keys) {
  static LruCache<std::string, std::string> cache(256);
  // Module and type names are identifiers and keys never hold a unit
  // separator, so the joined text identifies the pair (type, keys).
  std::string cache_key;
  cache_key.append(module).append(".").append(type);
  for (const auto& key : keys) cache_key.append("\x1f").append(key);
  return cache.get_or_make(cache_key, [&](const std::string&) {
    std::string joined;
    for (const auto& key : keys) {
      if (!joined.empty()) joined += " and ";
      joined += convert_snakecase_to_pascalcase(key) + "({" + key + "})";
    }
    std::string out = "<";
    out.append(module).append(".").append(type).append(" with ").append(joined).append(">");
    return out;
  });
}

std::string fill_representation_format(std::string_view format,
                                       const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  out.reserve(format.size() + 32 * values.size());
  std::size_t pos = 0;
  while (pos < format.size()) {
    const std::size_t open = format.find('{', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = format.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(format.substr(pos, open - pos));
    const std::string_view key = format.substr(open + 1, close - open - 1);
    const std::string* text = nullptr;
    for (const auto& [k, v] : values) {
      if (k == key) {
        text = &v;
        break;
      }
    }
    if (!text) throw KeyError(py_str_repr(key));
    out += *text;
    pos = close + 1;
  }
  out.append(format.substr(pos));
  return out;
}

namespace record_detail {

std::string representation_from_pairs(std::string_view module, std::string_view type,
                                       const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> keys;
  keys.reserve(pairs.size());
  for (const auto& pair : pairs) keys.push_back(pair.first);
  return fill_representation_format(get_representation_format(module, type, keys), pairs);
}

std::vector<std::pair<std::string, std::string>> select_pairs(
    std::vector<std::pair<std::string, std::string>> pairs, const std::vector<std::string_view>& keys) {
  for (const auto key : keys) {
    bool known = false;
    for (const auto& pair : pairs) known = known || pair.first == key;
    if (!known) throw KeyError(py_str_repr(key));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& pair : pairs) {
    for (const auto key : keys) {
      if (pair.first == key) {
        out.push_back(std::move(pair));
        break;
      }
    }
  }
  return out;
}

}  // namespace record_detail
}  // namespace qor
