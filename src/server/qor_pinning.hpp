// The trust material built into the agent and the byte routines that go
// with it.
//
// The four constants are base64 texts compiled in from the deployment's
// trust folder (cmake/qor_trust.cmake; development builds generate their
// own): the certificate bundle the server connections trust, the RSA public
// key that verifies server-issued files, the RSA public key that verifies
// update scripts, and the stored, scrambled form of the AES-256 key for
// server-issued encrypted files. That key is assembled at run time from the
// stored material and slices of the two public-key texts; it is the same in
// every agent of a deployment, only scrambled, so it protects content in
// transit, not from someone who holds an agent binary.
//
// Stateless: every function works from the constants alone and builds new
// objects, so any thread may call any of them. Nothing blocks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace qor {

extern const std::string_view ssl_ca_certs;              // base64 of five PEM certificates
extern const std::string_view server_target_public_key;  // base64 of RSA-2048 SPKI PEM
extern const std::string_view update_script_public_key;  // base64 of RSA-2048 SPKI PEM
extern const std::string_view server_target_scrypt_key;  // base64 of 32 scrambled bytes

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// `n` parts of len(data) / n bytes each (rounded down), in order; bytes past
// n * size belong to no part. n == 0 raises ZeroDivisionError; a negative n
// gives no parts.
std::vector<std::string> split_bytes(std::string_view data, long long n);
// Byte-wise exclusive or, as long as the shorter input.
std::string xor_bytes(std::string_view data1, std::string_view data2);
// (data byte - key byte) mod 256 with the key repeated and cut to the data's
// length; an empty key raises ZeroDivisionError, even for empty data.
std::string vigenere_cipher_bytes(std::string_view data, std::string_view key);

// The 32-byte key assembled from the stored material.
std::string calculate_lbf_value();
// The same, assembled afresh at every call.
std::string get_server_target_scrypt_key_as_bytes();
// The PEM text of the server-target public key.
std::string get_server_target_public_key_as_bytes();
// A new RSA public-key object loaded from that PEM text.
EvpPkeyPtr get_server_target_public_key();

// A public key loaded from SubjectPublicKeyInfo PEM text; raises ValueError
// when the text holds none.
EvpPkeyPtr load_public_key_from_pem(std::string_view pem);
// base64 text to bytes; raises ValueError for text that is not valid base64.
std::string decode_trust_constant(std::string_view base64_text);

}  // namespace qor
