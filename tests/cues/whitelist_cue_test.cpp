/*
 * Runs a table of command lines through the four checks of WhitelistRegex and compares each
 * answer, and the combined one, with what the table expects. Further tests pin the fragment list
 * by its count, digest and joined pattern, and try the text transforms on their own. The rest
 * covers how the pattern behaves at its edges: invalid UTF-8, a match limit that is reached, a
 * pattern that does not compile, and several threads searching at once. Several tests use the
 * shared pattern from SUSPICIOUS_STRING_REGEX(), so one edit to the fragment list can change the
 * outcome of more than one of them.
 */
#include "cues/qor_whitelist_cue.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/qor_errors.hpp"

namespace qor {
namespace {

// One table row. The order of checks must follow the order of the calls in
// EachCheckAnswersAsTabled, since the columns are matched by index only; what names the row in a
// failure message.
struct Case {
  const char* what;
  std::string text;
  // Answers of _check_whitelist, _check_remove_concats, _check_remove_escapes,
  // _check_reverse_str.
  bool checks[4];
};

// Each text with the answer of every check, so a text "found by the second
// check only" is seen not to be found by the others.
const Case kCases[] = {
    {"empty text", "", {false, false, false, false}},
    {"benign command line", "/bin/ls -la /tmp", {false, false, false, false}},
    {"tool name in capitals", "C:\\MIMIKATZ.EXE", {true, true, true, false}},
    {"tool name in mixed case", "run MiMiKaTz now", {true, true, true, false}},
    {"three letters inside a longer word", "cipher aes128gcmmode", {true, true, true, false}},
    {"halves joined by \"+\"", "\"mimi\"+\"katz\"", {false, true, false, false}},
    {"halves joined by \" + \"", "\"mimi\" + \"katz\"", {false, true, false, false}},
    {"halves joined by '+'", "'mimi'+'katz'", {false, true, false, false}},
    {"halves joined by ' + '", "'mimi' + 'katz'", {false, true, false, false}},
    {"halves back to back", "\"mimi\"\"katz\"", {false, true, false, false}},
    {"plus with a space on one side only", "\"mimi\" +\"katz\"", {false, false, false, false}},
    {"backticks inside a command", "Invoke-Ex`pre`ssion $x", {false, false, true, false}},
    {"written backwards", "ztakimim", {false, false, false, true}},
    {"backwards with a backtick", "ztak`imim", {false, false, false, false}},
    {"encoded option between blanks", "powershell -enc ZQBjAGgAbwA=", {true, true, true, false}},
    {"option word ec", "powershell -EC abc", {true, true, true, false}},
    {"option between tabs", "powershell\t-encodedcommand\tabc", {true, true, true, false}},
    {"option between line breaks", "powershell\n-e\nabc", {true, true, true, false}},
    {"option right after a quote", "powershell \"-enc abc", {false, false, false, false}},
    {"option at the very end", "powershell -enc", {false, false, false, false}},
    {"echo piped to the shell", "echo abc | powershell -C x", {true, true, true, false}},
    {"echo piped, lower-case switch", "ECHO abc | POWERSHELL -c x", {true, true, true, false}},
    {"echo piped without the blank", "echo abc |powershell -C x", {false, false, false, false}},
    {"echo piped across lines", "echo abc\n| powershell -C x", {false, false, false, false}},
    {"exclusion on one line", "Add-MpPreference -ExclusionPath C:\\x", {true, true, true, false}},
    {"exclusion across lines", "Add-MpPreference\n-ExclusionPath C:\\x", {false, false, false, false}},
    {"lookup on an inner line", "first\nrun nslookup host\nlast", {true, true, true, false}},
    {"dotted name without parentheses", "$a.value.toString", {true, true, true, false}},
    {".NET interop namespace", "[System.Runtime.InteropServices.Marshal]::Copy", {true, true, true, false}},
    {"runtime exception type", "Management.Automation.RuntimeException", {true, true, true, false}},
};

TEST(WhitelistRegex, EachCheckAnswersAsTabled) {
  const WhitelistRegex tester(SUSPICIOUS_STRING_REGEX());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tester._check_whitelist(c.text), c.checks[0]);
    EXPECT_EQ(tester._check_remove_concats(c.text), c.checks[1]);
    EXPECT_EQ(tester._check_remove_escapes(c.text), c.checks[2]);
    EXPECT_EQ(tester._check_reverse_str(c.text), c.checks[3]);
    // The combined answer must be the OR of the four columns, so the table needs no fifth one.
    // "ztakimim" is found by the reversed search alone and must still give true. "ztak`imim" gives
    // false, which shows that the transforms are not stacked: removing the backtick and reversing
    // would both be needed.
    const bool any = c.checks[0] || c.checks[1] || c.checks[2] || c.checks[3];
    EXPECT_EQ(tester.whitelist_test_str(c.text), any);
  }
}

