/*
 * Reshapes socket connections and process records into JSON and recovers scripts that PowerShell
 * command lines carry in encoded form. Connections arrive either typed or as JSON; the JSON
 * versions check the members they read, log a failure and return no value. The versions with a pid
 * extend the result of those without. For PowerShell, the arguments are joined into one line, and
 * regex match, base64 decoding and UTF-16 conversion follow in turn, each working on the output of
 * the one before. The compiled pattern is built on first use and then shared.
 */
#include "common/qor_mapping.hpp"
#include "common/qor_pytext.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <date/date.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "common/qor_errors.hpp"

namespace qor {
namespace {

// An empty address gives "" for the port too, so readers of "port" must accept a string as well as
// a number.
Json endpoint_json(const SocketAddress& address) {
  Json out = Json::object();
  out["address"] = address.empty() ? Json("") : Json(address.ip);
  out["port"] = address.empty() ? Json("") : Json(address.port);
  return out;
}

// "address" is element one when the sequence has one, "port" element two.
Json endpoint_json(const Json& address) {
  if (!address.is_array() && !address.is_string()) {
    throw TypeError("object of type '" + json_type_name(address) + "' has no len()");
  }
  const std::size_t n = address.size();
  Json out = Json::object();
  if (address.is_string()) {  // a text measures and indexes by its characters
    const std::string& text = address.get_ref<const std::string&>();
    out["address"] = n > 0 ? Json(text.substr(0, 1)) : Json("");
    out["port"] = n > 1 ? Json(text.substr(1, 1)) : Json("");
    return out;
  }
  out["address"] = n > 0 ? address[0] : Json("");
  out["port"] = n > 1 ? address[1] : Json("");
  return out;
}

// The reference points into record, so record must outlive its use. A key that holds null is
// returned like other values; a missing key throws.
const Json& member(const Json& record, const char* name) {
  if (!record.is_object()) {
    throw AttributeError("'" + std::string(record.type_name()) + "' object has no attribute '" + name + "'");
  }
  const auto it = record.find(name);
  if (it == record.end()) throw AttributeError(std::string("record has no attribute '") + name + "'");
  return *it;
}

int int_member(const Json& record, const char* name) {
  const Json& v = member(record, name);
  if (!v.is_number_integer()) throw TypeError(std::string("'") + name + "' is not an integer");
  return v.get<int>();
}

}  // namespace

const LoggingModule& mapping_logger() {
  static const LoggingModule logger("qor_mapping");
  return logger;
}

// Keys are this platform's socket constants. AF_INET6, for one, is 10 on Linux and 30 on macOS, so
// a JSON record made on another system may end in the "<Unmapped:...>" text of protocol_text().
const std::map<std::pair<int, int>, std::string>& protocol_type_map() {
  static const std::map<std::pair<int, int>, std::string> table{
      {{AF_INET, SOCK_STREAM}, "tcp"},
      {{AF_INET6, SOCK_STREAM}, "tcp6"},
      {{AF_INET, SOCK_DGRAM}, "udp"},
      {{AF_INET6, SOCK_DGRAM}, "udp6"},
  };
  return table;
}

std::string protocol_text(int family, int type) {
  const auto& table = protocol_type_map();
  const auto it = table.find({family, type});
  if (it != table.end()) return it->second;
  return "<Unmapped:" + std::to_string(family) + "," + std::to_string(type) + ">";
}

Json map_psutil_pconn_to_dict(const SocketConnection& pconn_) {
  Json out = Json::object();
  out["protocol"] = protocol_text(pconn_.family, pconn_.type);
  out["local"] = endpoint_json(pconn_.laddr);
  out["remote"] = endpoint_json(pconn_.raddr);
  out["status"] = pconn_.status;
  mapping_logger().verbose("MapPSUtilPConnToDict resulted in Success with Dict(%s).", out);
  return out;
}

Json map_psutil_sconn_to_dict(const SocketConnection& sconn_) {
  Json out = map_psutil_pconn_to_dict(sconn_);
  out["pid"] = sconn_.pid ? Json(*sconn_.pid) : Json(nullptr);
  mapping_logger().verbose("MapPSUtilSConnToDict resulted in Success with Dict(%s).", out);
  return out;
}

Json map_psutil_conn_to_dict(const SocketConnection& conn_, ConnectionScope scope) {
  return scope == ConnectionScope::SystemWide ? map_psutil_sconn_to_dict(conn_) : map_psutil_pconn_to_dict(conn_);
}

// The dict is returned only once all five members were read; a failure on the way drops the
// partial one and logs at DEBUG. A missing pid goes unnoticed here, as it is not read.
std::optional<Json> map_psutil_pconn_to_dict(const Json& pconn_) {
  Json out = Json::object();
  try {
    Json local = endpoint_json(member(pconn_, "laddr"));
    Json remote = endpoint_json(member(pconn_, "raddr"));
    out["protocol"] = protocol_text(int_member(pconn_, "family"), int_member(pconn_, "type"));
    out["local"] = std::move(local);
    out["remote"] = std::move(remote);
    out["status"] = member(pconn_, "status");
  } catch (const std::exception&) {
    mapping_logger().exception("MapPSUtilPConnToDict resulted in an UnexpectedException(%s)",
                               exception_text(std::current_exception()));
    return std::nullopt;
  }
  mapping_logger().verbose("MapPSUtilPConnToDict resulted in Success with Dict(%s).", out);
  return out;
}

std::optional<Json> map_psutil_sconn_to_dict(const Json& sconn_) {
  std::optional<Json> out = map_psutil_pconn_to_dict(sconn_);
  if (!out) return std::nullopt;
  try {
    const Json& pid = member(sconn_, "pid");
    (*out)["pid"] = pid;
  } catch (const std::exception&) {
    mapping_logger().exception("MapPSUtilSConnToDict resulted in an UnexpectedException(%s)",
                               exception_text(std::current_exception()));
    return std::nullopt;
  }
  mapping_logger().verbose("MapPSUtilSConnToDict resulted in Success with Dict(%s).", *out);
  return out;
}

std::optional<Json> map_psutil_conn_to_dict(const Json& conn_) {
  // The pid form is tried first. A record that lacks just the pid logs one failure and is mapped a
  // second time without it; a record with a bad endpoint fails, and logs, twice.
  if (auto out = map_psutil_sconn_to_dict(conn_)) return out;
  return map_psutil_pconn_to_dict(conn_);
}

std::string get_unique_id_for_process_dict(const Json& process) {
  auto text = [&](const char* key) -> std::string {
    if (!process.is_object()) return "None";
    const auto it = process.find(key);
    if (it == process.end() || it->is_null()) return "None";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_float()) return py_float_repr(it->get<double>());
    return py_str(*it);
  };
  return text("pid") + "~" + text("create_time");
}

