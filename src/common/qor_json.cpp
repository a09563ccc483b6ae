/*
 * Writes Json values as text in the style of Python's json module, parses such text back, and
 * turns raw bytes into the UTF-8 the parser reads. For output, json_dumps and json_dumps_composed
 * lease a per-thread buffer, wrap it in an Output and let Writer walk the value recursively. For
 * input, Parser moves a single position through the text by recursive descent and raises its
 * errors through fail. Integers too large for 64 bits can survive a round trip as tagged binary
 * values. Input in an unknown encoding has to pass through json_bytes_to_text first.
 */
#include "common/qor_json.hpp"

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_pytext.hpp"

namespace qor {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes a string may not copy as they are: controls, '"', '\\', and from
// 0x7f up (0x7f is escaped under ensure_ascii; 0x80 and up are UTF-8, decoded
// one character at a time).
constexpr bool is_special_byte(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x7f; }

// For eight bytes at once: 0x80 in each byte that is special, 0 elsewhere.
// Every test works on the low seven bits of each byte, where no sum can
// carry into the next byte, so the mask is exact for every byte.
constexpr std::uint64_t special_byte_mask(std::uint64_t v) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  constexpr std::uint64_t lows = 0x7f7f7f7f7f7f7f7fULL;
  const std::uint64_t low = v & lows;
  // Adding 0x60 to the low seven bits sets the top bit from 0x20 up, so the inverted sum marks
  // controls: 0x1f gives 0x7f and is marked, 0x20 gives 0x80 and is not.
  const std::uint64_t control = ~(low + ones * (0x80 - 0x20)) & highs;  // below 0x20
  // The xor leaves zero just where the byte matches, and adding 0x7f sets the top bit for every
  // other value. A byte such as 0xa2 matches as well, which changes nothing because its own high
  // bit marks it already.
  const std::uint64_t quote = ~((low ^ (ones * '"')) + lows) & highs;   // equal to '"'
  const std::uint64_t slash = ~((low ^ (ones * '\\')) + lows) & highs; // equal to '\\'
  const std::uint64_t del = (low + ones) & highs;                       // 0x7f
  return (v & highs) | control | quote | slash | del;
}

// The code point at data[pos] (a byte from 0x80), moving pos past it: the
// common two- and three-byte forms here, everything else (longer forms,
// malformed bytes) by utf8_next.
inline char32_t next_code_point(const char* data, std::size_t n, std::size_t& pos, std::string_view s) {
  const auto b0 = static_cast<unsigned char>(data[pos]);
  // 0xc0 and 0xc1 are left out because they could start only overlong forms. When a test here
  // fails, pos has not moved, so utf8_next starts at the same byte.
  if (b0 >= 0xc2 && b0 <= 0xdf && pos + 1 < n) {
    const auto b1 = static_cast<unsigned char>(data[pos + 1]);
    if ((b1 & 0xc0) == 0x80) {
      pos += 2;
      return (char32_t{b0 & 0x1fu} << 6) | (b1 & 0x3fu);
    }
  } else if (b0 >= 0xe1 && b0 <= 0xef && b0 != 0xed && pos + 2 < n) {
    // E0 (overlong forms) and ED (surrogates) have narrower second bytes.
    const auto b1 = static_cast<unsigned char>(data[pos + 1]);
    const auto b2 = static_cast<unsigned char>(data[pos + 2]);
    if ((b1 & 0xc0) == 0x80 && (b2 & 0xc0) == 0x80) {
      pos += 3;
      return (char32_t{b0 & 0x0fu} << 12) | (char32_t{b1 & 0x3fu} << 6) | (b2 & 0x3fu);
    }
  }
  return utf8_next(s, pos);
}

// The position of the first special byte of data[pos, n), or n.
std::size_t skip_plain_bytes(const char* data, std::size_t pos, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    while (pos + 8 <= n) {
      std::uint64_t block;
      std::memcpy(&block, data + pos, sizeof block);
      // In little-endian order the lowest mask byte is the first one in the text. A quote in the
      // third byte sets bit 23, and 23 / 8 gives offset 2.
      if (const std::uint64_t mask = special_byte_mask(block)) return pos + static_cast<std::size_t>(std::countr_zero(mask)) / 8;
      pos += 8;
    }
  }
  while (pos < n && !is_special_byte(static_cast<unsigned char>(data[pos]))) ++pos;
  return pos;
}

