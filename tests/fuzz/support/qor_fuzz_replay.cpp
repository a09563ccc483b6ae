// Replay main for the fuzz harnesses of tests/fuzz/ in the ordinary builds.
//
// Runs the harness's own corpus (the folder named after the program under
// QOR_FUZZ_CORPUS_ROOT, tests/fuzz/corpus/<harness>/; missing means empty) and then every file or
// folder named on the command line; a folder stands for the regular files
// directly inside it, in name order. Each file's bytes go once through the
// harness's LLVMFuzzerTestOneInput, so the sanitizer builds run every corpus
// input as a regression case. Exits 0 when every input ran through (a
// sanitizer report or a crash ends the process on its own), 2 when a named
// file cannot be read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool read_file(const fs::path& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool collect(const fs::path& arg, std::vector<fs::path>& files) {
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

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path corpus = fs::path(QOR_FUZZ_CORPUS_ROOT) / fs::path(argv[0]).filename();
  if (fs::is_directory(corpus, ec)) collect(corpus, files);
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], files)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
  }
  std::vector<uint8_t> bytes;
  for (const auto& file : files) {
    if (!read_file(file, bytes)) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
    std::fprintf(stderr, "replay %s (%zu bytes)\n", file.c_str(), bytes.size());
    // A heap block of exactly the input's size, so reads past the end show.
    std::vector<uint8_t> input(bytes);
    static const uint8_t empty = 0;
    LLVMFuzzerTestOneInput(input.empty() ? &empty : input.data(), input.size());
  }
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}
