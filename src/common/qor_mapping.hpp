// Mapping forms of socket connections and process records, the process
// identity text, and decoding of encoded PowerShell command lines.
//
// Connection mappings are what cues carry: "protocol", "local", "remote",
// "status" and, for system-wide records, "pid". The identity text
// "812~600.0" tells one process from another across scans and is sent to the
// management server as an attempt id, so its number forms are wire format.
//
// Stateless free functions; the protocol table and the compiled command
// pattern are built once and only read. Any thread may call them. The
// connection mappings log through the module logger "qor_mapping".
#pragma once

#include <sys/socket.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "platform/qor_SocketTable.hpp"

namespace qor {

// Connection records are the platform's `SocketConnection`
// (platform/qor_SocketTable.hpp). One struct serves both kinds, so the
// caller says which kind it holds: a process's own connections
// (per-process, no "pid" key) or the host's enumeration (system-wide, "pid"
// last, null when the owner is unknown).
enum class ConnectionScope { PerProcess, SystemWide };

// The module logger, "qor_mapping".
const LoggingModule& mapping_logger();

// (address family, socket type) -> protocol text, built once with four rows:
// (AF_INET, SOCK_STREAM) "tcp", (AF_INET6, SOCK_STREAM) "tcp6",
// (AF_INET, SOCK_DGRAM) "udp", (AF_INET6, SOCK_DGRAM) "udp6".
const std::map<std::pair<int, int>, std::string>& protocol_type_map();
// The protocol text of a pair, or "<Unmapped:{family},{type}>".
std::string protocol_text(int family, int type);

// The connection mapping of a per-process record (no "pid") and of a
// system-wide record ("pid" last). An empty end (no address) gives
// {"address": "", "port": ""}. Typed records cannot fail to map.
Json map_psutil_pconn_to_dict(const SocketConnection& pconn_);
Json map_psutil_sconn_to_dict(const SocketConnection& sconn_);
// The entry point: the mapping of the given kind.
Json map_psutil_conn_to_dict(const SocketConnection& conn_, ConnectionScope scope);

// The same for a connection given as a JSON object with the members
// "family", "type", "laddr", "raddr" (arrays), "status" and, system-wide,
// "pid". A member that is missing or of the wrong kind is logged
// ("MapPSUtilPConnToDict resulted in an UnexpectedException(%s)") and the
// result is no value; nothing is raised.
std::optional<Json> map_psutil_pconn_to_dict(const Json& pconn_);
std::optional<Json> map_psutil_sconn_to_dict(const Json& sconn_);
// A record of unknown kind: the system-wide mapping, else the per-process one.
std::optional<Json> map_psutil_conn_to_dict(const Json& conn_);

// "{pid}~{create_time}": integers in decimal, doubles as Python's float repr
// ("812~600.0"), texts unchanged ("812~unknown"), absent entries "None".
std::string get_unique_id_for_process_dict(const Json& process);

// "create_time" as "1970-01-01T00:10:00.250000+00:00", or no value when it is
// absent, null, zero or empty. A text raises TypeError; a time outside
// years 1..9999 raises ValueError.
std::optional<std::string> isoformat_process_create_time(const Json& process);

// The encoded-command pattern (verbose syntax) exactly as the decoder uses
// it, and its one compiled form.
const std::string& encoded_command_pattern();

// {"EncodedCommand": value, "DecodedCommand": script} for the last
// "-enc"-style switch of the first line of `command_line`; "DecodedCommand"
// only when the value is strict Base64 of UTF-16 text. Never fails: a match
// that runs into the engine's limits gives the empty result.
Json decode_encoded_powershell_command(std::string_view command_line);

// Merges the decoding of the record's "cmdline" (items joined by spaces)
// into the record and returns it. A "cmdline" that is null, or a list with a
// non-text item, raises TypeError.
Json& enrich_powershell_process_dict(Json& process_dict);

// The value of one character of the standard Base64 alphabet (0 to 63), -1
// for any other character ("=" included).
int b64_digit_value(unsigned char c);
// Strict RFC 4648 Base64 (standard alphabet, at most two trailing "=",
// a last group of two or three characters padded); no value when invalid.
std::optional<std::string> b64decode_strict(std::string_view text);
// UTF-16 (byte-order mark chooses the order and is dropped, else
// little-endian) to UTF-8; no value for an odd length or a lone surrogate.
std::optional<std::string> utf16_to_utf8(std::string_view bytes);

}  // namespace qor