// The text being written, from the start of `buffer`: bytes go straight
// into it, its size runs ahead of the text and grows by doubling, and what
// it held before is overwritten, not zeroed first. One buffer serves a
// whole call; the text is text().
class Output {
 public:
  // The whole size of the buffer counts as free space, so one kept from an earlier call needs no
  // resize until the text outgrows it.
  explicit Output(std::string& buffer) : buffer_(buffer), length_(0) {
    if (buffer_.size() < 256) buffer_.resize(256);
    data_ = buffer_.data();
  }

  [[gnu::always_inline]] void operator+=(char c) {
    if (length_ == buffer_.size()) grow(1);
    data_[length_++] = c;
  }
  [[gnu::always_inline]] void operator+=(std::string_view text) { append(text.data(), text.size()); }
  [[gnu::always_inline]] void append(const char* text, std::size_t n) {
    if (buffer_.size() - length_ < n) grow(n);
    std::memcpy(data_ + length_, text, n);
    length_ += n;
  }
  void append(const char* first, const char* last) { append(first, static_cast<std::size_t>(last - first)); }
  void append(std::size_t count, char c) {
    if (buffer_.size() - length_ < count) grow(count);
    std::memset(data_ + length_, c, count);
    length_ += count;
  }
  // Room for `n` bytes at the end; commit(k) takes the first k of them.
  char* room(std::size_t n) {
    if (buffer_.size() - length_ < n) grow(n);
    return data_ + length_;
  }
  // The caller must have asked room for at least n bytes and written them, as nothing is checked
  // here.
  void commit(std::size_t n) { length_ += n; }

  std::string_view text() const { return {data_, length_}; }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    // The larger value covers a piece that doubling would not fit: 256 bytes holding 200, asked
    // for 1000 more, grow to 1200. data_ is fetched again because resize may move the storage,
    // which also makes a pointer from an earlier room call stale.
    buffer_.resize(std::max(buffer_.size() * 2, length_ + n));
    data_ = buffer_.data();
  }

  std::string& buffer_;
  // Bytes written so far, never more than buffer_.size(); what lies beyond is leftover content.
  std::size_t length_;
  char* data_ = nullptr;
};

// unit must fit in 16 bits, as four hex digits are written. A code point from 0x10000 up has to be
// split into surrogates first, as write_string does.
void append_u_escape(Output& out, std::uint32_t unit) {
  char* at = out.room(6);
  at[0] = '\\';
  at[1] = 'u';
  at[2] = kHex[(unit >> 12) & 0xf];
  at[3] = kHex[(unit >> 8) & 0xf];
  at[4] = kHex[(unit >> 4) & 0xf];
  at[5] = kHex[unit & 0xf];
  out.commit(6);
}

// Python orders str keys by code point. For valid UTF-8 that is byte order,
// but an undecodable byte stands for U+DC80..U+DCFF and sorts as that.
bool code_point_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb) return ca < cb;
      ++i;
      ++j;
      continue;
    }
    // The two positions advance separately, since the characters may differ in length. An
    // undecodable byte 0xff, read as U+DCFF, sorts before U+E000, whose first byte is 0xee;
    // comparing bytes would give the opposite order.
    char32_t x = utf8_next(a, i), y = utf8_next(b, j);
    if (x != y) return x < y;
  }
  // One side has run out: a proper prefix sorts first, and equal strings give false, as std::sort
  // requires.
  return i == a.size() && j < b.size();
}

// Appends the text of a value to an Output. It holds references to the output and the options, so
// both must outlive it.
class Writer {
 public:
  // A negative indent counts as 0, which still breaks lines but adds no spaces; -1 is kept for no
  // indent at all. The default separator drops its space when a newline follows it.
  Writer(Output& out, const JsonDumpOptions& options)
      : out_(out),
        options_(options),
        indent_(options.indent ? std::max(*options.indent, 0) : -1),
        item_separator_(options.item_separator ? *options.item_separator
                                               : (options.indent ? std::string(",") : std::string(", "))) {}

