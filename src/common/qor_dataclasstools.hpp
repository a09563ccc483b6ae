// Records ("Schema" classes): their mapping form and their common text form.
//
// A record lists its fields once, in the order its constructor assigns
// them; that order is the JSON member order of its mapping form and the
// order of its text form:
//
//   struct CueDataSchema : qor::PyObject {          // PyObject base: optional,
//     bool enabled = false;                          // lets it be a log argument
//     int client_process_id = 0;
//     QOR_RECORD(CueDataSchema, enabled, client_process_id)
//   };
//
// QOR_RECORD gives the static `fields()` (the field names), `as_dict()` (a
// qor::Json object), and `py_repr()`/`py_str()` (the text form
// "<qor_Module.CueDataSchema with Enabled(True) and ClientProcessId(412)>").
// The module name is the stem of the file that holds the macro (records
// live in the header of their module, "qor_AgentObserverInterfaceInstrument.hpp");
// QOR_RECORD_IN_MODULE names it explicitly. A derived record type repeats
// the macro with its own name and all its fields, base fields first.
//
// QOR_RECORD_TEXT_FIELDS(a, b) after QOR_RECORD limits the text form to
// those fields (a record that holds a secret shows everything else).
// A field of type `RecordAttributes` holds attributes assigned after
// construction; its entries appear in its place, in assignment order.
// Deriving from `DataclassAsDiscriminatedDict` puts "_kind" (the type name)
// first in the mapping form.
//
// Field values become JSON by `record_value_json`: records, qor::Json,
// strings, numbers, booleans, optionals (absent -> null), smart pointers,
// sequences and string-keyed maps of those, and anything nlohmann can
// convert. Pure functions; the format cache (256 entries) is shared by all
// threads under a mutex. Nothing blocks.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_pytext.hpp"

namespace qor {

// Attributes assigned on a record after construction, kept in the order of
// their first assignment (assigning again keeps the place).
struct RecordAttributes {
  Json items = Json::object();
  void set(const std::string& name, Json value) { items[name] = std::move(value); }
  bool operator==(const RecordAttributes&) const = default;
};

// Mix-in: the mapping form begins with ("_kind", type name). A field of the
// record itself named `_kind` keeps that first place with its own value.
struct DataclassAsDiscriminatedDict {};

namespace record_detail {

constexpr std::size_t count_fields(std::string_view names) {
  if (names.find_first_not_of(" \t\n") == std::string_view::npos) return 0;
  std::size_t n = 1;
  for (char c : names) n += c == ',' ? 1 : 0;
  return n;
}

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

template <std::size_t N>
constexpr std::array<std::string_view, N> split_fields(std::string_view names) {
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t comma = names.find(',');
    out[i] = trim(names.substr(0, comma));
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
  }
  return out;
}

// "src/cues/qor_CueSchema.hpp" -> "qor_CueSchema".
constexpr std::string_view module_of_file(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const std::size_t dot = path.find('.');
  return path.substr(0, dot);
}

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_smart_ptr : std::false_type {};
template <class T> struct is_smart_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T> struct is_smart_ptr<std::unique_ptr<T>> : std::true_type {};

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept MapLike = requires { typename T::mapped_type; typename T::key_type; } &&
                  StringLike<typename T::key_type>;
template <class T>
concept RangeLike = requires(const T& t) { std::begin(t); std::end(t); } && !StringLike<T>;

}  // namespace record_detail

