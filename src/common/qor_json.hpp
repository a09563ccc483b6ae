// The one JSON writer for wire and hash text, with Python json.dumps options.
// No caller uses ordered_json::dump for text that leaves the process or is
// hashed. Pure functions; thread-safe.
#pragma once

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

}  // namespace qor