  // level counts the containers around the value and matters just for indentation.
  void write(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null: out_ += "null"; break;
      case Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: append_number(v.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: append_number(v.get<std::uint64_t>()); break;
      case Json::value_t::number_float: write_float(v.get<double>()); break;
      case Json::value_t::string: write_string(v.get_ref<const std::string&>()); break;
      case Json::value_t::array: write_array(v, level); break;
      case Json::value_t::object: write_object(v, level); break;
      case Json::value_t::binary: {
        const auto& digits = v.get_binary();
        // The one binary form accepted is the digits that Parser::number stores for an oversized
        // integer. They are copied without quotes, so the number comes back digit for digit.
        if (!digits.has_subtype() || digits.subtype() != kJsonBigIntegerSubtype) {
          throw TypeError("Object of type bytes is not JSON serializable");
        }
        out_.append(reinterpret_cast<const char*>(digits.data()), digits.size());
        break;
      }
      default: throw TypeError("Object of type object is not JSON serializable");
    }
  }

 private:
  template <class T>
  void append_number(T value) {
    // The longest 64-bit integer takes 20 characters, so to_chars cannot run out of room and its
    // error code needs no test.
    char* at = out_.room(24);
    auto r = std::to_chars(at, at + 24, value);
    out_.commit(static_cast<std::size_t>(r.ptr - at));
  }

  void write_float(double d) {
    if (std::isfinite(d)) {
      // Kept per thread so that its storage is reused from one float to the next; it is cleared
      // because the helper appends.
      thread_local std::string repr;
      repr.clear();
      py_float_repr_append(repr, d);
      out_ += repr;
      return;
    }
    if (!options_.allow_nan) throw ValueError("Out of range float values are not JSON compliant");
    out_ += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
  }

  void newline(int level) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(level), ' ');
  }

  void write_array(const Json& v, int level) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& e : v.get_ref<const Json::array_t&>()) {
      if (!first) out_ += item_separator_;
      first = false;
      // Elements sit one level deeper than the closing bracket. With indent 2 at level 0, the
      // elements of [1, 2] start after two spaces and the bracket that closes them starts at the
      // margin.
      if (indent_ >= 0) newline(level + 1);
      write(e, level + 1);
    }
    if (indent_ >= 0) newline(level);
    out_ += ']';
  }

  void write_member(const std::string& key, const Json& value, int level, bool first) {
    if (!first) out_ += item_separator_;
    if (indent_ >= 0) newline(level + 1);
    write_string(key);
    out_ += options_.key_separator;
    write(value, level + 1);
  }

  void write_object(const Json& v, int level) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    const auto& members = v.get_ref<const Json::object_t&>();
    out_ += '{';
    if (options_.sort_keys) {
      // Sorting pointers gives the output order without copying members or touching the value,
      // which is const.
      std::vector<const Json::object_t::value_type*> sorted;
      sorted.reserve(members.size());
      for (const auto& m : members) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return code_point_less(a->first, b->first); });
      bool first = true;
      for (const auto* m : sorted) {
        write_member(m->first, m->second, level, first);
        first = false;
      }
    } else {
      bool first = true;
      for (const auto& m : members) {
        write_member(m.first, m.second, level, first);
        first = false;
      }
    }
    if (indent_ >= 0) newline(level);
    out_ += '}';
  }

  // Looks for bytes that need attention and copies everything between them in one append. Before
  // an escape is written, the bytes from run up to it must be flushed, and run must then move past
  // the source bytes, or text would be lost or written twice.
  void write_string(std::string_view s) {
    out_ += '"';
    const char* data = s.data();
    const std::size_t n = s.size();
    std::size_t run = 0;  // start of the pending run of bytes written as they are
    std::size_t pos = 0;
    for (;;) {
      pos = skip_plain_bytes(data, pos, n);
      if (pos >= n) break;
      const auto c = static_cast<unsigned char>(data[pos]);
      if (c < 0x80) {
        if (c == 0x7f && !options_.ensure_ascii) {
          ++pos;
          continue;
        }
        out_.append(data + run, pos - run);
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\b': out_ += "\\b"; break;
          case '\f': out_ += "\\f"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          default: append_u_escape(out_, c); break;
        }
        run = ++pos;
        continue;
      }
      const std::size_t start = pos;
      const char32_t cp = next_code_point(data, n, pos, s);
      // A result in this range that consumed one byte stands for an undecodable byte. It is
      // escaped even without ensure_ascii, since a raw copy would make the output invalid UTF-8.
      const bool undecodable = cp >= 0xdc80 && cp <= 0xdcff && pos - start == 1;
      if (!options_.ensure_ascii && !undecodable) continue;  // raw UTF-8 stays in the run
      out_.append(data + run, start - run);
      if (cp >= 0x10000) {
        // U+1F600 becomes a pair: v is 0xf600, its upper bits 0x3d give d83d and its low ten bits
        // 0x200 give de00.
        const char32_t v = cp - 0x10000;
        append_u_escape(out_, 0xd800 + (v >> 10));
        append_u_escape(out_, 0xdc00 + (v & 0x3ff));
      } else {
        append_u_escape(out_, cp);
      }
      run = pos;
    }
    out_.append(data + run, n - run);
    out_ += '"';
  }

 public:
  void write_text(std::string_view s) { write_string(s); }

 private:
  Output& out_;
  const JsonDumpOptions& options_;
  int indent_;  // -1: no indent
  std::string item_separator_;
};

