/*
 * Searches a text for suspicious strings by running one combined PCRE2 pattern over the text and
 * over three rewritten copies of it. The fragment list is joined into a single alternation on
 * first use, and RegexPattern owns the compiled code and the match context behind it.
 * WhitelistRegex holds a shared reference to such a pattern and passes it the unchanged, unquoted,
 * unescaped and reversed text in turn, stopping at the first hit. A search that ends in an engine
 * error raises, so the caller gets no answer instead of a false one.
 */
#include "cues/qor_whitelist_cue.hpp"

// Must stand before the include: pcre2.h maps its generic names to the 8-bit functions and types
// by this value. The forward declarations in the header carry the same _8 suffix.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

#include "common/qor_errors.hpp"
#include "common/qor_pytext.hpp"

namespace qor {

// The header spells out the option bits so that its users need not include pcre2.h. These checks
// stop the build if the two ever differ.
static_assert(RegexPattern::kCaseless == PCRE2_CASELESS);
static_assert(RegexPattern::kMultiline == PCRE2_MULTILINE);

namespace {

// PCRE2 returns the message length without the final zero, or a negative number for an unknown
// code or a buffer that is too small. The negative case falls back to the bare number.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Cuts out each occurrence of `from` in one pass from left to right. Text that only comes together
// through a cut is not looked at again: cutting "+" with its quotes from ""+"+" leaves "+"
// standing. `from` must not be empty, or the position would never advance.
std::string replace_all(std::string text, std::string_view from) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

RegexPattern::RegexPattern(std::string pattern, std::uint32_t options, std::uint32_t match_limit,
                           std::uint32_t depth_limit)
    : pattern_(std::move(pattern)) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Without PCRE2_MATCH_INVALID_UTF, a text with broken UTF-8 would make pcre2_match return an
  // error, which search turns into an exception.
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                        options | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code_ == nullptr) {
    throw ValueError(pcre2_message(error) + " at position " + std::to_string(offset));
  }
  // JIT is only a speed-up; the interpreter gives the same answers.
  (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  context_ = pcre2_match_context_create(nullptr);
  if (context_ == nullptr) {
    // The destructor does not run for an object whose constructor throws, so the compiled code has
    // to be freed here.
    pcre2_code_free(code_);
    throw std::bad_alloc();
  }
  // The limits belong to the match context, so they take effect only because search passes
  // context_ to pcre2_match.
  pcre2_set_match_limit(context_, match_limit);
  pcre2_set_depth_limit(context_, depth_limit);
}

// Both handles are owned by this object alone; copying is deleted so that they are freed once.
RegexPattern::~RegexPattern() {
  pcre2_match_context_free(context_);
  pcre2_code_free(code_);
}

bool RegexPattern::search(std::string_view text) const {
  // One offset pair is enough, since only the fact of a match is wanted and not its position.
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  if (data == nullptr) throw std::bad_alloc();
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, context_);
  // Freed before the result is examined, so the throw below leaks nothing.
  pcre2_match_data_free(data);
  // Zero is a match too: PCRE2 returns it when the offset pairs are too few for the captured
  // groups, which happens here because the combined pattern has groups and there is just one pair.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  throw RuntimeError("Regular expression search failed: " + pcre2_message(rc));
}

