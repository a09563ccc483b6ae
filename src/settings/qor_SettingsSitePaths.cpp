/*
 * Builds the agent's site directories from the platform name and compares paths as the host sees
 * them. A base list chosen per platform is joined with the caller's parts by text alone. The
 * confinement check then splits a path into folded names and repeats the comparison after links
 * are resolved. HostPath records a path's folded text, its resolved text and its file identity,
 * and relation_to weighs these from one object to another. Name folding underlies both kinds of
 * comparison, so a change there shifts their results together.
 */
#include "settings/qor_SettingsSitePaths.hpp"

#include <sys/stat.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "common/qor_errors.hpp"
#include "common/qor_version.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "common/qor_stringtools.hpp"

namespace qor {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast is required: tolower is undefined for a negative char, which UTF-8 bytes are where
  // char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The fixed leading components of the three site directories.
struct SiteBases {
  std::vector<std::string> data;
  std::vector<std::string> logs;
  std::vector<std::string> debug;
  char separator = '/';
};

std::vector<std::string> product_folders_three() {
  return {std::string(version::company_name), ascii_title_case(version::product_name), ascii_title_case(version::product_part)};
}

// Worked out afresh on each call. In each branch the first element of a list is the absolute root,
// which join_all relies on, and debug is copied from a finished list before its own folder is
// added.
SiteBases site_bases() {
  const std::string system = PLATFORM_SYSTEM();
  SiteBases b;
  auto with = [](std::string base, const std::vector<std::string>& folders) {
    std::vector<std::string> v{std::move(base)};
    v.insert(v.end(), folders.begin(), folders.end());
    return v;
  };
  if (system == "Darwin") {
    b.data = with("/Library/Application Support", product_folders_three());
    b.logs = with("/Library/Logs", product_folders_three());
    b.debug = b.data;
    b.debug.push_back("Debug");
  } else if (system == "Linux") {
    b.data = with("/var/lib", {lower(version::product_full_name)});
    b.logs = with("/var/log", {lower(version::product_full_name)});
    // Debug sits under the logs here but under the data directory on the other two platforms;
    // either way it lies below a directory that is_confined_to_site_directories accepts.
    b.debug = b.logs;
    b.debug.push_back("debug");
  } else if (system == "Windows") {
    // The all-users application-data folder; this build does not ask the
    // Windows shell for it.
    b.separator = '\\';
    b.data = with("C:\\ProgramData", product_folders_three());
    b.logs = b.data;
    b.logs.push_back("Logs");
    b.debug = b.data;
    b.debug.push_back("Debug");
  } else {
    throw RuntimeError("Unable to assign paths for platform: " + system);
  }
  return b;
}

// Needs a non-empty `fixed`, as its first element becomes the start of the path. A part that
// begins with `sep` discards the whole base: with '/', the parts {"a", "/x"} give "/x".
std::string join_all(const std::vector<std::string>& fixed, const std::vector<std::string>& parts, char sep) {
  std::vector<std::string> rest(fixed.begin() + 1, fixed.end());
  rest.insert(rest.end(), parts.begin(), parts.end());
  return site_path_join(fixed.front(), rest, sep);
}

}  // namespace

std::string PLATFORM_SYSTEM() { return platform_facts().system; }

const std::string& LOG_FILE_FULLNAME() {
  static const std::string name = lower(version::product_full_name) + ".log";
  return name;
}

const std::string& HONEYFILE_CONTENTS_RAW() {
  static const std::string text =
      "01010100 01101000 01101001 01110011 00100000 01100100 01100101 01100011 01101111 01111001 00100000 "
      "01100110 01101001 01101100 01100101 00100000 01101001 01110011 00100000 01110111 01100001 01110100 "
      "01100011 01101000 01100101 01100100 00111011 00100000 01101111 01110000 01100101 01101110 01101001 "
      "01101110 01100111 00100000 01101001 01110011 00100000 01110010 01100101 01110000 01101111 01110010 "
      "01110100 01100101 01100100 00101110";
  return text;
}