// Fragments that are plain names (only "\." "\[" "\]" escapes) must find
// their own unescaped text: an escaping mistake in the data shows here.
TEST(WhitelistRegex, EveryLiteralFragmentFindsItsOwnText) {
  const WhitelistRegex tester(SUSPICIOUS_STRING_REGEX());
  for (const auto& fragment : SUSPICIOUS_STRINGS()) {
    std::string literal;
    bool plain = true;
    for (std::size_t i = 0; i < fragment.size(); ++i) {
      const char c = fragment[i];
      // The escape test has to come before the metacharacter test, because the backslash is in
      // that list as well. A fragment a\.b yields the literal a.b, while a\sb falls through to the
      // second branch and is marked as not plain.
      if (c == '\\' && i + 1 < fragment.size() && (fragment[i + 1] == '.' || fragment[i + 1] == '[' ||
                                                   fragment[i + 1] == ']')) {
        literal += fragment[++i];
      } else if (std::string_view("\\.*()|[]?+^$").find(c) != std::string_view::npos) {
        plain = false;
        break;
      } else {
        literal += c;
      }
    }
    // Fragments with real regex syntax have no single literal text and are skipped here; the
    // digest test still covers them.
    if (!plain) continue;
    // The text around the literal makes sure the fragment is found inside a longer string, not
    // just as the whole of it.
    EXPECT_TRUE(tester._check_whitelist("x " + literal + " y")) << fragment;
  }
}