// ---------------------------------------------------------------- parser

constexpr int kMaxDepth = 1000;

// Reads one text by recursive descent. A reading method starts with pos_ on the first byte of its
// token and leaves it just past the last one; the callers skip the whitespace around values. The
// text is held as a view, so its bytes must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text, JsonLoadOptions options = {}) : s_(text), options_(options) {}

  Json parse() {
    skip_ws();
    Json v = value(0);
    skip_ws();
    // Only whitespace may follow the value, so "1 2" fails at char 2.
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what, std::size_t at) const {
    std::string_view before = s_.substr(0, at);
    std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    std::size_t nl = before.rfind('\n');
    std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t column = py_str_len(before.substr(line_start)) + 1;
    throw ValueError(what + ": line " + std::to_string(line) + " column " + std::to_string(column) +
                     " (char " + std::to_string(py_str_len(before)) + ")");
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  bool consume(std::string_view word) {
    // A mismatch leaves pos_ alone, so the caller's error points at the start of the word. What
    // follows the word is not looked at: "nullx" reads as null and fails later at the x.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Json value(int depth) {
    if (pos_ >= s_.size()) fail("Expecting value", pos_);
    char c = s_[pos_];
    switch (c) {
      case '"': return Json(string());
      // Depth grows only when a container opens. The outermost one has depth 1, so 1000 nested
      // containers pass and one more fails.
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case 'n':
        if (consume("null")) return Json(nullptr);
        break;
      case 't':
        if (consume("true")) return Json(true);
        break;
      case 'f':
        if (consume("false")) return Json(false);
        break;
      case 'N':
        if (consume("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (consume("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      default:
        // Has to come before number, which gives up on a minus sign with no digit after it.
        if (c == '-' && s_.substr(pos_, 9) == "-Infinity") {
          pos_ += 9;
          return Json(-std::numeric_limits<double>::infinity());
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (auto n = number()) return *n;
        }
        break;
    }
    fail("Expecting value", pos_);
  }

  // Finds the longest valid number first, then converts just that span. Without a digit it returns
  // nothing and pos_ stays put. Characters that do not fit are left for the caller: "01" reads as
  // 0 and leaves the 1, "1." reads as 1 and leaves the point.
  std::optional<Json> number() {
    std::size_t start = pos_;
    std::size_t i = pos_;
    const std::size_t n = s_.size();
    const auto digit = [&](std::size_t k) { return k < n && s_[k] >= '0' && s_[k] <= '9'; };
    if (s_[i] == '-') ++i;
    if (!digit(i)) return std::nullopt;
    if (s_[i] == '0')
      ++i;
    else
      while (digit(i)) ++i;
    bool real = false;
    if (i < n && s_[i] == '.' && digit(i + 1)) {
      real = true;
      ++i;
      while (digit(i)) ++i;
    }
    if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
      std::size_t k = i + 1;
      if (k < n && (s_[k] == '+' || s_[k] == '-')) ++k;
      // An exponent counts only with a digit behind it; "1e+" reads as 1, and i stays before the
      // e.
      if (digit(k)) {
        real = true;
        i = k;
        while (digit(i)) ++i;
      }
    }
    pos_ = i;
    const char* first = s_.data() + start;
    const char* last = s_.data() + i;
    if (!real) {
      // Integers stay exact as far as possible: 9223372036854775808 is one too large for int64 and
      // becomes unsigned, while 18446744073709551616 fits neither and is kept as digits or falls
      // through to a double.
      std::int64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) return Json(v);
      std::uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) return Json(u);
      if (options_.keep_big_integers) {
        return Json::binary(std::vector<std::uint8_t>(first, last), kJsonBigIntegerSubtype);
      }
    }
    double d = 0.0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Past the range of a double: overflow to infinity, underflow to zero.
      std::string_view text(first, static_cast<std::size_t>(last - first));
      std::size_t e = text.find_first_of("eE");
      bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
      // 1e400 turns into infinity and 1e-400 into 0.0. The sign is put back afterwards, so -1e400
      // gives negative infinity.
      d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
      if (text.front() == '-') d = -d;
    }
    return Json(d);
  }

  std::string string() {
    // begin stays on the opening quote, so an unterminated string is reported where it starts and
    // not at the end of the text.
    std::size_t begin = pos_++;
    std::string out;
    std::size_t run = pos_;
    while (true) {
      if (pos_ >= s_.size()) fail("Unterminated string starting at", begin);
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.substr(run, pos_ - run));
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at", pos_);
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(s_.substr(run, pos_ - run));
      if (pos_ + 1 >= s_.size()) fail("Unterminated string starting at", begin);
      char e = s_[pos_ + 1];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // pos_ is still on the backslash, so the digits start two bytes further on and the whole
          // escape is six bytes long.
          char32_t cp = hex4(pos_ + 2);
          pos_ += 6;
          if (cp >= 0xd800 && cp <= 0xdbff && s_.substr(pos_, 2) == "\\u") {
            char32_t low = hex4(pos_ + 2);
            // d83d followed by de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600. If the second escape
            // is no low surrogate, pos_ stays in front of it, the loop reads it by itself, and the
            // first one is appended alone.
            if (low >= 0xdc00 && low <= 0xdfff) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
              pos_ += 6;
            }
          }
          utf8_append(out, cp);
          run = pos_;
          continue;
        }
        default: fail("Invalid \\escape", pos_);
      }
      pos_ += 2;
      run = pos_;
    }
  }

  char32_t hex4(std::size_t at) {
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Past the end of the text the character counts as zero, which is no hex digit, so a cut-off
      // escape fails in the same way as a wrong one. The error points at the u.
      char c = at + k < s_.size() ? s_[at + k] : '\0';
      int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) fail("Invalid \\uXXXX escape", at - 1);
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  }

  void check_depth(int depth) const {
    if (depth > kMaxDepth) fail("Maximum nesting depth exceeded", pos_);
  }

  Json array(int depth) {
    check_depth(depth);
    ++pos_;
    Json result = Json::array();
    auto& items = result.get_ref<Json::array_t&>();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return result;
    }
    while (true) {
      skip_ws();
      items.push_back(value(depth));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return result;
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      // After a comma another value must come, so "[1,]" fails at the bracket with "Expecting
      // value".
      ++pos_;
    }
  }

  Json object(int depth) {
    check_depth(depth);
    ++pos_;
    Json result = Json::object();
    // Members are appended straight to the underlying container, so the lookup further down is
    // what keeps the keys unique.
    auto& members = static_cast<Json::object_t::Container&>(result.get_ref<Json::object_t&>());
    // Large objects get a hash index so parsing stays linear; a repeated
    // key keeps its first place and takes the last value, as Python's dict.
    std::unordered_map<std::string, std::size_t> index;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return result;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("Expecting property name enclosed in double quotes", pos_);
      std::string key = string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      Json v = value(depth);
      // Smaller objects are scanned; the index is built once, when another pair arrives at 16
      // members. It stores positions and not pointers, because the container may move its elements
      // as it grows.
      if (members.size() == 16 && index.empty())
        for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
      std::optional<std::size_t> found;
      if (!index.empty()) {
        if (auto it = index.find(key); it != index.end()) found = it->second;
      } else {
        for (std::size_t k = 0; k < members.size(); ++k)
          if (members[k].first == key) found = k;
      }
      if (found) {
        members[*found].second = std::move(v);
      } else {
        // Must run before key is moved from, and while size() is still the position the new member
        // will get.
        if (!index.empty()) index.emplace(key, members.size());
        members.emplace_back(std::move(key), std::move(v));
      }
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return result;
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
    }
  }

  std::string_view s_;
  JsonLoadOptions options_;
  std::size_t pos_ = 0;
};

