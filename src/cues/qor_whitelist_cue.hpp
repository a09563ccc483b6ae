// The suspicious-string tester: decides whether a text (a command line, a
// script block) holds one of the built-in suspicious strings, searched four
// ways: unchanged, without string-concatenation quotes, without backticks,
// and reversed.
//
// The fragment list and the combined case-insensitive pattern are built once,
// on first use, and shared read-only; searches on several threads at once are
// safe (each search has its own match data). A tester only holds a reference
// to its pattern, so make one per text. Searches are bounded by a match limit
// and a depth limit; a search that reaches either raises RuntimeError rather
// than answering. Texts are UTF-8; bytes that are not valid UTF-8 are
// searched as single characters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace qor {

// One compiled PCRE2 pattern (UTF, invalid UTF tolerated). Immutable after
// construction; search() may run on many threads at once.
class RegexPattern {
 public:
  static constexpr std::uint32_t kCaseless = 0x00000008u;   // PCRE2_CASELESS
  static constexpr std::uint32_t kMultiline = 0x00000400u;  // PCRE2_MULTILINE
  static constexpr std::uint32_t kDefaultMatchLimit = 10'000'000;
  static constexpr std::uint32_t kDefaultDepthLimit = 10'000;

  // Raises ValueError with PCRE2's message and offset when the pattern does
  // not compile.
  RegexPattern(std::string pattern, std::uint32_t options, std::uint32_t match_limit = kDefaultMatchLimit,
               std::uint32_t depth_limit = kDefaultDepthLimit);
  ~RegexPattern();
  RegexPattern(const RegexPattern&) = delete;
  RegexPattern& operator=(const RegexPattern&) = delete;

  // Unanchored: true when a match starts anywhere in the text. Raises
  // RuntimeError when a limit is reached or the engine fails.
  bool search(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  pcre2_real_code_8* code_ = nullptr;
  pcre2_real_match_context_8* context_ = nullptr;
};

// The fragments of the suspicious strings, in order, repeats where they stand.
std::vector<std::string> _suspicious_strings_list();
// The list made once from _suspicious_strings_list.
const std::vector<std::string>& SUSPICIOUS_STRINGS();
// "(" + fragments joined by "|" + ")", case-insensitive and multi-line.
std::shared_ptr<const RegexPattern> SUSPICIOUS_STRING_REGEX();

class WhitelistRegex {
 public:
  explicit WhitelistRegex(std::shared_ptr<const RegexPattern> whitelist_regex_list)
      : _whitelist_regex_list(std::move(whitelist_regex_list)) {}

  // True when any check finds a match; checks run in order and stop at the
  // first true.
  bool whitelist_test_str(std::string_view test_str) const;

  bool _check_whitelist(std::string_view test_str) const;
  // Without "+", " + ", '+', ' + ' and "" (removed in that order).
  bool _check_remove_concats(std::string_view test_str) const;
  // Without backticks.
  bool _check_remove_escapes(std::string_view test_str) const;
  // Reversed character by character.
  bool _check_reverse_str(std::string_view test_str) const;

 private:
  std::shared_ptr<const RegexPattern> _whitelist_regex_list;
};

// The text transformations the checks search.
std::string remove_concats(std::string_view text);
std::string remove_escapes(std::string_view text);
std::string reverse_characters(std::string_view text);

}  // namespace qor
