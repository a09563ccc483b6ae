// Python's text forms, used by every log line, cue text and hash:
// repr/str of values, float repr, truthiness, timedelta text and the
// printf-style `%` formatter. Pure functions; thread-safe.
//
// Text is UTF-8 in std::string. Bytes that are not valid UTF-8 stand for
// Python's surrogate escapes (U+DC80..U+DCFF) and are shown as "\udcXX".
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace qor {

using Json = nlohmann::ordered_json;

// repr(float): shortest round-trip digits, "3600.0", "1e-05", "1e+16",
// "-0.0", "inf", "-inf", "nan".
std::string py_float_repr(double value);
// The same, appended to `out` (the JSON writer's hot path).
void py_float_repr_append(std::string& out, double value);
// repr(str): single quotes unless the text holds ' and no ", escapes as Python.
std::string py_str_repr(std::string_view text);
// The Python type name of a JSON value's kind: "NoneType", "bool", "int",
// "float", "str", "list", "dict", "bytes".
std::string json_type_name(const Json& value);
// repr(bytes): b'...' with \xNN escapes.
std::string py_bytes_repr(std::string_view bytes);
// ascii(): the text with every non-ASCII character escaped as \xNN, \uNNNN
// or \UNNNNNNNN (used on a repr to give Python's ascii()).
std::string py_ascii_escape(std::string_view text);
// len(str): the number of code points; an undecodable byte counts as one.
std::size_t py_str_len(std::string_view text);
// Decodes the code point at `pos` and moves `pos` past it. A byte that does
// not start a valid UTF-8 sequence gives its surrogate escape U+DC00+byte
// (bytes below 0x80 are always valid) and moves one byte on.
char32_t utf8_next(std::string_view text, std::size_t& pos);
// Appends a code point as UTF-8; a surrogate escape U+DC80..U+DCFF goes
// back to the single byte it stands for.
void utf8_append(std::string& out, char32_t code_point);

// repr() and str() of a JSON-like value: None, True, False, ints, floats,
// strings, lists "[1, 'a']" and dicts "{'k': 1}".
std::string py_repr(const Json& value);
std::string py_str(const Json& value);
// Python truthiness: None, False, 0, 0.0, "", [] and {} are false.
bool py_truthy(const Json& value);

// str(timedelta): "0:00:05", "1 day, 2:03:04.500000", "-1 day, 23:59:59".
std::string py_timedelta_str(std::chrono::microseconds value);
// repr(timedelta): "datetime.timedelta(days=1, seconds=5)".
std::string py_timedelta_repr(std::chrono::microseconds value);

// An object with Python text forms of its own (records, lazy log arguments,
// identifying objects). `py_index` is the value "%i"/"%d" take, if any.
class PyObject {
 public:
  virtual ~PyObject() = default;
  virtual std::string py_repr() const = 0;
  virtual std::string py_str() const { return py_repr(); }
  virtual std::optional<long long> py_index() const { return std::nullopt; }
  // The type name failure texts show ("%d format: ... not <name>").
  virtual std::string py_type_name() const { return "object"; }
};

// One argument of the `%` formatter. A PyArg refers to the caller's value
// without copying it (strings, JSON, objects, exceptions), so it must not
// outlive the full expression that made it; values that need converting
// (vectors, optionals) are held by the PyArg itself.
class PyArg {
 public:
  enum class Kind { None, Bool, Int, UInt, Float, Str, JsonRef, Object, Exception, Duration };

  PyArg(std::nullptr_t) : kind_(Kind::None) {}
  PyArg(std::nullopt_t) : kind_(Kind::None) {}
  PyArg(bool v) : kind_(Kind::Bool), int_(v ? 1 : 0) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_signed_v<T>, int> = 0>
  PyArg(T v) : kind_(Kind::Int), int_(static_cast<long long>(v)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_unsigned_v<T>, int> = 0>
  PyArg(T v) : kind_(Kind::UInt), uint_(static_cast<unsigned long long>(v)) {}
  PyArg(double v) : kind_(Kind::Float), float_(v) {}
  PyArg(float v) : kind_(Kind::Float), float_(v) {}
  PyArg(const char* v) : kind_(v ? Kind::Str : Kind::None), str_(v ? v : "") {}
  PyArg(std::string_view v) : kind_(Kind::Str), str_(v) {}
  PyArg(const std::string& v) : kind_(Kind::Str), str_(v) {}
  PyArg(const Json& v) : kind_(Kind::JsonRef), json_(&v) {}
  PyArg(const PyObject& v) : kind_(Kind::Object), object_(&v) {}
  PyArg(const std::exception& v) : kind_(Kind::Exception), exception_(&v) {}
  template <class Rep, class Period>
  PyArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::Duration),
        int_(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) {}
  template <class T>
  PyArg(const std::optional<T>& v) : PyArg(nullptr) {
    if (v) *this = PyArg::owning(Json(*v));
  }
  template <class T>
  PyArg(const std::vector<T>& v) : PyArg(owning(Json(v))) {}
  template <class T, std::enable_if_t<std::is_base_of_v<PyObject, T>, int> = 0>
  PyArg(const std::shared_ptr<T>& v) : PyArg(nullptr) {
    if (v) *this = PyArg(static_cast<const PyObject&>(*v));
  }

  // A PyArg that owns its JSON value.
  static PyArg owning(Json value);

  Kind kind() const { return kind_; }
  std::string str() const;                    // "%s"
  std::string repr() const;                   // "%r"
  // "%i"/"%d"/"%x": the integer value; throws TypeError for non-numbers.
  long long as_integer(char conversion) const;
  // "%f"/"%g"/"%e": the real value; throws TypeError for non-numbers.
  double as_real(char conversion) const;
  bool is_integer_like() const;               // int, uint, bool
  unsigned long long as_unsigned() const { return uint_; }

 private:
  explicit PyArg(Kind k) : kind_(k) {}
  Kind kind_;
  long long int_ = 0;
  unsigned long long uint_ = 0;
  double float_ = 0.0;
  std::string_view str_;
  const Json* json_ = nullptr;
  const PyObject* object_ = nullptr;
  const std::exception* exception_ = nullptr;
  std::shared_ptr<const Json> owned_;

  friend class PyFormatter;
};

// template % tuple(args): conversions s r a i d u x X o e E f F g G c %,
// flags "-+ 0#", width and precision (also "*"). Too few or too many
// arguments, or a bad conversion, raise TypeError/ValueError with Python's
// texts ("not enough arguments for format string", "not all arguments
// converted during string formatting", ...).
std::string py_format(std::string_view tmpl, std::span<const PyArg> args);
// template % mapping: "%(name)s" placeholders filled from a JSON object;
// a missing name raises KeyError.
std::string py_format_map(std::string_view tmpl, const Json& mapping);

template <class... A>
std::string py_sprintf(std::string_view tmpl, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return py_format(tmpl, {});
  } else {
    const PyArg list[] = {PyArg(args)...};
    return py_format(tmpl, std::span<const PyArg>(list, sizeof...(A)));
  }
}

}  // namespace qor
