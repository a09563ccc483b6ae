#include "common/qor_pytext.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "common/qor_errors.hpp"

namespace qor {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexLower[(value >> shift) & 0xf];
}

// Python's str.isprintable() for one code point.
bool is_printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7f;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UNASSIGNED:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Appends the \x, \u or \U escape Python uses for a code point.
void append_code_escape(std::string& out, char32_t cp) {
  if (cp <= 0xff) {
    out += "\\x";
    append_hex(out, cp, 2);
  } else if (cp <= 0xffff) {
    out += "\\u";
    append_hex(out, cp, 4);
  } else {
    out += "\\U";
    append_hex(out, cp, 8);
  }
}

void append_int(std::string& out, long long value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_uint(std::string& out, unsigned long long value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// Python picks single quotes unless the text holds ' and no ".
char choose_quote(std::string_view text) {
  bool single = text.find('\'') != std::string_view::npos;
  bool dbl = text.find('"') != std::string_view::npos;
  return (single && !dbl) ? '"' : '\'';
}

// One ASCII character (below 0x80) as repr() writes it inside `quote`s, in
// str and bytes reprs alike.
void append_ascii_repr(std::string& out, unsigned char c, char quote) {
  if (c == static_cast<unsigned char>(quote) || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c < 0x20 || c == 0x7f) {
    out += "\\x";
    append_hex(out, c, 2);
  } else {
    out += static_cast<char>(c);
  }
}

void append_repr_body(std::string& out, std::string_view text, char quote) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      append_ascii_repr(out, c, quote);
      continue;
    }
    std::size_t start = pos;
    char32_t cp = utf8_next(text, pos);
    if (is_printable(cp))
      out.append(text.data() + start, pos - start);
    else
      append_code_escape(out, cp);
  }
}

void append_repr(std::string& out, const Json& v);

void append_repr(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "None"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; break;
    case Json::value_t::number_integer: append_int(out, v.get<long long>()); break;
    case Json::value_t::number_unsigned: append_uint(out, v.get<unsigned long long>()); break;
    case Json::value_t::number_float: py_float_repr_append(out, v.get<double>()); break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      char q = choose_quote(s);
      out += q;
      append_repr_body(out, s, q);
      out += q;
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        char q = choose_quote(k);
        out += q;
        append_repr_body(out, k, q);
        out += q;
        out += ": ";
        append_repr(out, e);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      out += py_bytes_repr(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
    default: out += "None"; break;
  }
}

struct Timedelta {
  long long days;
  long long seconds;       // 0..86399
  long long microseconds;  // 0..999999
};

Timedelta split_timedelta(std::chrono::microseconds value) {
  constexpr long long kPerDay = 86400LL * 1000000LL;
  long long total = value.count();
  long long days = total / kPerDay;
  long long rest = total % kPerDay;
  if (rest < 0) {
    rest += kPerDay;
    --days;
  }
  return {days, rest / 1000000, rest % 1000000};
}

// Text of the first `n` code points of `text`.
std::string_view first_code_points(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) utf8_next(text, pos);
  return text.substr(0, pos);
}

}  // namespace

std::string json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::binary: return "bytes";
    default: return "object";
  }
}

// ---------------------------------------------------------------- UTF-8

char32_t utf8_next(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  const std::size_t left = s.size() - pos;
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < left && byte(pos + i) >= lo && byte(pos + i) <= hi;
  };
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    if (cont(1)) {
      char32_t cp = ((b0 & 0x1fu) << 6) | (byte(pos + 1) & 0x3fu);
      pos += 2;
      return cp;
    }
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80;
    unsigned char hi = b0 == 0xed ? 0x9f : 0xbf;
    if (cont(1, lo, hi) && cont(2)) {
      char32_t cp = ((b0 & 0x0fu) << 12) | ((byte(pos + 1) & 0x3fu) << 6) | (byte(pos + 2) & 0x3fu);
      pos += 3;
      return cp;
    }
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xf4 ? 0x8f : 0xbf;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      char32_t cp = ((b0 & 0x07u) << 18) | ((byte(pos + 1) & 0x3fu) << 12) |
                    ((byte(pos + 2) & 0x3fu) << 6) | (byte(pos + 3) & 0x3fu);
      pos += 4;
      return cp;
    }
  }
  ++pos;
  return 0xdc00 + b0;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp >= 0xdc80 && cp <= 0xdcff) {
    out += static_cast<char>(cp - 0xdc00);
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::size_t py_str_len(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    if (static_cast<unsigned char>(text[pos]) < 0x80)
      ++pos;
    else
      utf8_next(text, pos);
  }
  return n;
}

