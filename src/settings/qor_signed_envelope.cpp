#include "settings/qor_signed_envelope.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace qor {
namespace {

// The trace lines: written only when verbose logging is on, which a constant
// switches off, so the discarded branch evaluates none of the arguments.
#define QOR_ENVELOPE_TRACE(logger, ...)                            \
  do {                                                             \
    if constexpr (LoggingBase::_logger_is_verbose) {               \
      (logger).verbose(__VA_ARGS__);                               \
    }                                                              \
  } while (0)

constexpr std::size_t kAesBlockBytes = 16;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    throw SignatureCheckError("SHA-256 digest failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

const EVP_CIPHER* ctr_cipher_for(std::size_t key_length) {
  switch (key_length) {
    case 16: return EVP_aes_128_ctr();
    case 24: return EVP_aes_192_ctr();
    case 32: return EVP_aes_256_ctr();
    default: return nullptr;
  }
}

// Python's printable form of a byte string, for the trace lines only.
[[maybe_unused]] std::string bytes_text(std::string_view bytes) { return py_bytes_repr(bytes); }

// One DER element at `*p` of the expected tag (universal class), its
// content returned and `*p` moved past it; null when it is not there.
const unsigned char* der_element(const unsigned char** p, const unsigned char* end, int expected_tag,
                                 long* content_length) {
  if (*p >= end) return nullptr;
  const unsigned char* cursor = *p;
  long length = 0;
  int tag = 0, xclass = 0;
  const int flags = ASN1_get_object(&cursor, &length, &tag, &xclass, end - *p);
  if ((flags & 0x80) != 0 || tag != expected_tag || xclass != V_ASN1_UNIVERSAL || length > end - cursor) {
    return nullptr;
  }
  *content_length = length;
  *p = cursor + length;
  return cursor;
}

// An RSA SubjectPublicKeyInfo read field by field and built from its
// modulus and exponent; null for anything else (the caller then asks the
// library's generic reader, which tries every decoder it has and costs
// many times the signature check).
EvpPkeyPtr rsa_key_from_spki(const unsigned char* der, long length) {
  static const unsigned char kRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  const unsigned char* p = der;
  const unsigned char* const end = der + length;
  long n = 0;
  const unsigned char* spki = der_element(&p, end, V_ASN1_SEQUENCE, &n);
  if (spki == nullptr || p != end) return nullptr;
  const unsigned char* spki_end = spki + n;
  p = spki;
  const unsigned char* algorithm = der_element(&p, spki_end, V_ASN1_SEQUENCE, &n);
  if (algorithm == nullptr) return nullptr;
  const unsigned char* algorithm_end = algorithm + n;
  const unsigned char* q = algorithm;
  const unsigned char* oid = der_element(&q, algorithm_end, V_ASN1_OBJECT, &n);
  if (oid == nullptr || n != static_cast<long>(sizeof kRsaEncryption) ||
      std::memcmp(oid, kRsaEncryption, sizeof kRsaEncryption) != 0) {
    return nullptr;
  }
  const unsigned char* bits = der_element(&p, spki_end, V_ASN1_BIT_STRING, &n);
  if (bits == nullptr || p != spki_end || n < 1 || bits[0] != 0) return nullptr;
  const unsigned char* rsa_end = bits + n;
  p = bits + 1;
  const unsigned char* rsa = der_element(&p, rsa_end, V_ASN1_SEQUENCE, &n);
  if (rsa == nullptr || p != rsa_end) return nullptr;
  const unsigned char* fields_end = rsa + n;
  p = rsa;
  long modulus_length = 0, exponent_length = 0;
  const unsigned char* modulus = der_element(&p, fields_end, V_ASN1_INTEGER, &modulus_length);
  const unsigned char* exponent = der_element(&p, fields_end, V_ASN1_INTEGER, &exponent_length);
  if (modulus == nullptr || exponent == nullptr || p != fields_end || modulus_length < 1 || exponent_length < 1 ||
      (modulus[0] & 0x80) != 0 || (exponent[0] & 0x80) != 0) {
    return nullptr;
  }
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(BN_bin2bn(modulus, static_cast<int>(modulus_length), nullptr),
                                                   &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(BN_bin2bn(exponent, static_cast<int>(exponent_length), nullptr),
                                                   &BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!bn_n || !bn_e || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                 &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return EvpPkeyPtr(key);
}

}  // namespace

const LoggingModule& signed_envelope_logger() {
  static const LoggingModule logger("qor_signed_envelope");
  return logger;
}

std::size_t first_invalid_utf8_offset(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return i;
    }
    if (i + length > n) return i;
    if (s[i + 1] < low || s[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

std::string verify_with_rsa_public_key(std::string_view data, EVP_PKEY* rsa_public_key,
                                       const LoggingModule* logger) {
  const DefaultedLogger log = logger_or_default(logger, "qor_signed_envelope");
  QOR_ENVELOPE_TRACE(*log, "VerifyWithRsaPublicKey for %s Progressing.", log->logger_name());
  const std::string_view signature = data.substr(0, std::min(data.size(), ENVELOPE_SIGNATURE_SIZE));
  QOR_ENVELOPE_TRACE(*log, "VerifyWithRsaPublicKey for %s Progressing with SignatureLength(%i) and Signature(base64<|%s).",
                     log->logger_name(), lazy_len(signature), lazy_b64encode(signature));
  const std::string_view message =
      data.size() > ENVELOPE_SIGNATURE_SIZE ? data.substr(ENVELOPE_SIGNATURE_SIZE) : std::string_view();
  QOR_ENVELOPE_TRACE(*log, "VerifyWithRsaPublicKey for %s Progressing with MessageLength(%i) and Message(%s).",
                     log->logger_name(), lazy_len(message), bytes_text(message));
  const std::string message_hash = sha256(message);
  QOR_ENVELOPE_TRACE(*log, "VerifyWithRsaPublicKey for %s Progressing with MessageHash(base64<|%s).",
                     log->logger_name(), lazy_b64encode(message_hash));

  if (rsa_public_key == nullptr || EVP_PKEY_base_id(rsa_public_key) != EVP_PKEY_RSA) {
    throw SignatureCheckError("The key is not an RSA public key");
  }
  // PKCS#1 refuses a signature whose length is not the modulus length; a
  // short signed message or a key of another size lands here.
  int result = 0;
  if (signature.size() == static_cast<std::size_t>(EVP_PKEY_get_size(rsa_public_key))) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(rsa_public_key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
      ERR_clear_error();
      throw SignatureCheckError("The signature check could not be set up");
    }
    // The digest is handed over as prehashed data; the padding wraps it in
    // the SHA-256 DigestInfo.
    result = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message_hash.data()), message_hash.size());
    ERR_clear_error();
    if (result < 0) throw SignatureCheckError("The signature check failed inside the crypto library");
  }
  if (result != 1) {
    QOR_ENVELOPE_TRACE(*log, "VerifyWithRsaPublicKey for %s is Complete with Result(Invalid Signature).",
                       log->logger_name());
    throw InvalidSignature();
  }
  QOR_ENVELOPE_TRACE(*log, "VerifyWithRsaPublicKey for %s is Complete with Result(Signature Verified) and Message(%s).",
                     log->logger_name(), bytes_text(message));
  return std::string(message);
}

EvpPkeyPtr load_pem_public_key_for_verify_with_rsa(std::string_view data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())),
                                                &BIO_free);
  if (!bio) throw ValueError("Could not read the public key text");
  // The PEM armour is taken off here and the DER read directly: the generic
  // PEM key reader tries every decoder of the library and costs far more
  // than the signature check itself.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  if (PEM_bytes_read_bio(&der, &length, &name, PEM_STRING_PUBLIC, bio.get(), nullptr, nullptr) != 1) {
    ERR_clear_error();
    throw ValueError("Could not deserialize key data.");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  EvpPkeyPtr key = rsa_key_from_spki(der, length);
  bool whole = static_cast<bool>(key);
  if (!key) {
    // Any other key type through the library's own reader.
    const unsigned char* cursor = der;
    key.reset(d2i_PUBKEY(nullptr, &cursor, length));
    whole = cursor == der + length;
  }
  OPENSSL_free(der);
  if (!key || !whole) {
    ERR_clear_error();
    throw ValueError("Could not deserialize key data.");
  }
  return key;
}

