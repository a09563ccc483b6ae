#include "server/qor_pinning.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "common/qor_errors.hpp"
#include "common/qor_mapping.hpp"

namespace qor {

namespace {

constexpr std::size_t kPartCount = 4;

enum class StepOp { Xor, Vigenere };
enum class KeySource { ServerTargetPublicKey, UpdateScriptPublicKey };

// One transformation of one part of the stored material, keyed by a slice
// of one public-key constant's text. The slices lie in the modulus region
// of the base64 text, which differs from key to key.
struct AssemblyStep {
  std::size_t part;
  StepOp op;
  KeySource source;
  std::size_t offset;
  std::size_t length;  // at least 8, so every step keeps its part at 8 bytes
};

constexpr std::array<AssemblyStep, 6> kAssemblySteps = {{
    {0, StepOp::Vigenere, KeySource::UpdateScriptPublicKey, 137, 11},
    {1, StepOp::Xor, KeySource::ServerTargetPublicKey, 211, 8},
    {2, StepOp::Xor, KeySource::UpdateScriptPublicKey, 293, 9},
    {3, StepOp::Vigenere, KeySource::ServerTargetPublicKey, 377, 13},
    {1, StepOp::Vigenere, KeySource::UpdateScriptPublicKey, 419, 8},
    {2, StepOp::Xor, KeySource::ServerTargetPublicKey, 463, 10},
}};

// The order in which the transformed parts are joined.
constexpr std::array<std::size_t, kPartCount> kJoinOrder = {2, 0, 3, 1};

std::string_view key_text(KeySource source) {
  return source == KeySource::ServerTargetPublicKey ? server_target_public_key : update_script_public_key;
}

}  // namespace

std::vector<std::string> split_bytes(std::string_view data, long long n) {
  if (n == 0) throw ZeroDivisionError("integer division or modulo by zero");
  std::vector<std::string> parts;
  if (n < 0) return parts;
  const std::size_t size = data.size() / static_cast<std::size_t>(n);
  parts.reserve(static_cast<std::size_t>(n));
  for (long long i = 0; i < n; ++i) {
    parts.emplace_back(data.substr(static_cast<std::size_t>(i) * size, size));
  }
  return parts;
}

std::string xor_bytes(std::string_view data1, std::string_view data2) {
  const std::size_t n = std::min(data1.size(), data2.size());
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(data1[i] ^ data2[i]);
  return out;
}

std::string vigenere_cipher_bytes(std::string_view data, std::string_view key) {
  if (key.empty()) throw ZeroDivisionError("integer division or modulo by zero");
  std::string out(data.size(), '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto d = static_cast<std::uint8_t>(data[i]);
    const auto k = static_cast<std::uint8_t>(key[i % key.size()]);
    out[i] = static_cast<char>(static_cast<std::uint8_t>(d - k));  // mod 256
  }
  return out;
}

std::string decode_trust_constant(std::string_view base64_text) {
  std::optional<std::string> bytes = b64decode_strict(base64_text);
  if (!bytes) throw ValueError("Invalid base64-encoded trust constant");
  return std::move(*bytes);
}

std::string calculate_lbf_value() {
  std::vector<std::string> parts = split_bytes(decode_trust_constant(server_target_scrypt_key), kPartCount);
  for (const AssemblyStep& step : kAssemblySteps) {
    const std::string_view text = key_text(step.source);
    if (text.size() < step.offset + step.length) throw ValueError("Built-in public key text is too short");
    const std::string_view key = text.substr(step.offset, step.length);
    std::string& part = parts.at(step.part);
    part = step.op == StepOp::Xor ? xor_bytes(part, key) : vigenere_cipher_bytes(part, key);
  }
  std::string joined;
  for (std::size_t index : kJoinOrder) joined += parts[index];
  return joined;
}

std::string get_server_target_scrypt_key_as_bytes() { return calculate_lbf_value(); }

std::string get_server_target_public_key_as_bytes() { return decode_trust_constant(server_target_public_key); }

EvpPkeyPtr load_public_key_from_pem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) throw ValueError("Could not read the public key text");
  EvpPkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    throw ValueError("Could not deserialize the public key");
  }
  return key;
}

EvpPkeyPtr get_server_target_public_key() {
  return load_public_key_from_pem(get_server_target_public_key_as_bytes());
}

}  // namespace qor