// The output of one json_dumps call grows in a buffer the thread keeps, so
// a call allocates once, for its result. A call made while the buffer is
// in use (from within json_dumps_composed) grows a buffer of its own. A
// buffer grown past 1 MiB by one large document is given back.
class OutputBufferLease {
 public:
  // When an outer lease holds the thread's buffer, held_ stays false, so the destructor does not
  // clear the flag that belongs to the outer one.
  OutputBufferLease() : held_(!slot().busy) {
    if (held_) slot().busy = true;
  }
  ~OutputBufferLease() {
    if (!held_) return;
    // Swapping with an empty string gives the storage back, which clear would not do.
    if (slot().buffer.capacity() > (std::size_t{1} << 20)) std::string().swap(slot().buffer);
    slot().busy = false;
  }
  OutputBufferLease(const OutputBufferLease&) = delete;
  OutputBufferLease& operator=(const OutputBufferLease&) = delete;

  std::string& buffer() { return held_ ? slot().buffer : own_; }

 private:
  struct Slot {
    std::string buffer;
    bool busy = false;
  };
  static Slot& slot() {
    thread_local Slot s;
    return s;
  }
  bool held_;
  std::string own_;
};

}  // namespace

std::string json_dumps(const Json& value, const JsonDumpOptions& options) {
  OutputBufferLease lease;
  Output out(lease.buffer());
  Writer(out, options).write(value, 0);
  // The view points into the leased buffer, so the text is copied before the lease ends and the
  // next call overwrites it.
  return std::string(out.text());
}