std::string _unpad_text_for_decrypt_with_aes(std::string_view padded_text) {
  if (padded_text.empty() || padded_text.size() % kAesBlockBytes != 0) throw ValueError("Invalid padding bytes.");
  const auto n = static_cast<unsigned char>(padded_text.back());
  if (n < 1 || n > kAesBlockBytes) throw ValueError("Invalid padding bytes.");
  for (std::size_t i = padded_text.size() - n; i < padded_text.size(); ++i) {
    if (static_cast<unsigned char>(padded_text[i]) != n) throw ValueError("Invalid padding bytes.");
  }
  return std::string(padded_text.substr(0, padded_text.size() - n));
}

std::string decrypt_with_aes(std::string_view data, std::string_view aes_key, const LoggingModule* logger) {
  const DefaultedLogger log = logger_or_default(logger, "qor_signed_envelope");
  QOR_ENVELOPE_TRACE(*log, "DecryptWithAes for %s Progressing.", log->logger_name());
  const std::size_t ctr_blocksize = 128 / 8;
  QOR_ENVELOPE_TRACE(*log, "DecryptWithAes for %s Progressing with AesCounterBlocksize(%s).", log->logger_name(),
                     static_cast<long long>(ctr_blocksize));
  const std::string_view ctr_iv = data.substr(0, std::min(data.size(), ctr_blocksize));
  QOR_ENVELOPE_TRACE(*log, "DecryptWithAes for %s Progressing with AesCountInitVector(base64<|%s).",
                     log->logger_name(), lazy_b64encode(ctr_iv));
  const std::string_view ciphertext = data.size() > ctr_blocksize ? data.substr(ctr_blocksize) : std::string_view();
  QOR_ENVELOPE_TRACE(*log, "DecryptWithAes for %s Progressing with Ciphertext(base64<|%s).", log->logger_name(),
                     lazy_b64encode(ciphertext));

  // The key is checked before the counter block, as the cipher is built.
  const EVP_CIPHER* cipher = ctr_cipher_for(aes_key.size());
  if (cipher == nullptr) {
    throw ValueError("Invalid key size (" + std::to_string(aes_key.size() * 8) + ") for AES.");
  }
  if (ctr_iv.size() != kAesBlockBytes) {
    throw ValueError("Invalid nonce size (" + std::to_string(ctr_iv.size()) + ") for CTR.");
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(aes_key.data()),
                         reinterpret_cast<const unsigned char*>(ctr_iv.data())) != 1) {
    ERR_clear_error();
    throw ValueError("The AES-CTR cipher could not be set up");
  }
  std::string plaintext_bytes(ciphertext.size() + kAesBlockBytes, '\0');
  int written = 0;
  int final_written = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plaintext_bytes.data()), &written,
                        reinterpret_cast<const unsigned char*>(ciphertext.data()),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plaintext_bytes.data()) + written,
                          &final_written) != 1) {
    ERR_clear_error();
    throw ValueError("AES-CTR decryption failed");
  }
  plaintext_bytes.resize(static_cast<std::size_t>(written + final_written));
  QOR_ENVELOPE_TRACE(*log, "DecryptWithAes for %s Progressing with PaddedPlaintextBytesLength(%i) PaddedPlaintextBytes(%s).",
                     log->logger_name(), lazy_len(plaintext_bytes), bytes_text(plaintext_bytes));
  std::string unpadded = _unpad_text_for_decrypt_with_aes(plaintext_bytes);
  QOR_ENVELOPE_TRACE(*log, "DecryptWithAes for %s Progressing with PlaintextBytes(%s).", log->logger_name(),
                     bytes_text(unpadded));
  // Strict: nothing replaced or skipped; a leading byte-order mark stays
  // as U+FEFF. The error names the position only, never the bytes.
  const std::size_t bad = first_invalid_utf8_offset(unpadded);
  if (bad != std::string_view::npos) {
    throw ValueError("The decrypted text is not valid UTF-8 at position " + std::to_string(bad));
  }
  QOR_ENVELOPE_TRACE(*log, "DecryptWithAes for %s is Complete with Plaintext(%s).", log->logger_name(), unpadded);
  return unpadded;
}

}  // namespace qor