// The entries are regular expressions, not plain texts, so a literal dot or bracket needs its
// backslash. They are unanchored: "iex" also matches inside "IEXPLORE". A repeated entry adds an
// alternative but cannot change the answer.
std::vector<std::string> _suspicious_strings_list() {
  std::vector<std::string> out;
  out.reserve(103);
  // .NET names are written with "Runtime", the namespace they target.
  out.emplace_back(R"re(iex)re");
  out.emplace_back(R"re(GetCommand)re");
  out.emplace_back(R"re(GCM)re");
  out.emplace_back(R"re(GetCmdlet)re");
  out.emplace_back(R"re(GetCmdlets)re");
  out.emplace_back(R"re(GetCommands)re");
  out.emplace_back(R"re(GetCommandName)re");
  out.emplace_back(R"re(InvokeScript)re");
  out.emplace_back(R"re(Invoke-Webrequest)re");
  out.emplace_back(R"re(Invoke-RestMethod)re");
  out.emplace_back(R"re(WebRequest)re");
  out.emplace_back(R"re(HttpWebRequest)re");
  out.emplace_back(R"re(FileWebRequest)re");
  out.emplace_back(R"re(FtpWebRequest)re");
  out.emplace_back(R"re(SendKeys)re");
  out.emplace_back(R"re(AdjustTokenPrivileges)re");
  out.emplace_back(R"re(IMAGE_NT_OPTIONAL_HDR64)re");
  out.emplace_back(R"re(Management\.Automation\.RuntimeException)re");
  out.emplace_back(R"re(Microsoft\.Win32\.UnsafeNativeMethods)re");
  out.emplace_back(R"re(ReadProcessMemory\.Invoke)re");
  out.emplace_back(R"re(Runtime\.InteropServices)re");
  out.emplace_back(R"re(SE_PRIVILEGE_ENABLED)re");
  out.emplace_back(R"re(System\.Runtime\.InteropServices\.MarshalAsAttribute)re");
  out.emplace_back(R"re(System\.Reflection\.Emit\.AssemblyBuilderAccess)re");
  out.emplace_back(R"re(System\.Reflection\.AssemblyName)re");
  out.emplace_back(R"re(DownloadString)re");
  out.emplace_back(R"re(mimikatz)re");
  out.emplace_back(R"re(DownloadFile)re");
  out.emplace_back(R"re(LSA_UNICODE_STRING)re");
  out.emplace_back(R"re(MiniDumpWriteDump)re");
  out.emplace_back(R"re(PAGE_EXECUTE_READ)re");
  out.emplace_back(R"re(Net\.Sockets\.SocketFlags)re");
  out.emplace_back(R"re(Reflection\.Assembly)re");
  out.emplace_back(R"re(SECURITY_DELEGATION)re");
  out.emplace_back(R"re(TOKEN_IMPERSONATE)re");
  out.emplace_back(R"re(TOKEN_DUPLICATE)re");
  out.emplace_back(R"re(TOKEN_ADJUST_PRIVILEGES)re");
  out.emplace_back(R"re(TOKEN_PRIVILEGES)re");
  out.emplace_back(R"re(TOKEN_ALL_ACCESS)re");
  out.emplace_back(R"re(TOKEN_ASSIGN_PRIMARY)re");
  out.emplace_back(R"re(TOKEN_ELEVATION)re");
  out.emplace_back(R"re(TOKEN_INFORMATION_CLASS)re");
  out.emplace_back(R"re(TOKEN_QUERY)re");
  out.emplace_back(R"re(FromBase64String)re");
  out.emplace_back(R"re(IO\.MemoryStream)re");
  out.emplace_back(R"re(Metasploit)re");
  out.emplace_back(R"re(Meterpreter)re");
  out.emplace_back(R"re(Advapi32\.dll)re");
  out.emplace_back(R"re(ntdll\.dll)re");
  out.emplace_back(R"re(secur32\.dll)re");
  out.emplace_back(R"re(user32\.dll)re");
  out.emplace_back(R"re(GetDelegateForFunctionPointer)re");
  out.emplace_back(R"re(System\.Reflection\.AssemblyName)re");
  out.emplace_back(R"re(System\.Reflection\.Emit\.AssemblyBuilderAccess)re");
  out.emplace_back(R"re(System\.MulticastDelegate)re");
  out.emplace_back(R"re(System\.Reflection\.CallingConventions)re");
  out.emplace_back(R"re(System\.Security\.Cryptography)re");
  out.emplace_back(R"re(System\.Security\.Cryptography\.AesCryptoServiceProvider)re");
  out.emplace_back(R"re(0x4e,0x99,0x06,0xe8,0xfc,0xb6,0x6c,0xc9,0xfa,0xf4)re");
  out.emplace_back(R"re(Groups\.User\.Properties\.cpassword)re");
  out.emplace_back(R"re(ScheduledTasks\.Task\.Properties\.cpassword)re");
  out.emplace_back(R"re(System\.Management\.Automation\.WindowsErrorReporting)re");
  out.emplace_back(R"re(MiniDumpWriteDump)re");
  out.emplace_back(R"re(System\.Runtime\.InteropServices)re");
  out.emplace_back(R"re(System\.Runtime\.InteropServices\.Marshal)re");
  out.emplace_back(R"re(System\.Runtime\.InteropServices\.MarshalAsAttribute)re");
  out.emplace_back(R"re(System\.Runtime\.InteropServices\.UnmanagedTypes)re");
  out.emplace_back(R"re(System\.Runtime\.InteropServices\.HandleRef)re");
  out.emplace_back(R"re(kernel32\.dll)re");
  out.emplace_back(R"re(msvcrt\.dll)re");
  out.emplace_back(R"re(OpenProcess)re");
  out.emplace_back(R"re(VirtualAllocEx)re");
  out.emplace_back(R"re(VirtualAlloc)re");
  out.emplace_back(R"re(WriteProcessMemory)re");
  out.emplace_back(R"re(GetModuleHandle)re");
  out.emplace_back(R"re(GetProcAddress)re");
  out.emplace_back(R"re(VirtualProtect)re");
  out.emplace_back(R"re(CreateRemoteThread)re");
  out.emplace_back(R"re(CreateThread)re");
  out.emplace_back(R"re(CloseHandle)re");
  out.emplace_back(R"re(System\.Net\.HttpWebClient)re");
  out.emplace_back(R"re(System\.Net\.WebClient)re");
  out.emplace_back(R"re(System\.Net\.HttpListener)re");
  out.emplace_back(R"re(Management\.Automation\.PSCredential)re");
  out.emplace_back(R"re(ConvertTo-SecureString)re");
  out.emplace_back(R"re(Security\.Cryptography\.CryptoStream)re");
  out.emplace_back(R"re(\[System\.Convert\]::ToBase64String)re");
  out.emplace_back(R"re(System\.Net\.Sockets\.Socket)re");
  out.emplace_back(R"re(MMC20\.Application)re");
  out.emplace_back(R"re(ActiveView\.ExecuteShellCommand)re");
  out.emplace_back(R"re(\.value\.toString())re");
  out.emplace_back(R"re(-version 2)re");
  out.emplace_back(R"re(amsiInitFailed)re");
  // White space is required on both sides, so "powershell -enc abc" matches through " -enc ",
  // while a text that ends in "-enc" does not.
  out.emplace_back(R"re(\s-(?:e|en|enc|enco|encod|encode|encoded|encodedc|encodedco|encodedcom|encodedcomm|encodedcomma|encodedcomman|encodedcommand|ec)\s)re");
  out.emplace_back(R"re(\[Ref\]\.Assembly\.GetType)re");
  // A dot does not match a line feed, so in this entry and the two MpPreference ones both parts
  // must stand on the same line.
  out.emplace_back(R"re((?i)(echo.*)(\| powershell.*\-C))re");
  out.emplace_back(R"re(Add-MpPreference.*-ExclusionPath)re");
  out.emplace_back(R"re(Set-MpPreference.*-DisableRealTimeMonitoring)re");
  out.emplace_back(R"re(.*nslookup.*)re");
  out.emplace_back(R"re(Invoke-Expression)re");
  out.emplace_back(R"re(Get-WmiObject)re");
  out.emplace_back(R"re(Win32_Shadowcopy)re");
  out.emplace_back(R"re(SysWOW64)re");
  return out;
}