std::optional<std::string> isoformat_process_create_time(const Json& process) {
  if (!process.is_object()) return std::nullopt;
  const auto it = process.find("create_time");
  if (it == process.end() || !py_truthy(*it)) return std::nullopt;
  if (!it->is_number()) {
    throw TypeError("'" + std::string(it->type_name() == std::string("string") ? "str" : it->type_name()) +
                    "' object cannot be interpreted as an integer");
  }
  const double timestamp = it->get<double>();
  if (!std::isfinite(timestamp)) throw ValueError("cannot convert float NaN or infinity to integer");
  double whole = 0;
  // modf cuts toward zero, so negative times leave a negative fraction: -1.25 splits into -1 and
  // -250000 microseconds, and the borrow below makes it -2 and 750000, that is 23:59:58.750000 on
  // 1969-12-31.
  const double frac = std::modf(timestamp, &whole);
  double micros = std::nearbyint(frac * 1e6);  // ties go to the even microsecond
  // Rounding may reach a full second: 5.9999999 gives 1000000 microseconds, which becomes second 6
  // and 0, since six digits cannot hold it.
  if (micros >= 1e6) {
    whole += 1;
    micros -= 1e6;
  } else if (micros < 0) {
    whole -= 1;
    micros += 1e6;
  }
  // 0001-01-01 and 9999-12-31 bound the representable dates.
  if (whole < -62135596800.0 || whole > 253402300799.0) throw ValueError("year is out of range");
  using namespace std::chrono;
  const sys_seconds instant{seconds(static_cast<long long>(whole))};
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: second -2
  // belongs to the day before the epoch.
  const auto day = floor<days>(instant);
  const date::year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{instant - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  // Whole seconds are written without a fraction, so the text has two lengths: 1700000000 gives
  // "2023-11-14T22:13:20+00:00" and 1700000000.5 gives "2023-11-14T22:13:20.500000+00:00".
  if (micros != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(micros));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out + "+00:00";
}

// ---------------------------------------------------------------------------
// Encoded PowerShell commands.

namespace {

// The layout depends on PCRE2_EXTENDED, which ignores bare white space; a blank that must match is
// written as an escaped one. The greedy start makes the last switch win. A blank is required on
// both sides of the switch, so "-ExecutionPolicy" is not taken for "-e": after the "e" comes an
// "x".
std::string build_encoded_command_pattern() {
  const char* lines[] = {
      "^.*",
      "\\ (?P<encoded_command_argument>",
      "    -(?:",
      "         e",
      "        |en",
      "        |enc",
      "        |enco",
      "        |encod",
      "        |encode",
      "        |encoded",
      "        |encodedc",
      "        |encodedco",
      "        |encodedcom",
      "        |encodedcomm",
      "        |encodedcomma",
      "        |encodedcomman",
      "        |encodedcommand",
      "        |ec",
      "    )",
      ")",
      "\\ \\\"?(?P<encoded_command_value>",
      "    [^\\ ]*",
      ")",
      ".*$",
  };
  std::string pattern = "\n";
  for (const char* line : lines) pattern.append(line).append("\n");
  return pattern;
}

// Command lines come from other processes, so the match runs with limits:
// a pathological line gives the empty result instead of a long backtrack.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

struct CompiledPattern {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  uint32_t value_group = 0;
  CompiledPattern() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    const std::string& text = encoded_command_pattern();
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                         PCRE2_CASELESS | PCRE2_EXTENDED, &error, &offset, nullptr);
    if (!code) return;  // cannot happen for the fixed pattern; decoding then finds nothing
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    // Found by name, so adding a group does not shift it; a renamed group must be renamed here
    // too. Group 0 would mean the whole match and so serves as "not found".
    const int group = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>("encoded_command_value"));
    value_group = group > 0 ? static_cast<uint32_t>(group) : 0;
  }
  ~CompiledPattern() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

