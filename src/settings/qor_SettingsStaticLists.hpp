// The built-in lists from which the settings catalogue takes its list
// defaults: plain lists (the same on every platform), platform tables
// (platform name -> maker of a new list) and the seven Windows loaders.
// All data is fixed and read-only; each accessor returns the one module
// list or, for makers and loaders, a new list on each call. Thread-safe.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_pytext.hpp"

namespace qor {

// Raised by a default that only another platform's agent can produce.
class NotThisPlatformError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  std::string_view type_name() const override { return "NotThisPlatformError"; }
};

// A JSON list of the given texts.
Json text_list(std::initializer_list<const char*> items);

using ListMaker = std::function<Json()>;
// Entries in the order "Windows", "Linux", "Darwin"; a table may lack some.
using PlatformTable = std::vector<std::pair<std::string, ListMaker>>;

// The flag value that marks a pattern record case-insensitive (the
// regular-expression engine's IGNORECASE bit, as the readers pass it on).
inline constexpr int kPatternFlagIgnoreCase = 2;

// Plain lists (records are JSON objects with their fields in order).
const Json& STATIC_SYSTEM_PERSISTENCE_HOOK_REGISTRY_LOCATION_LIST();
const Json& STATIC_SYSTEM_PERSISTENCE_HOOK_DIRECTORY_LOCATION_LIST();
const Json& STATIC_ACCOUNT_PERSISTENCE_HOOK_REGISTRY_LOCATION_LIST();
const Json& STATIC_ACCOUNT_PERSISTENCE_HOOK_DIRECTORY_LOCATION_LIST();
const Json& STATIC_SYSTEM_EXECUTABLES_IN_SUSPICIOUS_DIRECTORY_LOCATION_LIST();
const Json& STATIC_ACCOUNT_EXECUTABLES_IN_SUSPICIOUS_DIRECTORY_LOCATION_LIST();
const Json& STATIC_OUTBOUND_CONNECTION_REMOTE_ADDRESS_IGNORE_LIST();
const Json& STATIC_HONEYPORT_CONNECTION_REMOTE_ADDRESS_IGNORE_LIST();
const Json& STATIC_SYSMON_IMAGELOAD_MIMIKATZCLEARTEXTEXTRACTION_IMAGE_WHITELIST();
const Json& STATIC_SYSMON_IMAGELOAD_MIMIKATZCLEARTEXTEXTRACTION_IMAGE_REGEX_WHITELIST();
const Json& STATIC_SYSMON_IMAGELOAD_POWERSHELLINJECTION_IMAGE_WHITELIST();
const Json& STATIC_SYSMON_IMAGELOAD_POWERSHELLINJECTION_IMAGE_REGEX_WHITELIST();
const Json& OUTBOUND_CONNECTION_STATUS_FILTER_LIST();
const Json& STATIC_FILE_BASED_PERSISTENCE_HOOK_WHITELIST();
const Json& STATIC_ACCOUNT_PERSISTENCE_HOOK_COMMAND_IGNORE_LIST();
const Json& IMAGELOAD_INCLUDE_LIST();
const Json& IMAGELOAD_EXCLUDE_LIST();

// Platform tables.
const PlatformTable& STATIC_OUTBOUND_CONNECTION_BLACKLISTED_EXECUTABLE_LIST_DICT();
const PlatformTable& STATIC_OUTBOUND_CONNECTION_BLACKLISTED_PARENT_EXECUTABLES_LIST_DICT();
const PlatformTable& STATIC_OUTBOUND_CONNECTION_WHITELISTED_CHILD_EXECUTABLES_LIST_DICT();
const PlatformTable& STATIC_OUTBOUND_CONNECTION_WHITELISTED_PROCESS_COMMAND_LIST_DICT();
const PlatformTable& STATIC_PROCESS_BINARY_NAME_BLACKLIST_DICT();
const PlatformTable& BLACKLISTED_LISTENING_PORT_LIST_DICT();

// The table's maker for `platform`, else `fallback`; neither is called.
ListMaker platform_mapped_maker(const PlatformTable& table, const std::string& platform, ListMaker fallback);

// Windows loaders: each returns a new list. The signer whitelist belongs to
// the Windows agent and raises NotThisPlatformError here.
Json load_windows_executable_files_in_suspicious_directories_signature_whitelist();
Json load_windows_service_name_literal_whitelist();
Json load_windows_service_name_regex_whitelist();
Json load_windows_service_file_fullname_literal_whitelist();
Json load_windows_service_file_fullname_regex_whitelist();
Json load_windows_microsoft_office_registry_locations();
Json load_windows_sysmon_registry_locations();

}  // namespace qor
