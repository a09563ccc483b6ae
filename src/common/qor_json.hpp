// The one JSON writer for wire and hash text, with Python json.dumps options.
// No caller uses ordered_json::dump for text that leaves the process or is
// hashed. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qor {

using Json = nlohmann::ordered_json;

struct JsonDumpOptions {
  // Python's defaults: ", " and ": "; with an indent the item separator is ","
  // unless set explicitly.
  std::optional<std::string> item_separator;
  std::string key_separator = ": ";
  bool sort_keys = false;          // by code point, as Python sorts str keys
  std::optional<int> indent;       // none: one line; 0: newlines, no spaces
  bool ensure_ascii = true;        // \u00e9, surrogate pairs for astral chars
  bool allow_nan = true;           // NaN, Infinity, -Infinity; false raises ValueError
};

// json.dumps(value, ...). Floats use Python's repr ("1e+16", "3600.0").
// Strings that are not valid UTF-8 write each bad byte as "\udcXX".
std::string json_dumps(const Json& value, const JsonDumpOptions& options = {});

// The pieces of a text put together by json_dumps_composed: raw text as it
// is, and values written as json_dumps writes them with the default options.
class JsonTextBuilder {
 public:
  virtual ~JsonTextBuilder() = default;
  virtual void raw(std::string_view text) = 0;
  virtual void value(const Json& value) = 0;
  virtual void string(std::string_view text) = 0;  // as value(Json(text)), without the copy
};

// The text `compose` puts together, in one buffer of the thread's (reused
// from call to call, so the text allocates once, for the result).
std::string json_dumps_composed(const std::function<void(JsonTextBuilder&)>& compose);

// separators=(",", ":"), the compact form.
JsonDumpOptions json_compact_options(bool sort_keys = false);

// json.loads: accepts NaN, Infinity and -Infinity as Python does; raises
// ValueError with a short description on malformed text.
Json json_loads(std::string_view text);

struct JsonLoadOptions {
  // An integer beyond 64 bits keeps its digits (a binary value of subtype
  // kJsonBigIntegerSubtype, which json_dumps writes back as the digits)
  // instead of becoming a double.
  bool keep_big_integers = false;
};
inline constexpr std::uint8_t kJsonBigIntegerSubtype = 0x49;
Json json_loads(std::string_view text, const JsonLoadOptions& options);

// Raises ValueError ("'utf-8' codec can't decode byte 0xc0 in position 3:
// invalid start byte") unless the bytes are strict UTF-8: no overlong
// forms, no encoded surrogates, nothing beyond U+10FFFF.
void check_utf8_strict(std::string_view bytes);

// The text json.loads reads from bytes, as UTF-8: the encoding is told by the
// leading bytes (UTF-32 or UTF-16 by byte-order mark or zero-byte pattern,
// else UTF-8 with an optional byte-order mark, which is dropped). Raises
// ValueError for bytes that do not decode.
std::string json_bytes_to_text(std::string_view bytes);

}  // namespace qor
