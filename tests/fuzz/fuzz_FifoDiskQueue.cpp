// Fuzzes opening a disk-queue directory and draining it. The input is split
// at each line "##" into up to three parts: the "info.json" text (a lone
// "-" leaves the state file out), then the bytes of q00000 and of q00001.
// The queue is opened in a fresh temporary directory and popped dry; no
// record may be longer than the bytes given, a record pushed afterwards
// must come back unchanged, and after a close the folder must give exactly
// the one record left in it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_errors.hpp"
#include "storage/qor_FifoDiskQueue.hpp"

namespace {

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string_view> split_parts(std::string_view input) {
  std::vector<std::string_view> parts;
  constexpr std::string_view kSeparator = "\n##\n";
  while (parts.size() < 2) {
    const std::size_t at = input.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(input);
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  char pattern[] = "/tmp/qor-fuzz-queue-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 0;
  const std::filesystem::path root(pattern);
  const std::filesystem::path dir = root / "queue";
  std::filesystem::create_directory(dir);

  const std::vector<std::string_view> parts = split_parts(input);
  if (parts[0] != "-") write_bytes(dir / "info.json", parts[0]);
  if (parts.size() > 1) write_bytes(dir / "q00000", parts[1]);
  if (parts.size() > 2) write_bytes(dir / "q00001", parts[2]);

  try {
    qor::FifoDiskQueue queue(dir.string(), 3, 100000, 1 << 20);
    std::string last_empty;
    // Each pop takes at least one length field or drops a chunk: this ends.
    for (;;) {
      std::string record;
      try {
        record = queue.pop();
      } catch (const qor::Empty& e) {
        last_empty = e.what();
        break;
      }
      if (record.size() > size) __builtin_trap();
    }
    // Only a state that promises records its head chunk lacks ends early.
    if (queue.size() != 0 && last_empty != "File pointer is None") __builtin_trap();
    queue.push("after");
    if (queue.pop() != "after") __builtin_trap();
    // What the saved state and the files give afterwards is exactly the
    // record not yet taken: nothing taken or dropped comes back.
    queue.push("kept");
    queue.close();
    qor::FifoDiskQueue reopened(dir.string(), 3, 100000, 1 << 20);
    if (reopened.pop() != "kept") __builtin_trap();
    try {
      reopened.pop();
      __builtin_trap();
    } catch (const qor::Empty&) {
    }
  } catch (const qor::PyError&) {
    // A chunk file the damaged state names and that cannot be opened, or
    // limits a damaged count reaches.
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