#define QOR_RECORD_IN_MODULE(Module, Type, ...)                                                   \
  static constexpr std::string_view qor_record_module() { return Module; }                        \
  static constexpr std::string_view qor_record_type() { return #Type; }                           \
  static constexpr auto fields() {                                                                \
    return ::qor::record_detail::split_fields<::qor::record_detail::count_fields(#__VA_ARGS__)>( \
        #__VA_ARGS__);                                                                            \
  }                                                                                               \
  auto qor_record_values() const { return std::tie(__VA_ARGS__); }                                \
  ::qor::Json as_dict() const { return ::qor::as_dict_recursive(*this); }                         \
  std::string py_repr() const { return ::qor::get_representation(*this); }                        \
  std::string py_str() const { return ::qor::get_representation(*this); }

#define QOR_RECORD(Type, ...) \
  QOR_RECORD_IN_MODULE(::qor::record_detail::module_of_file(__FILE__), Type, __VA_ARGS__)

// Limits the text form to the named fields (in record order).
#define QOR_RECORD_TEXT_FIELDS(...)                                                               \
  static constexpr auto text_fields() {                                                           \
    return ::qor::record_detail::split_fields<::qor::record_detail::count_fields(#__VA_ARGS__)>( \
        #__VA_ARGS__);                                                                            \
  }

// A record: a value of a type that carries the record mark (QOR_RECORD).
template <class T>
concept DataclassInstance = requires(const T& t) {
  T::qor_record_type();
  T::qor_record_module();
  T::fields();
  t.qor_record_values();
};

template <class T>
constexpr bool is_dataclass_instance(const T&) {
  return DataclassInstance<std::remove_cvref_t<T>>;
}

template <DataclassInstance T>
Json as_dict_recursive(const T& obj);
template <DataclassInstance T>
std::string get_representation(const T& obj);

// The JSON form of one field value.
template <class T>
Json record_value_json(const T& value);
// The text a field value shows in the text form (text unquoted) and its
// quoted form inside lists.
template <class T>
std::string record_value_text(const T& value);
template <class T>
std::string record_value_repr(const T& value);

// as_dict_recursive of a value that is not a record: the value itself when
// it is truthy; an empty or false value has no attribute mapping and raises
// TypeError.
Json as_dict_recursive(const Json& value);

// The format text of one record type for one tuple of keys,
// "<Module.Type with Enabled({enabled}) and ClientProcessId({client_process_id})>",
// kept in a cache of 256 entries.
std::string get_representation_format(std::string_view module, std::string_view type,
                                       const std::vector<std::string>& keys);
// Fills "{key}" placeholders in one pass (inserted texts are not read again).
// A placeholder without a value raises KeyError.
std::string fill_representation_format(std::string_view format,
                                       const std::vector<std::pair<std::string, std::string>>& values);

namespace record_detail {

// Calls visit(name, value) for each pair of the mapping form, in order:
// "_kind" first for discriminated records, RecordAttributes spliced in.
template <class T, class Visit>
void for_each_pair(const T& obj, Visit&& visit) {
  if constexpr (std::is_base_of_v<DataclassAsDiscriminatedDict, T>) {
    visit(std::string_view("_kind"), std::string(T::qor_record_type()));
  }
  constexpr auto names = T::fields();
  const auto values = obj.qor_record_values();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          const auto& v = std::get<I>(values);
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, RecordAttributes>) {
            for (const auto& [key, item] : v.items.items()) visit(std::string_view(key), item);
          } else {
            visit(names[I], v);
          }
        }(),
        ...);
  }(std::make_index_sequence<names.size()>{});
}

inline void put_text(std::vector<std::pair<std::string, std::string>>& out, std::string_view key,
                     std::string text) {
  for (auto& pair : out) {
    if (pair.first == key) {  // a repeated key keeps its first place, takes the last value
      pair.second = std::move(text);
      return;
    }
  }
  out.emplace_back(std::string(key), std::move(text));
}

template <class T>
std::vector<std::pair<std::string, std::string>> representation_pairs(const T& obj) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for_each_pair(obj, [&](std::string_view key, const auto& value) {
    put_text(pairs, key, record_value_text(value));
  });
  return pairs;
}

std::string representation_from_pairs(std::string_view module, std::string_view type,
                                       const std::vector<std::pair<std::string, std::string>>& pairs);
// Keeps the pairs named in `keys` (record order); a name that is not a key
// of the record raises KeyError.
std::vector<std::pair<std::string, std::string>> select_pairs(
    std::vector<std::pair<std::string, std::string>> pairs, const std::vector<std::string_view>& keys);

template <class R>
std::string list_text(const R& range) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : range) {
    if (!first) out += ", ";
    first = false;
    out += record_value_repr(item);
  }
  return out + "]";
}

template <class M>
std::string map_text(const M& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, item] : map) {
    if (!first) out += ", ";
    first = false;
    out += py_str_repr(std::string_view(key)) + ": " + record_value_repr(item);
  }
  return out + "}";
}

}  // namespace record_detail

