// Replay main for the fuzz harnesses of tests/fuzz/ in the ordinary builds.
//
//   qor_fuzz_replays HARNESS [FILE|FOLDER...]
//
// Every harness is linked into this one program, each registered under its
// name ("fuzz_json_loads") by its generated wrapper. Runs the harness's own
// corpus (QOR_FUZZ_CORPUS_ROOT/<harness>/, tests/fuzz/corpus/<harness>/;
// missing means empty) and then every file or folder named after it; a
// folder stands for the regular files directly inside it, in name order.
// Each file's bytes go once through the harness's LLVMFuzzerTestOneInput, so
// the sanitizer builds run every corpus input as a regression case. Exits 0
// when every input ran through (a sanitizer report or a crash ends the
// process on its own), 2 when the harness is unknown or a named file cannot
// be read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ReplayEntry {
  int (*entry)(const uint8_t*, size_t) = nullptr;
  int (*init)(int*, char***) = nullptr;
};

std::map<std::string, ReplayEntry>& replay_registry() {
  static std::map<std::string, ReplayEntry> registry;
  return registry;
}

bool replay_read_file(const fs::path& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool replay_collect(const fs::path& arg, std::vector<fs::path>& files) {
  std::error_code ec;
  if (fs::is_directory(arg, ec)) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(arg, ec)) {
      if (entry.is_regular_file(ec)) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return !ec;
  }
  if (!fs::exists(arg, ec)) return false;
  files.push_back(arg);
  return true;
}

}  // namespace

// Called by each harness wrapper during static initialisation.
void qor_fuzz_register(const char* name, int (*entry)(const uint8_t*, size_t), int (*init)(int*, char***)) {
  replay_registry()[name] = ReplayEntry{entry, init};
}

int main(int argc, char** argv) {
  const auto& registry = replay_registry();
  const auto found = argc > 1 ? registry.find(argv[1]) : registry.end();
  if (found == registry.end()) {
    std::fprintf(stderr, "usage: %s HARNESS [FILE|FOLDER...]\nharnesses:", argv[0]);
    for (const auto& [name, entry] : registry) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const std::string harness = found->first;
  const ReplayEntry entry = found->second;
  // The harness sees its own name as the program name, as under libFuzzer.
  argv[1] = argv[0];
  --argc;
  ++argv;
  if (entry.init) entry.init(&argc, &argv);
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path corpus = fs::path(QOR_FUZZ_CORPUS_ROOT) / harness;
  if (fs::is_directory(corpus, ec)) replay_collect(corpus, files);
  for (int i = 1; i < argc; ++i) {
    if (!replay_collect(argv[i], files)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
  }
  std::vector<uint8_t> bytes;
  for (const auto& file : files) {
    if (!replay_read_file(file, bytes)) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
    std::fprintf(stderr, "replay %s (%zu bytes)\n", file.c_str(), bytes.size());
    // A heap block of exactly the input's size, so reads past the end show.
    std::vector<uint8_t> input(bytes);
    static const uint8_t empty = 0;
    entry.entry(input.empty() ? &empty : input.data(), input.size());
  }
  std::printf("%s: replayed %zu inputs\n", harness.c_str(), files.size());
  return 0;
}
