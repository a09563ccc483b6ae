// The words the agent names itself and its build with: product, maker,
// version and the source commit. Every reader takes them from here (the
// User-Agent, the site directories, the log file name, the product line of
// the start-up log). All are constants, so they may be read from any thread,
// also during static initialisation.
#pragma once

#include <cstddef>
#include <string_view>

namespace qor::version {

inline constexpr std::string_view product_full_name = "OWK-Obelon-Agent";
inline constexpr std::string_view company_name = "OrmsteadWorks";
inline constexpr std::string_view product_name = "obelon";
inline constexpr std::string_view product_part = "agent";
inline constexpr std::string_view package_name = "qor";
inline constexpr std::string_view version = "4.23.0";
// The build's abbreviated commit: eight lower-case hexadecimal digits, read
// when the agent is built (a generated source file of the build folder). A
// constant array, so it is ready before any dynamic initialisation.
extern const char git_abbr_commit_hash[9];

namespace detail {

// A text made at compile time; the derived names below are formed from the
// full name so they cannot drift from it.
template <std::size_t N>
struct FixedText {
  char data[N + 1]{};
  constexpr std::string_view view() const { return {data, N}; }
};

inline constexpr std::string_view kExeSuffix = ".exe";
inline constexpr std::string_view kServiceSuffix = " Service";

constexpr auto make_exe_name() {
  FixedText<product_full_name.size() + kExeSuffix.size()> t;
  std::size_t i = 0;
  for (char c : product_full_name) t.data[i++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (char c : kExeSuffix) t.data[i++] = c;
  return t;
}

constexpr auto make_service_description() {
  FixedText<product_full_name.size() + kServiceSuffix.size()> t;
  std::size_t i = 0;
  for (char c : product_full_name) t.data[i++] = c == '-' ? ' ' : c;
  for (char c : kServiceSuffix) t.data[i++] = c;
  return t;
}

inline constexpr auto kExeName = make_exe_name();
inline constexpr auto kServiceDescription = make_service_description();

}  // namespace detail

// Names of the service and of the anti-malware scan registration on other
// platforms; the macOS agent defines them but does not read them.
inline constexpr std::string_view windows_service_name = product_full_name;
inline constexpr std::string_view windows_service_display_name = product_full_name;
inline constexpr std::string_view windows_service_exe_name = detail::kExeName.view();
inline constexpr std::string_view windows_service_description = detail::kServiceDescription.view();
inline constexpr std::string_view windows_antimalware_scan_interface_application_name =
    "OrmsteadWorks Obelon Agent";

}  // namespace qor::version
