// The two steps that open the envelope of a server-issued local override
// file: the RSA signature check that splits a signed message into its
// 256-byte signature and the message behind it, and the AES-CTR decryption
// of the payload (16-byte counter block, then the cipher text of the
// PKCS#7-padded UTF-8 text).
//
// Every function is stateless: each call builds its own OpenSSL contexts and
// frees them on return, so any thread may call any of them at once. Nothing
// blocks. The trace lines go to the logger's verbose level, which is
// compiled out: neither their texts nor their lazy arguments are made.
// Failure texts never quote the payload or the key: they name the step,
// lengths and positions only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/qor_errors.hpp"
#include "common/qor_logtools.hpp"
#include "server/qor_pinning.hpp"

namespace qor {

// The byte length of the signature at the front of a signed message (the
// modulus length of an RSA-2048 key). The split never follows the key size.
inline constexpr std::size_t ENVELOPE_SIGNATURE_SIZE = 256;

// The signature does not verify under the key (wrong key, altered bytes,
// another padding or digest, a signature of the wrong length).
class InvalidSignature : public PyError {
 public:
  InvalidSignature() : PyError("Invalid Signature") {}
  std::string_view type_name() const override { return "InvalidSignature"; }
};

// The check could not be made: a key that is not an RSA public key, or a
// failure inside the crypto library.
class SignatureCheckError : public PyError {
 public:
  using PyError::PyError;
  std::string_view type_name() const override { return "SignatureCheckError"; }
};

// The module logger, "qor_signed_envelope".
const LoggingModule& signed_envelope_logger();

// The message behind the signature of `data`, byte for byte, once the
// RSASSA-PKCS1-v1_5 SHA-256 signature over it verifies under
// `rsa_public_key`. InvalidSignature when it does not; SignatureCheckError
// for a key that is not RSA or a library failure. `logger` null: the module
// logger.
std::string verify_with_rsa_public_key(std::string_view data, EVP_PKEY* rsa_public_key,
                                       const LoggingModule* logger = nullptr);

// A public key of any type from PEM (SubjectPublicKeyInfo) text; ValueError
// when the text holds none.
EvpPkeyPtr load_pem_public_key_for_verify_with_rsa(std::string_view data);

// The text of an encrypted payload: AES-CTR (key of 16, 24 or 32 bytes)
// under the counter block in the first 16 bytes, PKCS#7 unpadding with
// 16-byte blocks, strict UTF-8 (a leading U+FEFF stays). ValueError for a
// bad key or counter block length, bad padding or bad UTF-8.
std::string decrypt_with_aes(std::string_view data, std::string_view aes_key, const LoggingModule* logger = nullptr);

// PKCS#7 unpadding with 16-byte blocks; ValueError("Invalid padding bytes.").
std::string _unpad_text_for_decrypt_with_aes(std::string_view padded_text);

// The offset of the first byte that does not begin a valid UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF refused), or
// npos when the whole text is valid.
std::size_t first_invalid_utf8_offset(std::string_view text);

}  // namespace qor
