// Python text forms: every expected text below is what CPython 3 gives.
#include "common/qor_pytext.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ios>
#include <memory>
#include <optional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/qor_errors.hpp"

using namespace std::string_literals;
using qor::Json;
using qor::PyArg;

namespace {

TEST(PyFloatRepr, MatchesPythonRepr) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {1e16, "1e+16"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {3600.0, "3600.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e22, "1e+22"},
      {5e-324, "5e-324"},
      {123456789.123, "123456789.123"},
      {-1.5, "-1.5"},
      {123456789012345.0, "123456789012345.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e300, "1.5e+300"},
      {2.5e-5, "2.5e-05"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {100.0, "100.0"},
      {0.001234, "0.001234"},
      {-123.456e-10, "-1.23456e-08"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(qor::py_float_repr(c.value), c.expected) << c.expected;
}

TEST(PyStrRepr, QuotesAndEscapesAsPython) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
      {"\x00\x1f\x7f"s, "'\\x00\\x1f\\x7f'"},
      {"", "''"},
      {" ", "' '"},
      // No-break space, zero-width space: not printable.
      {"\xc2\xa0", "'\\xa0'"},
      {"\xe2\x80\x8b", "'\\u200b'"},
      // Printable letters beyond ASCII, astral emoji: unchanged.
      {"\xc3\xa9", "'\xc3\xa9'"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "'\xe6\x97\xa5\xe6\x9c\xac'"},
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
      // Line separator, private use, tag character, non-character, C1 control.
      {"\xe2\x80\xa8\xee\x80\x80\xf3\xa0\x80\x81\xef\xbf\xbe\xc2\x85",
       "'\\u2028\\ue000\\U000e0001\\ufffe\\x85'"},
      {"\xf4\x8f\xbf\xbf", "'\\U0010ffff'"},
      // Undecodable bytes show as their surrogate escapes, one per byte.
      {"bad\xff\xfe", "'bad\\udcff\\udcfe'"},
      {"\xed\xa0\x80", "'\\udced\\udca0\\udc80'"},  // encoded surrogate
      {"\xc3", "'\\udcc3'"},                         // truncated at the end
      {"\xe2\x82" "A", "'\\udce2\\udc82A'"},         // truncated mid-text
      {"\xf4\x90\x80\x80", "'\\udcf4\\udc90\\udc80\\udc80'"},  // beyond U+10FFFF
      {"\xc0\xaf", "'\\udcc0\\udcaf'"},                        // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(qor::py_str_repr(c.text), c.expected) << c.expected;
}

TEST(PyBytesRepr, QuotesAndEscapesAsPython) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", "b'abc'"},
      {"it's", "b\"it's\""},
      {"both ' and \"", "b'both \\' and \"'"},
      {"\\", "b'\\\\'"},
      {"\t\n\r\x00\x7f\x80\xff"s, "b'\\t\\n\\r\\x00\\x7f\\x80\\xff'"},
      {"", "b''"},
  };
  for (const auto& c : cases) EXPECT_EQ(qor::py_bytes_repr(c.bytes), c.expected) << c.expected;
}

TEST(PyReprOfJson, ValuesListsAndDicts) {
  Json record = Json::object();
  record["name"] = "it's";
  record["pid"] = 42;
  record["ratio"] = 3600.0;
  record["tags"] = Json::array({"a", nullptr, true, false});
  record["empty"] = Json::object();
  record["big"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(qor::py_repr(record),
            "{'name': \"it's\", 'pid': 42, 'ratio': 3600.0, 'tags': ['a', None, True, False], "
            "'empty': {}, 'big': 18446744073709551615}");
  // str() leaves a top-level text raw, but nested texts keep their quotes.
  EXPECT_EQ(qor::py_str(Json("it's")), "it's");
  EXPECT_EQ(qor::py_repr(Json("it's")), "\"it's\"");
  EXPECT_EQ(qor::py_str(Json::array({"x", 1.5})), "['x', 1.5]");
  EXPECT_EQ(qor::py_str(Json(nullptr)), "None");
  EXPECT_EQ(qor::py_str(Json(1e16)), "1e+16");
  EXPECT_EQ(qor::py_repr(Json::binary({0x41, 0x00})), "b'A\\x00'");
}

TEST(PyTruthy, FollowsPythonRules) {
  struct Case {
    Json value;
    bool expected;
  };
  const Case cases[] = {
      {Json(nullptr), false},      {Json(false), false},        {Json(true), true},
      {Json(0), false},            {Json(-1), true},            {Json(0u), false},
      {Json(0.0), false},          {Json(-0.0), false},         {Json(0.5), true},
      {Json(std::nan("")), true},  {Json(""), false},           {Json("0"), true},
      {Json::array(), false},      {Json::array({0}), true},    {Json::object(), false},
      {Json::object({{"a", 0}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(qor::py_truthy(c.value), c.expected) << c.value.dump();
}

TEST(PyTimedelta, StrAndReprAsPython) {
  using namespace std::chrono;
  struct Case {
    microseconds value;
    const char* str;
    const char* repr;
  };
  const Case cases[] = {
      {seconds(5), "0:00:05", "datetime.timedelta(seconds=5)"},
      {microseconds(0), "0:00:00", "datetime.timedelta(0)"},
      {days(1) + hours(2) + minutes(3) + milliseconds(4500), "1 day, 2:03:04.500000",
       "datetime.timedelta(days=1, seconds=7384, microseconds=500000)"},
      {seconds(-1), "-1 day, 23:59:59", "datetime.timedelta(days=-1, seconds=86399)"},
      {days(-2), "-2 days, 0:00:00", "datetime.timedelta(days=-2)"},
      {days(3) + microseconds(1), "3 days, 0:00:00.000001", "datetime.timedelta(days=3, microseconds=1)"},
      {hours(25), "1 day, 1:00:00", "datetime.timedelta(days=1, seconds=3600)"},
      {microseconds(-1), "-1 day, 23:59:59.999999",
       "datetime.timedelta(days=-1, seconds=86399, microseconds=999999)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qor::py_timedelta_str(c.value), c.str);
    EXPECT_EQ(qor::py_timedelta_repr(c.value), c.repr);
  }
}

struct FormatCase {
  const char* tmpl;
  std::vector<PyArg> args;
  std::string expected;
};

TEST(PyFormat, ConversionsFlagsWidthsAndPrecision) {
  const FormatCase cases[] = {
      {"%s", {"abc"}, "abc"},
      {"%r", {"abc"}, "'abc'"},
      {"%r", {"it's"}, "\"it's\""},
      {"%5s|%-5s|", {"ab", "cd"}, "   ab|cd   |"},
      // Width and precision count code points, not bytes.
      {"%-8s|", {"\xc3\xa9"}, "\xc3\xa9       |"},
      {"%.2s", {"h\xc3\xa9llo"}, "h\xc3\xa9"},
      {"%10.4s|", {"abcdef"}, "      abcd|"},
      {"%.2r", {"abc"}, "'a"},
      {"%05s", {"ab"}, "   ab"},
      {"%s %s %s", {nullptr, true, false}, "None True False"},
      {"%r", {nullptr}, "None"},
      {"%s|%r", {0.1, 1e16}, "0.1|1e+16"},
      {"%s", {3600.0}, "3600.0"},
      {"%i %d %u", {3.7, -3.7, 2.5}, "3 -3 2"},
      {"%d", {1e20}, "100000000000000000000"},
      {"%d %i", {true, false}, "1 0"},
      {"%d", {std::numeric_limits<long long>::min()}, "-9223372036854775808"},
      {"%d", {std::numeric_limits<unsigned long long>::max()}, "18446744073709551615"},
      {"%5d|%-5d|%05d", {42, 42, -42}, "   42|42   |-0042"},
      {"%-05d|", {5}, "5    |"},
      {"%+d % d %+d", {5, 5, -5}, "+5  5 -5"},
      {"%.3d|%5.3d|%05.3d", {-5, 5, 5}, "-005|  005|00005"},
      {"%x %X %o", {255, 255, 8}, "ff FF 10"},
      {"%#x %#X %#o %#x", {255, 255, 8, 0}, "0xff 0XFF 0o10 0x0"},
      {"%#08x|%#.3x|%+x", {255, 5, -255}, "0x0000ff|0x005|-ff"},
      {"%f", {1.5}, "1.500000"},
      {"%f", {3}, "3.000000"},
      {"%5.2f|%-8.3f|%08.2f", {3.14159, 2.5, -3.14159}, " 3.14|2.500   |-0003.14"},
      {"% 08.2f|%-+8.2f|", {3.14159, 3.14159}, " 0003.14|+3.14   |"},
      {"%.0f %.0f %#.0f", {0.5, 1.5, 1.0}, "0 2 1."},
      {"%.2f", {2.675}, "2.67"},
      {"%e %E", {12345.678, 0.000123}, "1.234568e+04 1.230000E-04"},
      {"%.0e %#.0e", {12345, 12345}, "1e+04 1.e+04"},
      {"%g %g %g %g", {100000.0, 1000000.0, 1e-5, 123456789.0}, "100000 1e+06 1e-05 1.23457e+08"},
      {"%G %.3g %#g %#.3g %.0g", {1e-10, 0.0001234, 1.0, 100.0, 0.5}, "1E-10 0.000123 1.00000 100. 0.5"},
      {"%f %F %e %g", {INFINITY, -INFINITY, NAN, INFINITY}, "inf -INF nan inf"},
      {"%05f|%+f", {INFINITY, NAN}, "00inf|+nan"},
      {"%+.2e", {-0.0}, "-0.00e+00"},
      {"%f", {true}, "1.000000"},
      {"%c%c", {65, "\xc3\xa9"}, "A\xc3\xa9"},
      {"%5c|", {0x1f600}, "    \xf0\x9f\x98\x80|"},
      {"%a", {"\xc3\xa9\xe2\x80\x8b"}, "'\\xe9\\u200b'"},
      {"%a", {"\xf0\x9f\x98\x80"}, "'\\U0001f600'"},
      {"100%% of %s", {"x"}, "100% of x"},
      {"%*d|%-*d|%.*f|%*.*f", {5, 1, 4, 2, 2, 3.14159, 8, 3, 2.5}, "    1|2   |3.14|   2.500"},
      {"%*d|", {-5, 1}, "1    |"},
      {"%.*f", {-1, 1.5}, "2"},
      {"%ld %hd %Lf", {5, 6, 7}, "5 6 7.000000"},
      {"no placeholders", {}, "no placeholders"},
      {"%s", {std::string_view("bad\xff")}, "bad\xff"},
      {"%r", {std::string_view("bad\xff")}, "'bad\\udcff'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qor::py_format(c.tmpl, c.args), c.expected) << c.tmpl;
  }
}

template <class E>
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return "wrong type " + qor::exception_type_name(e) + ": " + e.what();
  }
  return "no error";
}

struct FormatErrorCase {
  const char* tmpl;
  std::vector<PyArg> args;
  const char* type;
  const char* message;
};

TEST(PyFormat, ErrorsCarryPythonTypesAndTexts) {
  const FormatErrorCase cases[] = {
      {"%s %s", {"a"}, "TypeError", "not enough arguments for format string"},
      {"%s", {}, "TypeError", "not enough arguments for format string"},
      {"%s", {"a", "b"}, "TypeError", "not all arguments converted during string formatting"},
      {"x", {5}, "TypeError", "not all arguments converted during string formatting"},
      {"abc%", {}, "ValueError", "incomplete format"},
      {"%5", {}, "ValueError", "incomplete format"},
      {"%q", {1}, "ValueError", "unsupported format character 'q' (0x71) at index 1"},
      // The index counts code points.
      {"\xc3\xa9 %q", {1}, "ValueError", "unsupported format character 'q' (0x71) at index 3"},
      {"%5%", {1}, "ValueError", "unsupported format character '%' (0x25) at index 2"},
      {"%5%", {}, "TypeError", "not enough arguments for format string"},
      {"%d", {"1"}, "TypeError", "%d format: a real number is required, not str"},
      {"%i", {nullptr}, "TypeError", "%i format: a real number is required, not NoneType"},
      {"%x", {1.5}, "TypeError", "%x format: an integer is required, not float"},
      {"%f", {"a"}, "TypeError", "must be real number, not str"},
      {"%c", {"ab"}, "TypeError", "%c requires int or char"},
      {"%c", {3.0}, "TypeError", "%c requires int or char"},
      {"%c", {0x110000}, "OverflowError", "%c arg not in range(0x110000)"},
      {"%c", {-1}, "OverflowError", "%c arg not in range(0x110000)"},
      {"%d", {NAN}, "ValueError", "cannot convert float NaN to integer"},
      {"%d", {INFINITY}, "OverflowError", "cannot convert float infinity to integer"},
      {"%*s", {"a", "b"}, "TypeError", "* wants int"},
      {"%(a)s", {1}, "TypeError", "format requires a mapping"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      qor::py_format(c.tmpl, c.args);
      got = "no error";
    } catch (const std::exception& e) {
      got = qor::exception_type_name(e) + ": " + e.what();
    }
    EXPECT_EQ(got, std::string(c.type) + ": " + c.message) << c.tmpl;
  }
}

TEST(PyFormatMap, NamedPlaceholders) {
  Json mapping = {{"name", "x"}, {"age", 3}, {"(a)", 1}, {"v", 2.25}};
  struct Case {
    const char* tmpl;
    const char* expected;
  };
  const Case cases[] = {
      {"%(name)s is %(age)d", "x is 3"},
      {"%(name)s%(name)r", "x'x'"},
      {"%((a))s", "1"},
      {"%(v)6.1f|", "   2.2|"},
      {"%(age)s %%", "3 %"},
      // A positional conversion takes the mapping itself.
      {"%s", "{'name': 'x', 'age': 3, '(a)': 1, 'v': 2.25}"},
      {"no placeholders", "no placeholders"},
  };
  for (const auto& c : cases) EXPECT_EQ(qor::py_format_map(c.tmpl, mapping), c.expected) << c.tmpl;

  struct ErrorCase {
    const char* tmpl;
    const char* type;
    const char* message;
  };
  const ErrorCase errors[] = {
      {"%(missing)s", "KeyError", "'missing'"},
      {"%(name", "ValueError", "incomplete format key"},
      {"%(name)", "ValueError", "incomplete format"},
      // After a named lookup no positional argument is left.
      {"%(name)s %s", "TypeError", "not enough arguments for format string"},
      {"%(age)*d", "TypeError", "not enough arguments for format string"},
  };
  for (const auto& c : errors) {
    std::string got;
    try {
      qor::py_format_map(c.tmpl, mapping);
      got = "no error";
    } catch (const std::exception& e) {
      got = qor::exception_type_name(e) + ": " + e.what();
    }
    EXPECT_EQ(got, std::string(c.type) + ": " + c.message) << c.tmpl;
  }
}

class Port : public qor::PyObject {
 public:
  explicit Port(int n) : n_(n) {}
  std::string py_repr() const override { return "Port(" + std::to_string(n_) + ")"; }
  std::string py_str() const override { return "port " + std::to_string(n_); }
  std::optional<long long> py_index() const override { return n_; }

 private:
  int n_;
};

class Opaque : public qor::PyObject {
 public:
  std::string py_repr() const override { return "<Opaque>"; }
  std::string py_type_name() const override { return "Opaque"; }
};

TEST(PyArgKinds, ObjectsExceptionsDurationsAndOwnedValues) {
  Port port(8080);
  auto shared = std::make_shared<Port>(22);
  std::shared_ptr<Port> none;
  EXPECT_EQ(qor::py_sprintf("%s|%r|%d|%x|%5.1f", port, port, port, port, port),
            "port 8080|Port(8080)|8080|1f90|8080.0");
  EXPECT_EQ(qor::py_sprintf("%s %s", shared, none), "port 22 None");
  Opaque opaque;
  EXPECT_EQ(qor::py_sprintf("%s", opaque), "<Opaque>");
  EXPECT_EQ(error_text<qor::TypeError>([&] { qor::py_sprintf("%d", opaque); }),
            "%d format: a real number is required, not Opaque");

  qor::ValueError bad("bad");
  qor::ValueError quoted("it's");
  std::out_of_range range("index 3");
  EXPECT_EQ(qor::py_sprintf("%s|%r|%r|%r", bad, bad, quoted, range),
            "bad|ValueError('bad')|ValueError(\"it's\")|out_of_range('index 3')");

  using namespace std::chrono;
  EXPECT_EQ(qor::py_sprintf("%s|%r", seconds(5), milliseconds(-1500)),
            "0:00:05|datetime.timedelta(days=-1, seconds=86398, microseconds=500000)");

  std::optional<int> some = 7, nothing;
  std::vector<std::string> names = {"a", "b'"};
  EXPECT_EQ(qor::py_sprintf("%s %s %s %r", some, nothing, names, names), "7 None ['a', \"b'\"] ['a', \"b'\"]");

  Json record = {{"k", "v"}};
  Json text = "t";
  EXPECT_EQ(qor::py_sprintf("%s %r %s %d", record, text, text, Json(3.9)), "{'k': 'v'} 't' t 3");
  EXPECT_EQ(error_text<qor::TypeError>([&] { qor::py_sprintf("%d", record); }),
            "%d format: a real number is required, not dict");
}

TEST(PyArgKinds, IntegerAndRealAccessors) {
  EXPECT_EQ(PyArg(3.7).as_integer('d'), 3);
  EXPECT_EQ(PyArg(-3.7).as_integer('i'), -3);
  EXPECT_EQ(PyArg(true).as_integer('d'), 1);
  EXPECT_EQ(PyArg(7u).as_integer('x'), 7);
  EXPECT_THROW(PyArg(1.5).as_integer('x'), qor::TypeError);
  EXPECT_THROW(PyArg("1").as_integer('d'), qor::TypeError);
  EXPECT_THROW(PyArg(std::numeric_limits<unsigned long long>::max()).as_integer('d'), qor::OverflowError);
  EXPECT_DOUBLE_EQ(PyArg(3).as_real('f'), 3.0);
  EXPECT_THROW(PyArg(nullptr).as_real('f'), qor::TypeError);
  EXPECT_TRUE(PyArg(false).is_integer_like());
  EXPECT_FALSE(PyArg(1.0).is_integer_like());
}

namespace inner {
struct CustomFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace inner

TEST(ExceptionTypeName, PythonNamesAndUnqualifiedCppNames) {
  EXPECT_EQ(qor::exception_type_name(qor::ValueError("x")), "ValueError");
  EXPECT_EQ(qor::exception_type_name(qor::FileNotFoundError("x")), "FileNotFoundError");
  EXPECT_EQ(qor::exception_type_name(qor::PyError("x")), "Exception");
  EXPECT_EQ(qor::exception_type_name(std::out_of_range("x")), "out_of_range");
  EXPECT_EQ(qor::exception_type_name(std::bad_alloc()), "bad_alloc");
  EXPECT_EQ(qor::exception_type_name(inner::CustomFailure("x")), "CustomFailure");
  EXPECT_EQ(qor::exception_type_name(std::ios_base::failure("x")), "failure");
  // Caught through a base reference, the dynamic type still names it.
  try {
    throw qor::TimeoutError("late");
  } catch (const std::exception& e) {
    EXPECT_EQ(qor::exception_type_name(e), "TimeoutError");
  }
}

TEST(Utf8, LengthAndSurrogateEscapeRoundTrip) {
  EXPECT_EQ(qor::py_str_len(""), 0u);
  EXPECT_EQ(qor::py_str_len("h\xc3\xa9llo\xf0\x9f\x98\x80"), 6u);
  EXPECT_EQ(qor::py_str_len("a\xff\xe2\x82"), 4u);
  // An undecodable byte decodes to its escape and encodes back to itself.
  std::string bytes = "\xe2\x82\xff";
  std::string rebuilt;
  for (std::size_t pos = 0; pos < bytes.size();) qor::utf8_append(rebuilt, qor::utf8_next(bytes, pos));
  EXPECT_EQ(rebuilt, bytes);
}

TEST(Utf8, OnlyTheSurrogateEscapesBecomeSingleBytes) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'\x7f', "\x7f"},           {0xdc7f, "\xed\xb1\xbf"}, {0xdc80, "\x80"},
      {0xdcff, "\xff"},             {0xdd00, "\xed\xb4\x80"}, {0xe9, "\xc3\xa9"},
      {0x1f600, "\xf0\x9f\x98\x80"},
  };
  for (const auto& [code_point, bytes] : cases) {
    std::string out;
    qor::utf8_append(out, code_point);
    EXPECT_EQ(out, bytes) << std::hex << static_cast<unsigned>(code_point);
  }
}

}  // namespace