// ---------------------------------------------------------------- reprs

void py_float_repr_append(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in the form d.ddde[+-]XX.
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  char digits[24];
  int ndigits = 0;
  for (char c : s.substr(0, e))
    if (c != '.') digits[ndigits++] = c;
  std::string_view exp_text = s.substr(e + 1);
  bool exp_negative = exp_text.front() == '-';
  int exponent = 0;
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exponent);
  if (exp_negative) exponent = -exponent;

  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(ndigits - 1));
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    append_int(out, magnitude);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, static_cast<std::size_t>(ndigits));
  } else if (exponent + 1 >= ndigits) {
    out.append(digits, static_cast<std::size_t>(ndigits));
    out.append(static_cast<std::size_t>(exponent + 1 - ndigits), '0');
    out += ".0";
  } else {
    out.append(digits, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits + exponent + 1, static_cast<std::size_t>(ndigits - exponent - 1));
  }
}

std::string py_float_repr(double value) {
  std::string out;
  py_float_repr_append(out, value);
  return out;
}

std::string py_str_repr(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  char q = choose_quote(text);
  out += q;
  append_repr_body(out, text, q);
  out += q;
  return out;
}

std::string py_bytes_repr(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 3);
  char q = choose_quote(bytes);
  out += 'b';
  out += q;
  for (char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      append_ascii_repr(out, c, q);
    } else {
      out += "\\x";
      append_hex(out, c, 2);
    }
  }
  out += q;
  return out;
}

std::string py_ascii_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      out += text[pos++];
    } else {
      append_code_escape(out, utf8_next(text, pos));
    }
  }
  return out;
}

std::string py_repr(const Json& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::string py_str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return py_repr(value);
}

bool py_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<long long>() != 0;
    case Json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    case Json::value_t::binary: return !value.get_binary().empty();
    default: return false;
  }
}

// ---------------------------------------------------------------- timedelta

std::string py_timedelta_str(std::chrono::microseconds value) {
  Timedelta td = split_timedelta(value);
  std::string out;
  if (td.days != 0) {
    append_int(out, td.days);
    out += (td.days == 1 || td.days == -1) ? " day, " : " days, ";
  }
  long long hh = td.seconds / 3600, mm = td.seconds / 60 % 60, ss = td.seconds % 60;
  append_int(out, hh);
  out += ':';
  out += static_cast<char>('0' + mm / 10);
  out += static_cast<char>('0' + mm % 10);
  out += ':';
  out += static_cast<char>('0' + ss / 10);
  out += static_cast<char>('0' + ss % 10);
  if (td.microseconds != 0) {
    char buf[8];
    long long us = td.microseconds;
    for (int i = 5; i >= 0; --i, us /= 10) buf[i] = static_cast<char>('0' + us % 10);
    out += '.';
    out.append(buf, 6);
  }
  return out;
}

std::string py_timedelta_repr(std::chrono::microseconds value) {
  Timedelta td = split_timedelta(value);
  std::string out = "datetime.timedelta(";
  bool any = false;
  const auto field = [&](const char* name, long long v) {
    if (v == 0) return;
    if (any) out += ", ";
    any = true;
    out += name;
    out += '=';
    append_int(out, v);
  };
  field("days", td.days);
  field("seconds", td.seconds);
  field("microseconds", td.microseconds);
  if (!any) out += '0';
  out += ')';
  return out;
}

// ---------------------------------------------------------------- PyArg

PyArg PyArg::owning(Json value) {
  PyArg arg(Kind::JsonRef);
  arg.owned_ = std::make_shared<const Json>(std::move(value));
  arg.json_ = arg.owned_.get();
  return arg;
}

