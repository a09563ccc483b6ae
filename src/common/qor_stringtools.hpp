// Name-case converters (snake_case <-> PascalCase, Unicode case rules),
// `bookend` and an ASCII case-insensitive comparison. Each converter keeps its own memo of 256 results, shared by all
// threads under a mutex; the converters depend on their argument alone, so
// a memoised result is always the right one. Nothing here blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor {

// first + inner + final; an absent piece is written "None".
std::string bookend(std::optional<std::string_view> first, std::optional<std::string_view> final,
                    std::optional<std::string_view> inner);

// Splits at every underscore, title-cases each part by itself (a character
// after a cased character is lowered, any other takes its full title-case
// form) and joins the parts: "process_id" -> "ProcessId", "x86_64" -> "X8664",
// "o'neil" -> "O'Neil".
std::string convert_snakecase_to_pascalcase(std::string_view snake_case_string);

// Every upper-case character becomes "_" and its simple lower-case form;
// leading underscores are then removed: "TCPServer" -> "t_c_p_server".
std::string convert_pascalcase_to_snakecase(std::string_view pascal_case_string);

// Full Unicode lower-casing (ICU, root locale): "Foo.EXE" -> "foo.exe",
// "İ" -> "i̇". ASCII text takes a fast path; undecodable bytes (carried as
// lone surrogates) come back as the same bytes.
std::string unicode_lower(std::string_view text);

// True when the two texts are equal but for the case of ASCII letters
// (header names, scheme names).
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace qor
