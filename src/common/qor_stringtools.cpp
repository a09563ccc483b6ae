/*
 * Converts names between underscore-separated and capitalised spelling, lower-cases text, and
 * joins or compares short strings, on UTF-8 input. The two name converters hand their worker
 * function to a function-local LruCache keyed by the argument. Both workers walk the text with
 * for_each_code_point, which gives the visitor a code point and its raw bytes, so undecodable
 * bytes can be copied through as they came. The title and lower helpers treat ASCII directly and
 * go to ICU for the rest.
 */
#include "common/qor_stringtools.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "common/qor_pytext.hpp"
#include "common/qor_util.hpp"

namespace qor {
namespace {

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  // Sets error for a value UTF-8 cannot encode, such as a lone surrogate; nothing is appended
  // then.
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

// Applies a full case mapping (one code point may become several) and
// appends the result as UTF-8.
template <class Mapper>
void append_full_mapping(std::string& out, UChar32 c, Mapper mapper) {
  // Two UTF-16 units hold any code point: one in the basic plane, a surrogate pair above it.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);  // c comes from U8_NEXT, a valid code point
  UChar dst[16];
  UErrorCode status = U_ZERO_ERROR;
  int32_t dst_len = mapper(dst, 16, src, src_len, &status);
  // When the mapping fails or does not fit, the character is kept unmapped rather than lost.
  if (U_FAILURE(status) || dst_len > 16) {
    append_utf8(out, c);
    return;
  }
  // The result is read back by code point: "ß" title-cases to "Ss" and is written as two
  // characters.
  for (int32_t i = 0; i < dst_len;) {
    UChar32 m;
    U16_NEXT(dst, i, dst_len, m);
    append_utf8(out, m);
  }
}

void append_title(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
    return;
  }
  append_full_mapping(out, c, [](UChar* d, int32_t cap, const UChar* s, int32_t n, UErrorCode* st) {
    // One code point, taken as a whole word: only it is title-cased.
    return u_strToTitle(d, cap, s, n, nullptr, "", st) ;
  });
}

void append_lower(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    return;
  }
  // Mapped alone, a capital sigma has no letter before it and becomes "σ", never the word-final
  // "ς"; unicode_lower maps whole texts and can give either.
  append_full_mapping(out, c, [](UChar* d, int32_t cap, const UChar* s, int32_t n, UErrorCode* st) {
    return u_strToLower(d, cap, s, n, "", st);
  });
}

bool is_cased(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(c, UCHAR_CASED);
}

bool is_upper(UChar32 c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(c, UCHAR_UPPERCASE);
}

// Walks UTF-8 text; a byte that is not valid UTF-8 is handed over as a
// negative value and passes through unchanged.
template <class Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // The slice covers exactly the bytes U8_NEXT consumed, so visitors can copy the source
    // unchanged.
    visit(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

std::string title_case_part(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  bool previous_is_cased = false;
  for_each_code_point(part, [&](UChar32 c, std::string_view raw) {
    if (c < 0) {
      out.append(raw);
      // An invalid byte counts as uncased, so a letter after it is title-cased.
      previous_is_cased = false;
      return;
    }
    if (previous_is_cased) {
      append_lower(out, c);
    } else {
      append_title(out, c);
    }
    previous_is_cased = is_cased(c);
  });
  return out;
}

std::string snake_to_pascal(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('_', start);
    // Without a further underscore, end is npos and substr clamps the length to the rest. Doubled
    // or trailing underscores give empty parts: "a__b_" -> "AB".
    out += title_case_part(std::string_view(text).substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string pascal_to_snake(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for_each_code_point(text, [&](UChar32 c, std::string_view raw) {
    if (c >= 0 && is_upper(c)) {
      out.push_back('_');
      append_utf8(out, u_tolower(c));  // the simple mapping: always one character
    } else {
      out.append(raw);
    }
  });
  // Removes the underscore put before a first capital along with leading ones from the input;
  // inner ones stay: "_Foo_Bar" -> "__foo__bar" -> "foo__bar".
  const std::size_t first = out.find_first_not_of('_');
  return first == std::string::npos ? std::string() : out.substr(first);
}

}  // namespace

std::string bookend(std::optional<std::string_view> first, std::optional<std::string_view> final,
                    std::optional<std::string_view> inner) {
  // The parameter order differs from the output order: ("a", "c", "b") gives "abc". A present but
  // empty piece adds nothing.
  std::string out(first.value_or("None"));
  out += inner.value_or("None");
  out += final.value_or("None");
  return out;
}

std::string convert_snakecase_to_pascalcase(std::string_view snake_case_string) {
  static LruCache<std::string, std::string> memo(256);
  return memo.get_or_make(std::string(snake_case_string), snake_to_pascal);
}

std::string convert_pascalcase_to_snakecase(std::string_view pascal_case_string) {
  static LruCache<std::string, std::string> memo(256);
  return memo.get_or_make(std::string(pascal_case_string), pascal_to_snake);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes from 0x80 up are compared exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string unicode_lower(std::string_view text) {
  // Undecodable bytes travel as lone surrogates (U+DC80..U+DCFF), which the
  // case mapping leaves alone, and come back as the same bytes.
  icu::UnicodeString u;
  std::size_t pos = 0;
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  while (pos < text.size()) u.append(static_cast<UChar32>(utf8_next(text, pos)));
  // The root locale keeps the result independent of the machine's language settings, so "I"
  // becomes "i" even under a Turkish locale.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 cp = u.char32At(i);
    utf8_append(out, static_cast<char32_t>(cp));
    // A code point above U+FFFF takes two UTF-16 units, hence the variable step.
    i += U16_LENGTH(cp);
  }
  return out;
}

}  // namespace qor
