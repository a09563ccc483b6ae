// Makes local override files at test time: RSA and EC keys, PKCS#1 v1.5 /
// PSS signatures, AES-CTR payloads with PKCS#7 padding, and the text layers
// (Base64 lines with comments). Header-only so the benchmarks can use it.
// Test code only; every function is stateless.
#pragma once

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/qor_pinning.hpp"

namespace qor::test {

inline EvpPkeyPtr make_rsa_key(unsigned bits = 2048) {
  EvpPkeyPtr key(EVP_RSA_gen(bits));
  if (!key) throw std::runtime_error("RSA key generation failed");
  return key;
}

inline EvpPkeyPtr make_ec_key() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

inline std::string public_pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (PEM_write_bio_PUBKEY(bio.get(), key) != 1) throw std::runtime_error("PEM write failed");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A public-only copy of `key` (through its PEM text).
inline EvpPkeyPtr public_half_of(EVP_PKEY* key) {
  const std::string pem = public_pem_of(key);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return EvpPkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

inline EvpPkeyPtr load_private_pem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("private key PEM unreadable");
  return key;
}

enum class SignPadding { Pkcs1, Pss };

// The signature over `message` (RSA: PKCS#1 v1.5 or PSS; EC: DER ECDSA).
inline std::string sign_message(EVP_PKEY* private_key, std::string_view message, const EVP_MD* md = EVP_sha256(),
                                SignPadding padding = SignPadding::Pkcs1) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, private_key) != 1) throw std::runtime_error("sign init");
  if (EVP_PKEY_base_id(private_key) == EVP_PKEY_RSA) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, padding == SignPadding::Pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING);
  }
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data, message.size()) != 1) throw std::runtime_error("sign size");
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data, message.size()) != 1) {
    throw std::runtime_error("sign");
  }
  signature.resize(length);
  return signature;
}

inline std::string pkcs7_pad(std::string_view text) {
  const std::size_t n = 16 - text.size() % 16;
  std::string out(text);
  out.append(n, static_cast<char>(n));
  return out;
}

// AES-CTR of `bytes` (no padding added) under the counter block `iv`.
inline std::string aes_ctr(std::string_view key, std::string_view iv, std::string_view bytes) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ctr() : key.size() == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  std::string out(bytes.size() + 16, '\0');
  int n = 0, f = 0;
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &f);
  out.resize(static_cast<std::size_t>(n + f));
  return out;
}

// The payload: the counter block, then the cipher text of the padded text.
inline std::string encrypt_payload(std::string_view key, std::string_view text,
                                   std::string iv = std::string("0123456789abcdef")) {
  return iv + aes_ctr(key, iv, pkcs7_pad(text));
}

inline std::string b64encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Signature, then the message.
inline std::string signed_message(EVP_PKEY* private_key, std::string_view message) {
  return sign_message(private_key, message) + std::string(message);
}

// The text of an override file carrying `json_text`: Base64 of the signed
// Base64 of the payload, cut into lines of `width` characters, with a
// comment line in front and one between the lines.
inline std::string override_file_text(EVP_PKEY* private_key, std::string_view aes_key, std::string_view json_text,
                                      std::size_t width = 64) {
  const std::string message = b64encode(encrypt_payload(aes_key, json_text));
  const std::string outer = b64encode(signed_message(private_key, message));
  std::string text = "# Obelon local settings override\n";
  for (std::size_t i = 0; i < outer.size(); i += width) {
    text += outer.substr(i, width);
    text += "\n";
    if (i == 0) text += "# issued for one host\n";
  }
  return text;
}

}  // namespace qor::test