// The formatter's view of PyArg values (sign and magnitude of integers,
// type names for failure texts).
class PyFormatter {
 public:
  static std::string type_name(const PyArg& a) {
    switch (a.kind_) {
      case PyArg::Kind::None: return "NoneType";
      case PyArg::Kind::Bool: return "bool";
      case PyArg::Kind::Int:
      case PyArg::Kind::UInt: return "int";
      case PyArg::Kind::Float: return "float";
      case PyArg::Kind::Str: return "str";
      case PyArg::Kind::JsonRef: return json_type_name(*a.json_);
      case PyArg::Kind::Object: return a.object_->py_type_name();
      case PyArg::Kind::Exception: return exception_type_name(*a.exception_);
      case PyArg::Kind::Duration: return "datetime.timedelta";
    }
    return "object";
  }

  // The value of a real (non-integer) argument, if it is one.
  static std::optional<double> float_value(const PyArg& a) {
    if (a.kind_ == PyArg::Kind::Float) return a.float_;
    if (a.kind_ == PyArg::Kind::JsonRef && a.json_->is_number_float()) return a.json_->get<double>();
    return std::nullopt;
  }

  struct Integer {
    bool negative = false;
    unsigned long long magnitude = 0;
  };

  // The integer value of an int-like argument (int, bool, index objects).
  static std::optional<Integer> integer_value(const PyArg& a) {
    const auto from_signed = [](long long v) {
      return Integer{v < 0, v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                  : static_cast<unsigned long long>(v)};
    };
    switch (a.kind_) {
      case PyArg::Kind::Bool:
      case PyArg::Kind::Int: return from_signed(a.int_);
      case PyArg::Kind::UInt: return Integer{false, a.uint_};
      case PyArg::Kind::JsonRef:
        if (a.json_->is_boolean()) return from_signed(a.json_->get<bool>() ? 1 : 0);
        if (a.json_->is_number_unsigned()) return Integer{false, a.json_->get<unsigned long long>()};
        if (a.json_->is_number_integer()) return from_signed(a.json_->get<long long>());
        return std::nullopt;
      case PyArg::Kind::Object:
        if (auto v = a.object_->py_index()) return from_signed(*v);
        return std::nullopt;
      default: return std::nullopt;
    }
  }

  [[noreturn]] static void integer_required(const PyArg& a, char conversion) {
    bool real = conversion == 'd' || conversion == 'i' || conversion == 'u';
    throw TypeError(std::string("%") + conversion + " format: " +
                    (real ? "a real number is required, not " : "an integer is required, not ") +
                    type_name(a));
  }

  // Decimal digits of int(value) for a finite or not float.
  static std::string truncated_digits(double v, bool& negative) {
    if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(v)) throw OverflowError("cannot convert float infinity to integer");
    double t = std::trunc(v);
    negative = t < 0;
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(t), std::chars_format::fixed, 0);
    return std::string(buf, r.ptr);
  }

  static std::string format(std::string_view tmpl, std::span<const PyArg> args, const Json* mapping);
};

std::string PyArg::str() const {
  switch (kind_) {
    case Kind::None: return "None";
    case Kind::Bool: return int_ ? "True" : "False";
    case Kind::Int: return std::to_string(int_);
    case Kind::UInt: return std::to_string(uint_);
    case Kind::Float: return py_float_repr(float_);
    case Kind::Str: return std::string(str_);
    case Kind::JsonRef: return py_str(*json_);
    case Kind::Object: return object_->py_str();
    case Kind::Exception: return exception_->what();
    case Kind::Duration: return py_timedelta_str(std::chrono::microseconds(int_));
  }
  return {};
}

std::string PyArg::repr() const {
  switch (kind_) {
    case Kind::Str: return py_str_repr(str_);
    case Kind::JsonRef: return py_repr(*json_);
    case Kind::Object: return object_->py_repr();
    case Kind::Exception: return exception_type_name(*exception_) + "(" + py_str_repr(exception_->what()) + ")";
    case Kind::Duration: return py_timedelta_repr(std::chrono::microseconds(int_));
    default: return str();
  }
}

