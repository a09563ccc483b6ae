// Fuzzes the local override file layers: the text lines and the lenient
// Base64, the envelope (signature check and AES-CTR decryption with a fixed
// key made for this run), the input as the file's whole text, and the input
// as the decrypted plaintext, both directly through the container checks
// and sealed in a valid envelope. A container that passes has non-empty
// overrides, and its containment copies are in place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../support/qor_override_files.hpp"
#include "settings/qor_ObelonAgentLocalSettingsOverrideAuditing.hpp"
#include "settings/qor_signed_envelope.hpp"

namespace {

struct FuzzOverrideKeys {
  qor::EvpPkeyPtr signer = qor::test::make_rsa_key(2048);
  qor::EvpPkeyPtr verifier = qor::test::public_half_of(signer.get());
  std::string aes = std::string(32, '\x21');
};
const FuzzOverrideKeys& fuzz_override_keys() {
  static const FuzzOverrideKeys keys;
  return keys;
}

// 2030-06-01T12:00:00Z
const std::chrono::system_clock::time_point kFuzzOverrideNow{std::chrono::seconds(1906545600)};

void check_override_container(const qor::OverrideContainer& container) {
  if (!container.overrides.is_object() || container.overrides.empty()) __builtin_trap();
  if (container.overrides.contains("qor.Containment.Enabled") &&
      container.overrides["qor.Containment.AlsoFileContainment"] != true) {
    __builtin_trap();
  }
}

void read_fuzz_override_text(std::string_view text) {
  const FuzzOverrideKeys& keys = fuzz_override_keys();
  try {
    check_override_container(
        qor::read_override_text(text, "fuzz.also", keys.verifier.get(), keys.aes, nullptr, kFuzzOverrideNow));
  } catch (const qor::PyError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const FuzzOverrideKeys& keys = fuzz_override_keys();
  try {
    (void)qor::b64decode_lenient(qor::override_content_of(text));
  } catch (const qor::ValueError&) {
  }
  try {
    (void)qor::verify_with_rsa_public_key(text, keys.verifier.get());
  } catch (const qor::PyError&) {
  }
  try {
    (void)qor::decrypt_with_aes(text, keys.aes);
  } catch (const qor::ValueError&) {
  }
  read_fuzz_override_text(text);
  if (qor::first_invalid_utf8_offset(text) != std::string_view::npos) return 0;
  try {
    check_override_container(qor::parse_override_container(text, "fuzz.also", kFuzzOverrideNow));
  } catch (const qor::PyError&) {
  }
  if (size <= 4096) read_fuzz_override_text(qor::test::override_file_text(keys.signer.get(), keys.aes, text, 60));
  return 0;
}
