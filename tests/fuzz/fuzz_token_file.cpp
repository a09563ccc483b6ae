// Fuzzes the token file reader over a real file: any content gives none
// (empty) or a token without a trailing CR/LF run, and a file that ended in
// CR or LF holds exactly the returned token afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "server/qor_ObelonClientTokenManager.hpp"

namespace {

const std::string& token_path() {
  static const std::string path = [] {
    char pattern[] = "/tmp/fuzz_token_file.XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr) std::abort();
    static std::string folder;
    folder = dir;
    std::atexit([] { std::filesystem::remove_all(folder); });
    return folder + "/tbf";
  }();
  return path;
}

qor::ObelonClientTokenManager& token_file_manager() {
  static qor::ObelonClientTokenManager* instance = [] {
    qor::ObelonClientTokenManager::Seams seams;
    qor::EnrolmentHostFacts facts;
    facts.fqdn = [] { return std::optional<std::string>(); };
    facts.operating_system = [] { return std::string(); };
    facts.ipv4_addresses = [] { return std::vector<std::string>{}; };
    facts.application_version = [] { return std::string(); };
    seams.host_facts = facts;
    return new qor::ObelonClientTokenManager(token_path(), std::nullopt, nullptr, "127.0.0.1", "/api/authorize",
                                             true, false, seams);
  }();
  return *instance;
}

std::string read_back() {
  std::ifstream in(token_path(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(token_path(), std::ios::binary | std::ios::trunc);
    out << content;
  }
  const std::optional<std::string> token = token_file_manager()._load_from_file();
  if (content.empty()) {
    if (token) __builtin_trap();
    return 0;
  }
  if (!token) __builtin_trap();
  if (!token->empty() && (token->back() == '\n' || token->back() == '\r')) __builtin_trap();
  if (content.compare(0, token->size(), *token) != 0) __builtin_trap();
  const char last = content.back();
  if (last == '\n' || last == '\r') {
    if (read_back() != *token) __builtin_trap();
  } else if (*token != content) {
    __builtin_trap();
  }
  return 0;
}