namespace {

// Puts ready-made text and written values into one Output. Raw text goes in unchecked, so the
// caller answers for commas, brackets and the validity of the whole. Values are written with
// default options and start at level 0.
class BufferTextBuilder final : public JsonTextBuilder {
 public:
  explicit BufferTextBuilder(Output& out) : out_(out) {}
  void raw(std::string_view text) override { out_ += text; }
  void value(const Json& value) override { Writer(out_, options_).write(value, 0); }
  void string(std::string_view text) override { Writer(out_, options_).write_text(text); }

 private:
  Output& out_;
  const JsonDumpOptions options_;
};

}  // namespace

std::string json_dumps_composed(const std::function<void(JsonTextBuilder&)>& compose) {
  OutputBufferLease lease;
  Output out(lease.buffer());
  BufferTextBuilder builder(out);
  // The builder refers to locals of this call, so compose must not keep it. If compose throws, the
  // lease still releases the buffer on the way out.
  compose(builder);
  return std::string(out.text());
}

// With these options [1, 2] is written as [1,2]; fields not set here keep their defaults.
JsonDumpOptions json_compact_options(bool sort_keys) {
  JsonDumpOptions options;
  options.item_separator = ",";
  options.key_separator = ":";
  options.sort_keys = sort_keys;
  return options;
}

Json json_loads(std::string_view text) { return Parser(text).parse(); }

Json json_loads(std::string_view text, const JsonLoadOptions& options) { return Parser(text, options).parse(); }

namespace {

[[noreturn]] void utf_decode_failure(const char* codec, unsigned byte, std::size_t position, const char* why) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "'%s' codec can't decode byte 0x%02x in position %zu: %s", codec, byte, position,
                why);
  throw ValueError(buf);
}

std::string decode_utf16(std::string_view b, bool big_endian, const char* codec) {
  std::string out;
  out.reserve(b.size());
  const auto unit = [&](std::size_t at) -> char32_t {
    // Building the unit from single bytes makes the result independent of the host's byte order
    // and of alignment.
    const auto hi = static_cast<unsigned char>(b[at + (big_endian ? 0 : 1)]);
    const auto lo = static_cast<unsigned char>(b[at + (big_endian ? 1 : 0)]);
    return static_cast<char32_t>((hi << 8) | lo);
  };
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A pair needs the bytes up to i + 3. Once it is read, i advances by two here and by two
      // more in the loop header.
      if (i + 3 >= b.size()) utf_decode_failure(codec, static_cast<unsigned char>(b[i]), i, "unexpected end of data");
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) utf_decode_failure(codec, static_cast<unsigned char>(b[i]), i, "illegal UTF-16 surrogate");
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      utf_decode_failure(codec, static_cast<unsigned char>(b[i]), i, "illegal encoding");
    }
    utf8_append(out, u);  // never a surrogate: refused above
  }
  // An odd length leaves one byte over when the loop ends.
  if (i < b.size()) utf_decode_failure(codec, static_cast<unsigned char>(b[i]), i, "truncated data");
  return out;
}