const CompiledPattern& encoded_command_compiled() {
  static const CompiledPattern compiled;
  return compiled;
}

// The value of the last switch on the first line, or no value.
std::optional<std::string> find_encoded_value(std::string_view command_line) {
  const CompiledPattern& p = encoded_command_compiled();
  if (!p.code || p.value_group == 0) return std::nullopt;
  // Match data is written during the match, so each call makes its own; the compiled pattern is
  // only read and can be shared between threads.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(p.code, nullptr), &pcre2_match_data_free);
  if (!match) return std::nullopt;
  const int rc = pcre2_match(p.code, reinterpret_cast<PCRE2_SPTR>(command_line.data()), command_line.size(), 0, 0,
                             match.get(), p.context);
  if (rc <= 0) return std::nullopt;  // no match, or a limit was reached
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
  // Offsets come in pairs per group: the value is group 2, so its start and end sit at indexes 4
  // and 5.
  const PCRE2_SIZE start = ovector[2 * p.value_group];
  const PCRE2_SIZE end = ovector[2 * p.value_group + 1];
  if (start == PCRE2_UNSET) return std::nullopt;
  return std::string(command_line.substr(start, end - start));
}

}  // namespace

const std::string& encoded_command_pattern() {
  static const std::string pattern = build_encoded_command_pattern();
  return pattern;
}