long long PyArg::as_integer(char conversion) const {
  if (auto f = PyFormatter::float_value(*this)) {
    if (conversion != 'd' && conversion != 'i' && conversion != 'u')
      PyFormatter::integer_required(*this, conversion);
    if (std::isnan(*f)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(*f)) throw OverflowError("cannot convert float infinity to integer");
    double t = std::trunc(*f);
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0)
      throw OverflowError("Python int too large to convert to C long");
    return static_cast<long long>(t);
  }
  auto v = PyFormatter::integer_value(*this);
  if (!v) PyFormatter::integer_required(*this, conversion);
  if (v->negative) {
    if (v->magnitude > 9223372036854775808ULL) throw OverflowError("Python int too large to convert to C long");
    return static_cast<long long>(0ULL - v->magnitude);
  }
  if (v->magnitude > static_cast<unsigned long long>(LLONG_MAX))
    throw OverflowError("Python int too large to convert to C long");
  return static_cast<long long>(v->magnitude);
}

double PyArg::as_real(char /*conversion*/) const {
  if (auto f = PyFormatter::float_value(*this)) return *f;
  if (auto v = PyFormatter::integer_value(*this)) {
    double d = static_cast<double>(v->magnitude);
    return v->negative ? -d : d;
  }
  throw TypeError("must be real number, not " + PyFormatter::type_name(*this));
}

bool PyArg::is_integer_like() const {
  switch (kind_) {
    case Kind::Bool:
    case Kind::Int:
    case Kind::UInt: return true;
    case Kind::JsonRef:
      return json_->is_boolean() || json_->is_number_integer();
    default: return false;
  }
}

// ---------------------------------------------------------------- formatter