// Worked through: "/a" with {"b", "/c", "d"} becomes "/a/b", then "/c", then "/c/d". An empty part
// turns "/a" into "/a/" but leaves "/a/" as it is, so separators do not double.
std::string site_path_join(std::string_view first, const std::vector<std::string>& more, char separator) {
  std::string path(first);
  for (const std::string& part : more) {
    if (!part.empty() && part.front() == separator) {
      path = part;
    } else if (path.empty() || path.back() == separator) {
      path += part;
    } else {
      path += separator;
      path += part;
    }
  }
  return path;
}

std::string path_directory_part(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // The slash is kept at first so that a file in the root yields "/" and not an empty text: "/x"
  // gives "/", while "/usr/bin/x" gives "/usr/bin/" and then "/usr/bin".
  std::string head(path.substr(0, slash + 1));
  if (head.find_first_not_of('/') == std::string::npos) return head;
  while (!head.empty() && head.back() == '/') head.pop_back();
  return head;
}

std::string get_site_data_path_of(const std::vector<std::string>& parts) {
  const SiteBases b = site_bases();
  return join_all(b.data, parts, b.separator);
}

std::string get_site_logs_path_of(const std::vector<std::string>& parts) {
  const SiteBases b = site_bases();
  return join_all(b.logs, parts, b.separator);
}

std::string get_site_debug_logs_path_of(const std::vector<std::string>& parts) {
  const SiteBases b = site_bases();
  return join_all(b.debug, parts, b.separator);
}

std::string get_sys_executable_directory() { return path_directory_part(platform_facts().executable); }

std::string get_sys_executable_directory_path_of(const std::vector<std::string>& parts) {
  return site_path_join(get_sys_executable_directory(), parts);
}

Json try_select_first_existing_file(const std::vector<std::string>& file_list, const Json& default_value) {
  for (const std::string& candidate : file_list) {
    struct stat st {};
    // Any stat failure, be it a missing file or a denied folder, just moves on to the next
    // candidate. The logical candidate is returned, not its host_path() form.
    if (::stat(host_path(candidate).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return default_value;
}

namespace {

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, compare below
    // 0x20 and get every non-ASCII name refused.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// The names of an absolute path, each folded as a volume compares names.
std::vector<std::string> folded_names(const std::string& path) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // Empty pieces are skipped, so "/a//b" gives {"a", "b"}. A missing slash is clamped to the
  // text's size, which yields the last name and then moves start past the end to finish the loop.
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) names.push_back(fold_as_volume_name(std::string_view(path).substr(start, slash - start)));
    start = slash + 1;
  }
  return names;
}

}  // namespace

bool is_confined_to_site_directories(std::string_view logical_path) {
  namespace fs = std::filesystem;
  if (logical_path.empty() || has_control_character(logical_path)) return false;
  const fs::path path{std::string(logical_path)};
  if (!path.is_absolute()) return false;
  // Tested on the path as given, because lexically_normal would fold ".." away as text, which can
  // name another place than the host reaches when the segment before it is a link.
  for (const auto& segment : path) {
    if (segment == "..") return false;
  }
  const std::string norm = path.lexically_normal().string();
  // Compared name by name as the volume compares names: the data directory
  // spelled in other letter case is the same folder there. (Each name is
  // folded on its own, so a character that folds to "/" joins no names.)
  auto below = [](const std::string& child, const std::string& dir) {
    const std::vector<std::string> child_names = folded_names(child);
    const std::vector<std::string> dir_names = folded_names(dir);
    // The strict size test refuses the directory itself and also keeps std::equal from reading
    // past the child's names. Whole names are compared, so "/var/logs/a" is not below "/var/log".
    return child_names.size() > dir_names.size() && std::equal(dir_names.begin(), dir_names.end(), child_names.begin());
  };
  std::error_code ec;
  for (const std::string& dir : {get_site_data_path(), get_site_logs_path()}) {
    if (!below(norm, dir)) continue;
    // Links on the host must not lead out of the directory either.
    const fs::path host_dir = fs::weakly_canonical(host_path(dir), ec);
    // On an error the returned path is empty and would split into no names, which every non-empty
    // child counts as below; hence the refusal here.
    if (ec) return false;
    // weakly_canonical resolves the part that exists and appends the rest, so a file not yet
    // created can be checked too.
    const fs::path host_child = fs::weakly_canonical(host_path(norm), ec);
    if (ec) return false;
    // Both sides are resolved, since the site directory may itself be reached through a link. A
    // miss here still lets the other directory be tried.
    if (below(host_child.string(), host_dir.string())) return true;
  }
  return false;
}