template <DataclassInstance T>
Json as_dict_recursive(const T& obj) {
  Json out = Json::object();
  record_detail::for_each_pair(obj, [&](std::string_view key, const auto& value) {
    out[std::string(key)] = record_value_json(value);
  });
  return out;
}

template <DataclassInstance T>
std::string get_representation(const T& obj) {
  auto pairs = record_detail::representation_pairs(obj);
  if constexpr (requires { T::text_fields(); }) {
    constexpr auto names = T::text_fields();
    pairs = record_detail::select_pairs(std::move(pairs),
                                        std::vector<std::string_view>(names.begin(), names.end()));
  }
  return record_detail::representation_from_pairs(T::qor_record_module(), T::qor_record_type(), pairs);
}

// The text form over the named fields only, in record order.
template <DataclassInstance T>
std::string get_representation(const T& obj, std::initializer_list<std::string_view> keys) {
  auto pairs = record_detail::select_pairs(record_detail::representation_pairs(obj),
                                           std::vector<std::string_view>(keys));
  return record_detail::representation_from_pairs(T::qor_record_module(), T::qor_record_type(), pairs);
}

template <class T>
Json record_value_json(const T& value) {
  using namespace record_detail;
  if constexpr (DataclassInstance<T>) {
    return as_dict_recursive(value);
  } else if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, RecordAttributes>) {
    return value.items;
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return Json(nullptr);
  } else if constexpr (is_optional<T>::value || is_smart_ptr<T>::value) {
    return value ? record_value_json(*value) : Json(nullptr);
  } else if constexpr (StringLike<T>) {
    return Json(std::string(std::string_view(value)));
  } else if constexpr (std::is_arithmetic_v<T>) {
    return Json(value);
  } else if constexpr (MapLike<T>) {
    Json out = Json::object();
    for (const auto& [key, item] : value) out[std::string(std::string_view(key))] = record_value_json(item);
    return out;
  } else if constexpr (RangeLike<T>) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(record_value_json(item));
    return out;
  } else if constexpr (std::is_base_of_v<PyObject, T>) {
    return Json(static_cast<const PyObject&>(value).py_str());
  } else {
    return Json(value);  // types with their own nlohmann to_json
  }
}

template <class T>
std::string record_value_text(const T& value) {
  using namespace record_detail;
  if constexpr (DataclassInstance<T>) {
    return std::string(value.py_repr());  // the record's own text form (it may hide fields)
  } else if constexpr (std::is_same_v<T, Json>) {
    return py_str(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "True" : "False";
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return "None";
  } else if constexpr (is_optional<T>::value || is_smart_ptr<T>::value) {
    return value ? record_value_text(*value) : std::string("None");
  } else if constexpr (StringLike<T>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return py_float_repr(static_cast<double>(value));
  } else if constexpr (std::is_base_of_v<PyObject, T>) {
    return static_cast<const PyObject&>(value).py_str();
  } else if constexpr (MapLike<T>) {
    return map_text(value);
  } else if constexpr (RangeLike<T>) {
    return list_text(value);
  } else {
    return py_str(record_value_json(value));
  }
}

template <class T>
std::string record_value_repr(const T& value) {
  using namespace record_detail;
  if constexpr (DataclassInstance<T>) {
    return std::string(value.py_repr());
  } else if constexpr (std::is_same_v<T, Json>) {
    return py_repr(value);
  } else if constexpr (is_optional<T>::value || is_smart_ptr<T>::value) {
    return value ? record_value_repr(*value) : std::string("None");
  } else if constexpr (StringLike<T>) {
    return py_str_repr(std::string_view(value));
  } else if constexpr (std::is_base_of_v<PyObject, T>) {
    return static_cast<const PyObject&>(value).py_repr();
  } else {
    return record_value_text(value);
  }
}

// A record as a log argument, for records that do not derive from PyObject:
// logger.debug("Sent %s.", record_arg(record)).
template <DataclassInstance T>
class RecordArg : public PyObject {
 public:
  explicit RecordArg(const T& record) : record_(record) {}
  std::string py_repr() const override { return record_.py_repr(); }
  std::string py_str() const override { return record_.py_str(); }

 private:
  const T& record_;
};
template <DataclassInstance T>
RecordArg<T> record_arg(const T& record) {
  return RecordArg<T>(record);
}

}  // namespace qor