std::string decode_utf32(std::string_view b, bool big_endian, const char* codec) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  for (; i + 3 < b.size(); i += 4) {
    char32_t u = 0;
    for (int k = 0; k < 4; ++k) {
      // Bytes are taken from the most significant down in either order: 41 00 00 00 in little
      // endian is read from index 3 to 0 and gives 0x41.
      const auto byte = static_cast<unsigned char>(b[i + static_cast<std::size_t>(big_endian ? k : 3 - k)]);
      u = (u << 8) | byte;
    }
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) {
      utf_decode_failure(codec, static_cast<unsigned char>(b[i]), i, "code point not in range(0x110000)");
    }
    utf8_append(out, u);  // never a surrogate: refused above
  }
  if (i < b.size()) utf_decode_failure(codec, static_cast<unsigned char>(b[i]), i, "truncated data");
  return out;
}

}  // namespace

void check_utf8_strict(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: the common case of indicator lists.
    if (i + 8 <= n) {
      std::uint64_t word;
      // memcpy permits the unaligned read. The mask tests the top bit of all eight bytes, so their
      // order in the word does not matter.
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Narrowing this one byte refuses whole classes of bad sequences: e0 80 80 fails because 80 is
    // below a0, and ed a0 80 because a0 is above 9f.
    unsigned low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // encoded surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
      utf_decode_failure("utf-8", c, i, "invalid start byte");
    }
    for (std::size_t k = 1; k < length; ++k) {
      // Failures inside a sequence report its start byte and position, not the byte that broke it.
      if (i + k >= n) utf_decode_failure("utf-8", c, i, "unexpected end of data");
      const unsigned d = p[i + k];
      const unsigned lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (d < lo || d > hi) utf_decode_failure("utf-8", c, i, "invalid continuation byte");
    }
    i += length;
  }
}

std::string json_bytes_to_text(std::string_view b) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
  const auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  // The little-endian UTF-32 mark begins with the UTF-16 one, ff fe, so the longer marks have to
  // be tested first. The sv suffix keeps the zero bytes, at which a plain C string would end.
  if (starts("\x00\x00\xfe\xff"sv)) return decode_utf32(b.substr(4), true, "utf-32");
  if (starts("\xff\xfe\x00\x00"sv)) return decode_utf32(b.substr(4), false, "utf-32");
  if (starts("\xfe\xff"sv)) return decode_utf16(b.substr(2), true, "utf-16");
  if (starts("\xff\xfe"sv)) return decode_utf16(b.substr(2), false, "utf-16");
  if (starts("\xef\xbb\xbf"sv)) {
    check_utf8_strict(b.substr(3));
    return std::string(b.substr(3));
  }
  if (b.size() >= 4) {
    // JSON text starts with an ASCII character, so without a mark the zero bytes show the
    // encoding: 00 7b 00 22 is UTF-16 big-endian, 00 00 00 7b is UTF-32 big-endian, and 7b 00 22
    // 00 is UTF-16 little-endian.
    if (at(0) == 0) return at(1) ? decode_utf16(b, true, "utf-16-be") : decode_utf32(b, true, "utf-32-be");
    if (at(1) == 0) {
      return at(2) || at(3) ? decode_utf16(b, false, "utf-16-le") : decode_utf32(b, false, "utf-32-le");
    }
  } else if (b.size() == 2) {
    // Two bytes can hold one UTF-16 character, such as the digit in 31 00. Lengths 0, 1 and 3 go
    // straight to the UTF-8 check.
    if (at(0) == 0) return decode_utf16(b, true, "utf-16-be");
    if (at(1) == 0) return decode_utf16(b, false, "utf-16-le");
  }
  check_utf8_strict(b);
  return std::string(b);
}

}  // namespace qor