namespace {

std::string without_trailing_separators(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Normalising keeps one trailing slash, so it is cut afterwards: "/a/./b//" becomes "/a/b/" and
// then "/a/b". The root stays "/".
std::string lexically_normal_text(std::string_view text) {
  return without_trailing_separators(std::filesystem::path(std::string(text)).lexically_normal().string());
}

// How two normal path texts stand to each other.
PathRelation text_relation(const std::string& first, const std::string& second) {
  if (first == second) return PathRelation::kSame;
  const auto below = [](const std::string& child, const std::string& dir) {
    if (dir.empty() || child.size() <= dir.size() || child.compare(0, dir.size(), dir) != 0) return false;
    // A prefix counts only at a name boundary: "/a/bc" is not inside "/a/b", as 'c' follows the
    // prefix. The root already ends in '/', so the character after it is not tested.
    return dir.back() == '/' || child[dir.size()] == '/';
  };
  if (below(first, second)) return PathRelation::kInside;
  if (below(second, first)) return PathRelation::kHolds;
  return PathRelation::kUnrelated;
}

}  // namespace

std::string fold_as_volume_name(std::string_view text) {
  // For pure ASCII the fold is plain lower-casing, so ICU is not needed.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return lower(text);
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  // If ICU fails, here or in the normalising below, ASCII letters are still folded but other
  // characters compare byte for byte. The instance is a shared one owned by ICU and must not be
  // deleted.
  if (U_FAILURE(status)) return lower(text);
  const icu::UnicodeString folded =
      fold->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                      status);
  if (U_FAILURE(status)) return lower(text);
  std::string out;
  folded.toUTF8String(out);
  return out;
}

PathRelation lexical_path_relation(std::string_view first, std::string_view second) {
  if (first.empty() || second.empty()) return PathRelation::kUnrelated;
  return text_relation(fold_as_volume_name(lexically_normal_text(first)),
                       fold_as_volume_name(lexically_normal_text(second)));
}

HostPath::HostPath(std::string_view logical_path) {
  namespace fs = std::filesystem;
  // An empty lexical_ marks the empty path, which relation_to tests first.
  if (logical_path.empty()) return;
  const std::string normal = lexically_normal_text(logical_path);
  lexical_ = fold_as_volume_name(normal);
  // The host gets the unfolded text; the folded one could name a different file on a volume that
  // distinguishes case.
  const std::string on_host = host_path(normal);
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(on_host, ec);
  if (!ec) resolved_ = fold_as_volume_name(without_trailing_separators(resolved.string()));
  struct stat st {};
  // stat follows links, so a link records the identity of its target. On failure exists_ stays
  // false and the zero device and inode are not compared.
  if (::stat(on_host.c_str(), &st) == 0) {
    exists_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
}

// Every test for sameness runs before an inside or holding answer is given. If "/a/l" links to
// "/a", the texts say inside, yet the resolved paths match and the result is kSame.
PathRelation HostPath::relation_to(const HostPath& other) const {
  if (lexical_.empty() || other.lexical_.empty()) return PathRelation::kUnrelated;
  const PathRelation lexical = text_relation(lexical_, other.lexical_);
  if (lexical == PathRelation::kSame) return lexical;
  PathRelation resolved = PathRelation::kUnrelated;
  if (!resolved_.empty() && !other.resolved_.empty()) {
    resolved = text_relation(resolved_, other.resolved_);
    if (resolved == PathRelation::kSame) return resolved;
  }
  // Inode numbers are unique only within one device, so both must match. The exists_ tests keep
  // two missing files, both left at zero, from passing as one.
  if (exists_ && other.exists_ && device_ == other.device_ && inode_ == other.inode_) return PathRelation::kSame;
  // When neither view finds sameness, the lexical relation wins over the resolved one.
  return lexical != PathRelation::kUnrelated ? lexical : resolved;
}

PathRelation host_path_relation(std::string_view first, std::string_view second) {
  return HostPath(first).relation_to(HostPath(second));
}

bool names_same_host_path(std::string_view first, std::string_view second) {
  return host_path_relation(first, second) == PathRelation::kSame;
}

}  // namespace qor