// The list is pinned as a whole: a fragment dropped, added or changed by
// mistake fails here, which the checks that walk the list cannot see.
TEST(WhitelistRegex, FragmentListIsPinnedByLengthAndDigest) {
  const auto& fragments = SUSPICIOUS_STRINGS();
  std::string joined;
  // The line break keeps the fragment boundaries in the digest. Without it the lists {"ab", "c"}
  // and {"a", "bc"} would hash alike.
  for (const auto& fragment : fragments) joined.append(fragment).push_back('\n');
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  std::string hex;
  for (const unsigned char b : digest) {
    static const char kHex[] = "0123456789abcdef";
    // High half first, so the byte 0x1f becomes "1f", the usual order of a printed digest.
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  // An intended change to the list needs a new digest below, and a new count here if fragments
  // were added or removed. The order counts too: swapping two different fragments changes the
  // digest.
  EXPECT_EQ(fragments.size(), 103u);
  EXPECT_EQ(hex, "16691b85dcdb706ac723bba6398d04c7560305c4bfc81e8fec46b5488a3232a0");
}

TEST(WhitelistRegex, CombinedPatternIsOneGroupOfAllFragments) {
  const auto& fragments = SUSPICIOUS_STRINGS();
  const std::string& pattern = SUSPICIOUS_STRING_REGEX()->pattern();
  // An ASSERT rather than an EXPECT, because front() on an empty list below would be undefined
  // behaviour.
  ASSERT_FALSE(fragments.empty());
  EXPECT_EQ(pattern.front(), '(');
  EXPECT_EQ(pattern.back(), ')');
  // One character more than the fragment is taken to include the separator: with a first fragment
  // abc the pattern has to begin with "(abc|".
  EXPECT_EQ(pattern.substr(1, fragments.front().size() + 1), fragments.front() + "|");
  // Both calls must return the same object, so callers share one pattern instead of building it
  // anew.
  EXPECT_EQ(SUSPICIOUS_STRING_REGEX().get(), SUSPICIOUS_STRING_REGEX().get());
}

TEST(TextTransforms, RemoveConcatsInOrderAndReverseByCharacter) {
  struct T { std::string in, concats, reversed; };
  // Some literals are split after a hex escape because a, c and f are hex digits: "\xa9fac" would
  // be read as one oversized escape. In the reversed column the bytes c3 a9 keep their order,
  // since they form one character; reversing byte by byte would give a9 c3.
  const T cases[] = {
      {"\"a\"+\"b\" + \"c\"", "\"abc\"", "\"c\" + \"b\"+\"a\""},
      // '"+""' : the first removal leaves '"', the last removal has nothing to join.
      {"x\"+\"\"y", "x\"y", "y\"\"+\"x"},
      {"caf\xc3\xa9!", "caf\xc3\xa9!", "!\xc3\xa9" "fac"},
      {"\xf0\x9f\x98\x80z", "\xf0\x9f\x98\x80z", "z\xf0\x9f\x98\x80"},
      {"a\xff\xc3\xa9", "a\xff\xc3\xa9", "\xc3\xa9\xff" "a"},  // a stray byte is a character of its own
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remove_concats(c.in), c.concats) << c.in;
    EXPECT_EQ(reverse_characters(c.in), c.reversed) << c.in;
  }
  EXPECT_EQ(remove_escapes("I`n`v`oke"), "Invoke");
}

TEST(WhitelistRegex, InvalidUtf8IsSearchedNotRefused) {
  const WhitelistRegex tester(SUSPICIOUS_STRING_REGEX());
  // The match sits between bytes that are not valid UTF-8, so finding it means the search carried
  // on past them. The second text shows that such bytes alone do not count as a match.
  EXPECT_TRUE(tester.whitelist_test_str("\xff\xfe mimikatz \xc3"));
  EXPECT_FALSE(tester.whitelist_test_str("\xff\xfe harmless \xc3"));
}

TEST(RegexPattern, ReachedLimitRaisesInsteadOfAnsweringNo) {
  // Nested repeats backtrack exponentially on a near miss.
  const auto tight = std::make_shared<const RegexPattern>("((a+)+$)", 0, 1000, 1000);
  const WhitelistRegex tester(tight);
  // After 40 letters the "!" makes $ fail, and the ways to split the run between the two repeats
  // roughly double with each letter, so the limit is reached. Answering false would be
  // indistinguishable from a text that was searched to the end.
  EXPECT_THROW(tester._check_whitelist(std::string(40, 'a') + "!"), RuntimeError);
  // The same tight limits still allow an easy match, so the throw above comes from the text and
  // not from an unusable pattern.
  EXPECT_TRUE(tester._check_whitelist("xaa"));
}

TEST(RegexPattern, BadPatternRaisesValueError) {
  // The error has to come from the constructor, before any text is searched.
  EXPECT_THROW(RegexPattern("(unclosed", 0), ValueError);
}

TEST(WhitelistRegex, ConcurrentSearchesShareThePattern) {
  const auto pattern = SUSPICIOUS_STRING_REGEX();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Each round builds its own tester, so the pattern is what the threads share. "ztakimim"
        // is tabled as found by the reversed search only, which makes every round depend on that
        // check too.
        const WhitelistRegex tester(pattern);
        if (!tester.whitelist_test_str("ztakimim") || tester.whitelist_test_str("/bin/ls")) ++wrong;
      }
    });
  }
  // The threads use wrong and pattern by reference, so they must be joined before the count is
  // read and before those locals go away. Destroying a thread that is still joinable would end the
  // process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qor