namespace {

struct Directive {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  long long width = -1;
  long long prec = -1;
  char conv = 0;
};

void pad_text(std::string& out, std::string_view text, const Directive& directive) {
  long long len = static_cast<long long>(py_str_len(text));
  long long fill = directive.width > len ? directive.width - len : 0;
  if (!directive.left) out.append(static_cast<std::size_t>(fill), ' ');
  out += text;
  if (directive.left) out.append(static_cast<std::size_t>(fill), ' ');
}

// sign + prefix + body, padded with zeros between prefix and body when asked.
void pad_number(std::string& out, bool negative, std::string_view prefix, std::string_view body,
                const Directive& directive) {
  std::string head;
  if (negative)
    head += '-';
  else if (directive.plus)
    head += '+';
  else if (directive.space)
    head += ' ';
  head += prefix;
  long long len = static_cast<long long>(head.size() + body.size());
  long long fill = directive.width > len ? directive.width - len : 0;
  if (directive.left) {
    out += head;
    out += body;
    out.append(static_cast<std::size_t>(fill), ' ');
  } else if (directive.zero) {
    out += head;
    out.append(static_cast<std::size_t>(fill), '0');
    out += body;
  } else {
    out.append(static_cast<std::size_t>(fill), ' ');
    out += head;
    out += body;
  }
}

std::string to_fixed(double v, int prec) {
  std::string buf(static_cast<std::size_t>(330 + prec), '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
  buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
  return buf;
}

std::string to_scientific(double v, int prec) {
  std::string buf(static_cast<std::size_t>(32 + prec), '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, prec);
  buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
  return buf;
}

// printf-style %e %f %g of a non-negative finite value.
std::string format_real_body(double v, char conv, long long prec_in, bool alt) {
  int prec = prec_in < 0 ? 6 : static_cast<int>(std::min<long long>(prec_in, 10000));
  char lower = static_cast<char>(conv | 0x20);
  std::string body;
  if (lower == 'f') {
    body = to_fixed(v, prec);
    if (alt && prec == 0) body += '.';
  } else if (lower == 'e') {
    body = to_scientific(v, prec);
    if (alt && prec == 0) body.insert(body.find('e'), ".");
  } else {
    int p = prec == 0 ? 1 : prec;
    std::string sci = to_scientific(v, p - 1);
    int exponent = std::atoi(sci.c_str() + sci.find('e') + 1);
    bool scientific = !(p > exponent && exponent >= -4);
    body = scientific ? sci : to_fixed(v, p - 1 - exponent);
    std::size_t e = scientific ? body.find('e') : body.size();
    std::string mantissa = body.substr(0, e), rest = body.substr(e);
    if (alt) {
      if (mantissa.find('.') == std::string::npos) mantissa += '.';
    } else if (mantissa.find('.') != std::string::npos) {
      while (mantissa.back() == '0') mantissa.pop_back();
      if (mantissa.back() == '.') mantissa.pop_back();
    }
    body = mantissa + rest;
  }
  if (conv != lower)
    for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return body;
}

void format_real(std::string& out, double v, const Directive& directive) {
  bool upper = directive.conv == 'E' || directive.conv == 'F' || directive.conv == 'G';
  if (std::isnan(v)) return pad_number(out, false, "", upper ? "NAN" : "nan", directive);
  bool negative = std::signbit(v);
  double a = std::fabs(v);
  if (std::isinf(a)) return pad_number(out, negative, "", upper ? "INF" : "inf", directive);
  pad_number(out, negative, "", format_real_body(a, directive.conv, directive.prec, directive.alt), directive);
}

std::string to_base(unsigned long long v, int base, bool upper) {
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, r.ptr);
  if (upper)
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string PyFormatter::format(std::string_view tmpl, std::span<const PyArg> args, const Json* mapping) {
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  // Python's argument cursor: with a mapping, the mapping (and after a
  // "%(key)" the value found) is one pseudo-argument that can be taken once.
  std::optional<PyArg> single;
  long long arglen = static_cast<long long>(args.size());
  long long argidx = 0;
  if (mapping) {
    single.emplace(*mapping);
    arglen = -1;
    argidx = -2;
  }
  const auto next_arg = [&]() -> const PyArg& {
    if (argidx < arglen) {
      ++argidx;
      if (arglen < 0) return *single;
      return args[static_cast<std::size_t>(argidx - 1)];
    }
    throw TypeError("not enough arguments for format string");
  };
  const auto star_value = [&]() -> long long {
    const PyArg& a = next_arg();
    auto v = integer_value(a);
    if (!v || a.kind_ == PyArg::Kind::Object) throw TypeError("* wants int");
    long long n = static_cast<long long>(std::min<unsigned long long>(v->magnitude, INT_MAX));
    return v->negative ? -n : n;
  };

  std::size_t i = 0;
  const std::size_t n = tmpl.size();
  while (i < n) {
    std::size_t pct = tmpl.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, pct - i));
    i = pct + 1;
    if (i < n && tmpl[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Directive directive;
    if (i < n && tmpl[i] == '(') {
      if (!mapping || !mapping->is_object()) throw TypeError("format requires a mapping");
      std::size_t key_start = ++i;
      int depth = 1;
      while (i < n && depth > 0) {
        if (tmpl[i] == '(') ++depth;
        else if (tmpl[i] == ')') --depth;
        ++i;
      }
      if (depth > 0) throw ValueError("incomplete format key");
      std::string key(tmpl.substr(key_start, i - 1 - key_start));
      auto it = mapping->find(key);
      if (it == mapping->end()) throw KeyError(py_str_repr(key));
      single.emplace(*it);
      arglen = -1;
      argidx = -2;
    }
    for (; i < n; ++i) {
      char c = tmpl[i];
      if (c == '-') directive.left = true;
      else if (c == '+') directive.plus = true;
      else if (c == ' ') directive.space = true;
      else if (c == '#') directive.alt = true;
      else if (c == '0') directive.zero = true;
      else break;
    }
    if (i < n && tmpl[i] == '*') {
      ++i;
      directive.width = star_value();
      if (directive.width < 0) {
        directive.left = true;
        directive.width = -directive.width;
      }
    } else {
      while (i < n && tmpl[i] >= '0' && tmpl[i] <= '9') {
        directive.width = std::max(directive.width, 0LL);
        if (directive.width > INT_MAX / 10) throw ValueError("width too big");
        directive.width = directive.width * 10 + (tmpl[i++] - '0');
      }
    }
    if (i < n && tmpl[i] == '.') {
      ++i;
      directive.prec = 0;
      if (i < n && tmpl[i] == '*') {
        ++i;
        directive.prec = std::max(star_value(), 0LL);
      } else {
        while (i < n && tmpl[i] >= '0' && tmpl[i] <= '9') {
          if (directive.prec > INT_MAX / 10) throw ValueError("precision too big");
          directive.prec = directive.prec * 10 + (tmpl[i++] - '0');
        }
      }
    }
    while (i < n && (tmpl[i] == 'h' || tmpl[i] == 'l' || tmpl[i] == 'L')) ++i;
    if (i >= n) throw ValueError("incomplete format");
    std::size_t conv_pos = i;
    char32_t conv_cp = utf8_next(tmpl, i);
    const PyArg& arg = next_arg();
    directive.conv = conv_cp < 0x80 ? static_cast<char>(conv_cp) : '\0';
    if (directive.left) directive.zero = false;

    switch (directive.conv) {
      case 's':
      case 'r':
      case 'a': {
        if (directive.conv == 's' && arg.kind_ == PyArg::Kind::Str && directive.width < 0 && directive.prec < 0) {
          out += arg.str_;  // the common log-line case: no copy
          break;
        }
        std::string text = directive.conv == 's' ? arg.str() : arg.repr();
        if (directive.conv == 'a') text = py_ascii_escape(text);
        std::string_view shown = text;
        if (directive.prec >= 0) shown = first_code_points(shown, static_cast<std::size_t>(directive.prec));
        pad_text(out, shown, directive);
        break;
      }
      case 'c': {
        std::string text;
        if (auto v = integer_value(arg); v && arg.kind_ != PyArg::Kind::Object) {
          if (v->negative || v->magnitude > 0x10ffff) throw OverflowError("%c arg not in range(0x110000)");
          utf8_append(text, static_cast<char32_t>(v->magnitude));
        } else {
          std::string s;
          if (arg.kind_ == PyArg::Kind::Str) s = std::string(arg.str_);
          else if (arg.kind_ == PyArg::Kind::JsonRef && arg.json_->is_string()) s = arg.json_->get<std::string>();
          else throw TypeError("%c requires int or char");
          if (py_str_len(s) != 1) throw TypeError("%c requires int or char");
          text = s;
        }
        pad_text(out, text, directive);
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        bool negative = false;
        std::string digits;
        std::string prefix;
        if (auto f = float_value(arg)) {
          if (directive.conv == 'x' || directive.conv == 'X' || directive.conv == 'o') integer_required(arg, directive.conv);
          digits = truncated_digits(*f, negative);
          if (digits == "0") negative = false;
        } else {
          auto v = integer_value(arg);
          if (!v) integer_required(arg, directive.conv);
          negative = v->negative;
          int base = directive.conv == 'o' ? 8 : (directive.conv == 'x' || directive.conv == 'X') ? 16 : 10;
          digits = to_base(v->magnitude, base, directive.conv == 'X');
          if (directive.alt && base == 16) prefix = directive.conv == 'X' ? "0X" : "0x";
          if (directive.alt && base == 8) prefix = "0o";
        }
        if (directive.prec > static_cast<long long>(digits.size()))
          digits.insert(0, static_cast<std::size_t>(directive.prec) - digits.size(), '0');
        pad_number(out, negative, prefix, digits, directive);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
        format_real(out, arg.as_real(directive.conv), directive);
        break;
      default: {
        std::string shown;
        utf8_append(shown, conv_cp);
        char hex[16];
        auto r = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(conv_cp), 16);
        throw ValueError("unsupported format character '" + shown + "' (0x" + std::string(hex, r.ptr) +
                         ") at index " + std::to_string(py_str_len(tmpl.substr(0, conv_pos))));
      }
    }
  }
  if (argidx < arglen && !mapping) throw TypeError("not all arguments converted during string formatting");
  return out;
}

std::string py_format(std::string_view tmpl, std::span<const PyArg> args) {
  return PyFormatter::format(tmpl, args, nullptr);
}

std::string py_format_map(std::string_view tmpl, const Json& mapping) {
  return PyFormatter::format(tmpl, {}, &mapping);
}

}  // namespace qor
