// Test material of the update instrument: a key pair made at test time and
// its signatures, signatures by the deployment's development update key,
// ZIP archives built in memory, and a live reply double.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zip.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/qor_errors.hpp"
#include "server/qor_ObelonServerExchange.hpp"

namespace qor::test {

inline std::string base64_text(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An RSA-2048 key pair made once per test program.
class UpdateKeyPair {
 public:
  static const UpdateKeyPair& instance() {
    static const UpdateKeyPair pair;
    return pair;
  }
  ~UpdateKeyPair() { EVP_PKEY_free(key_); }
  // The public key as the agent keeps it: base64 of the SPKI PEM.
  std::string public_base64() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return base64_text(pem);
  }
  enum class Scheme { Pkcs1Sha256, Pkcs1Sha1, PssSha256 };
  std::string sign(const std::string& message, Scheme scheme = Scheme::Pkcs1Sha256) const {
    const EVP_MD* md = scheme == Scheme::Pkcs1Sha1 ? EVP_sha1() : EVP_sha256();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest(message.data(), message.size(), digest, &digest_size, md, nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, scheme == Scheme::PssSha256 ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, md);
    std::size_t size = 0;
    EVP_PKEY_sign(ctx, nullptr, &size, digest, digest_size);
    std::string out(size, '\0');
    if (EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(out.data()), &size, digest, digest_size) != 1) {
      EVP_PKEY_CTX_free(ctx);
      throw std::runtime_error("signing failed");
    }
    EVP_PKEY_CTX_free(ctx);
    out.resize(size);
    return out;
  }

 private:
  UpdateKeyPair() : key_(EVP_RSA_gen(2048)) {
    if (!key_) throw std::runtime_error("no RSA key");
  }
  EVP_PKEY* key_;
};

// A signature by the deployment's update key pair (its private half kept
// in the build's trust folder), which the built-in public key verifies;
// none when the folder holds no private key.
inline std::optional<std::string> development_update_signature(const std::string& message) {
  const std::string key_file = std::string(QOR_TRUST_DIR) + "/update-private.pem";
  FILE* f = std::fopen(key_file.c_str(), "r");
  if (!f) return std::nullopt;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) return std::nullopt;
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(message.data(), message.size(), digest, &size, EVP_sha256(), nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  std::size_t length = 0;
  EVP_PKEY_sign(ctx, nullptr, &length, digest, size);
  std::string out(length, '\0');
  EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length, digest, size);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return out;
}

struct ZipMember {
  std::string name;
  std::string data;
  bool link = false;  // stored as a symbolic link whose target is `data`
  bool directory = false;
};

// A ZIP archive of the members, built in memory.
inline std::string make_zip(const std::vector<ZipMember>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open_from_source");
  zip_source_keep(source);
  for (const ZipMember& m : members) {
    zip_int64_t index = 0;
    if (m.directory) {
      index = zip_dir_add(archive, m.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* data = zip_source_buffer(archive, m.data.data(), m.data.size(), 0);
      index = zip_file_add(archive, m.name.c_str(), data, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(archive));
    if (m.link) {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(0120777) << 16);
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  zip_source_open(source);
  zip_source_seek(source, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(source);
  zip_source_seek(source, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(source, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(source);
  zip_source_free(source);
  return out;
}

// A live reply with a scripted status line, headers, URL and body.
class FakeLiveReply final : public ServerLiveReply {
 public:
  int status_code = 200;
  std::string reason_text = "OK";
  std::vector<HeaderList::Entry> headers;
  std::string body;
  std::optional<std::string> effective_url;
  bool url_fails = false;
  bool body_breaks = false;
  std::optional<std::size_t> breaks_after;  // bytes handed on before the connection breaks
  int body_reads = 0;

  int status() const override { return status_code; }
  std::string reason() const override { return reason_text; }
  const std::vector<HeaderList::Entry>& header_pairs() const override { return headers; }
  std::string read_body() override {
    ++body_reads;
    if (body_breaks) throw OSError("the connection broke while the body was read");
    return body;
  }
  void read_body_into(const std::function<void(std::string_view)>& sink) override {
    ++body_reads;
    if (body_breaks) throw OSError("the connection broke while the body was read");
    for (std::size_t at = 0; at < body.size(); at += 4096) {
      if (breaks_after && at >= *breaks_after) throw OSError("the connection broke while the body was read");
      sink(std::string_view(body).substr(at, 4096));
    }
  }
  std::optional<std::string> url() const override {
    if (url_fails) throw RuntimeError("no URL");
    return effective_url;
  }
};

}  // namespace qor::test
