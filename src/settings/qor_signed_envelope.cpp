#include "settings/qor_signed_envelope.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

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
std::string bytes_text(std::string_view bytes) { return py_bytes_repr(bytes); }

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
  EvpPkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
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