int b64_digit_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Tests the padding first, then collects 6 bits per digit and emits a byte whenever 8 are there.
// "QQA=" has digits 16, 16, 0: after the second, 12 bits are held and 1040 >> 4 gives 0x41; after
// the third, the byte 0x00 follows.
std::optional<std::string> b64decode_strict(std::string_view text) {
  std::size_t data_end = text.size();
  while (data_end > 0 && text[data_end - 1] == '=') --data_end;
  const std::size_t pads = text.size() - data_end;
  if (pads > 2) return std::nullopt;
  const std::size_t rest = data_end % 4;
  if (rest == 1) return std::nullopt;
  if (rest == 2 && pads < 2) return std::nullopt;
  if (rest == 3 && pads < 1) return std::nullopt;
  std::string out;
  out.reserve(data_end / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    const int v = b64_digit_value(static_cast<unsigned char>(text[i]));
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  // Little-endian is assumed when there is no byte order mark. A mark overrides this and is not
  // part of the output.
  bool little = true;
  std::size_t i = 0;
  if (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) {
      i = 2;
    } else if (b0 == 0xFE && b1 == 0xFF) {
      little = false;
      i = 2;
    }
  }
  auto unit = [&](std::size_t at) -> uint32_t {
    const auto a = static_cast<unsigned char>(bytes[at]);
    const auto b = static_cast<unsigned char>(bytes[at + 1]);
    return little ? (static_cast<uint32_t>(b) << 8) | a : (static_cast<uint32_t>(a) << 8) | b;
  };
  std::string out;
  out.reserve(bytes.size() / 2);
  while (i < bytes.size()) {
    const uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i >= bytes.size()) return std::nullopt;
      const uint32_t low = unit(i);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      i += 2;
      // The halves 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      utf8_append(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      utf8_append(out, static_cast<char32_t>(u));
    }
  }
  return out;
}

// The keys tell how far decoding got: none without a switch, EncodedCommand alone when base64 or
// UTF-16 conversion fails, both on success. "powershell -enc QQA=" gives "QQA=" and "A".
Json decode_encoded_powershell_command(std::string_view command_line) {
  Json result = Json::object();
  try {
    const std::optional<std::string> value = find_encoded_value(command_line);
    if (!value) return result;
    result["EncodedCommand"] = *value;
    const std::optional<std::string> bytes = b64decode_strict(*value);
    if (!bytes) return result;
    const std::optional<std::string> script = utf16_to_utf8(*bytes);
    if (!script) return result;
    result["DecodedCommand"] = *script;
  } catch (...) {
    // Decoding is best effort: whatever was found so far is the result.
  }
  return result;
}

// Changes process_dict in place and returns it. Existing keys of the same names are overwritten;
// without a cmdline or a match the dict stays as it was. A throw for a wrong type happens before
// the first write.
Json& enrich_powershell_process_dict(Json& process_dict) {
  std::string joined;
  const auto it = process_dict.find("cmdline");
  if (it != process_dict.end()) {
    const Json& cmdline = *it;
    if (cmdline.is_string()) {
      // A placeholder text ("unknown") is joined character by character; a
      // hyphen is then never next to a letter, so it never matches.
      const std::string& text = cmdline.get_ref<const std::string&>();
      for (std::size_t k = 0; k < text.size(); ++k) {
        if (k) joined.push_back(' ');
        joined.push_back(text[k]);
      }
    } else if (cmdline.is_array()) {
      bool first = true;
      for (const Json& item : cmdline) {
        if (!item.is_string()) {
          throw TypeError(std::string("sequence item: expected str instance, ") + item.type_name() + " found");
        }
        // The flag, rather than a test for empty text, keeps the separator after an empty first
        // argument: "" and "-enc" join to " -enc", with the blank the pattern needs before the
        // hyphen.
        if (!first) joined.push_back(' ');
        first = false;
        joined += item.get_ref<const std::string&>();
      }
    } else {
      throw TypeError(std::string("can only join an iterable, not ") + cmdline.type_name());
    }
  }
  // Kept in a named variable because items() refers to it during the loop, which could outlive a
  // temporary.
  const Json decoded = decode_encoded_powershell_command(std::string_view(joined));
  for (const auto& [key, value] : decoded.items()) process_dict[key] = value;
  return process_dict;
}

}  // namespace qor