const std::vector<std::string>& SUSPICIOUS_STRINGS() {
  static const std::vector<std::string> list = _suspicious_strings_list();
  return list;
}

// The static is initialized once, even with several threads calling. A fragment that does not
// compile makes the whole pattern raise ValueError, and since a failed initialization is not kept,
// the next call tries again.
std::shared_ptr<const RegexPattern> SUSPICIOUS_STRING_REGEX() {
  static const std::shared_ptr<const RegexPattern> regex = [] {
    std::string joined;
    for (const auto& fragment : SUSPICIOUS_STRINGS()) {
      if (!joined.empty()) joined += '|';
      joined += fragment;
    }
    return std::make_shared<const RegexPattern>("(" + joined + ")", RegexPattern::kCaseless | RegexPattern::kMultiline);
  }();
  return regex;
}

// Each pass works on the result of the one before, and the empty pair of quotes must come last.
// From ""+"" the first pass cuts the middle three characters and leaves "", which the last pass
// removes; with the pair first, a lone + would remain.
std::string remove_concats(std::string_view text) {
  std::string out(text);
  for (std::string_view seq : {std::string_view("\"+\""), std::string_view("\" + \""), std::string_view("'+'"),
                               std::string_view("' + '"), std::string_view("\"\"")}) {
    out = replace_all(std::move(out), seq);
  }
  return out;
}

// Turns I`E`X into IEX. Going byte by byte is sound because a backtick never occurs inside a
// multi-byte UTF-8 sequence.
std::string remove_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '`') out.push_back(c);
  }
  return out;
}

// Fills the output from its end while reading the input from its start, so i + end equals the text
// size after each round. A character's bytes keep their order: "aé" (61 C3 A9) becomes C3 A9 61,
// where a plain byte reversal would break the sequence.
std::string reverse_characters(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t i = 0;
  std::size_t end = text.size();
  while (i < text.size()) {
    std::size_t next = i;
    utf8_next(text, next);  // a byte that starts no valid sequence is a character of its own
    const std::size_t len = next - i;
    end -= len;
    std::copy_n(text.data() + i, len, out.data() + end);
    i += len;
  }
  return out;
}

// Each check starts from the original text, so the rewrites are not combined. The unchanged text
// goes first, as it needs no copy. An exception from one check ends the test before the later ones
// run.
bool WhitelistRegex::whitelist_test_str(std::string_view test_str) const {
  return _check_whitelist(test_str) || _check_remove_concats(test_str) || _check_remove_escapes(test_str) ||
         _check_reverse_str(test_str);
}

bool WhitelistRegex::_check_whitelist(std::string_view test_str) const {
  // The pattern given to the constructor must not be null, as the checks use it directly.
  return _whitelist_regex_list->search(test_str);
}

bool WhitelistRegex::_check_remove_concats(std::string_view test_str) const {
  // The temporary string lives until search returns, so the view passed to it stays valid.
  return _whitelist_regex_list->search(remove_concats(test_str));
}

bool WhitelistRegex::_check_remove_escapes(std::string_view test_str) const {
  return _whitelist_regex_list->search(remove_escapes(test_str));
}

bool WhitelistRegex::_check_reverse_str(std::string_view test_str) const {
  return _whitelist_regex_list->search(reverse_characters(test_str));
}

}  // namespace qor
