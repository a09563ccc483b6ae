/*
 * Issues throwaway certificates with OpenSSL and writes them as PEM files. A CertSpec and a key go
 * into make_cert, which signs with an issuer's key or the subject's own; make_authority and
 * make_leaf add key generation and file output. The full set uses two authorities and varies one
 * leaf specification, while issue_test_leaf loads an existing CA from disk and reuses make_leaf.
 * Keys, certificates and BIOs sit in unique_ptr aliases, so an exception still releases them.
 */
#include "support/qor_test_tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "support/qor_test_support.hpp"

namespace qor::test {
namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Reports the oldest queued OpenSSL error of this thread, then empties the queue so a later
// failure cannot show a stale text.
[[noreturn]] void tls_fail(const std::string& what) {
  char text[256] = "no OpenSSL error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error("test PKI: " + what + ": " + text);
}

void check(int ok, const char* what) {
  if (ok != 1) tls_fail(what);
}

PKey make_key() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) tls_fail("EC key generation");
  return key;
}

// `value` uses OpenSSL's config syntax. X509_add_ext stores a copy, so the extension is freed
// here, before check can throw.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) tls_fail(std::string("extension ") + value);
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok, "X509_add_ext");
}

struct CertSpec {
  std::string common_name;
  std::string subject_alt_names;  // OpenSSL config form, empty for none
  bool is_ca = false;
  long not_before_seconds = -3600;  // relative to now
  long not_after_seconds = 3L * 365 * 24 * 3600;
};

// Issues a certificate for `key`; with no issuer it signs itself.
Cert make_cert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  if (!cert) tls_fail("X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2), "X509_set_version");
  std::uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial), "RAND_bytes");
  // Dropping one bit keeps the serial within 63 bits, so it encodes in at most eight bytes:
  // 0xFFFFFFFFFFFFFFFF becomes 0x7FFFFFFFFFFFFFFF.
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1), "serial");
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before_seconds)) tls_fail("notBefore");
  if (!X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after_seconds)) tls_fail("notAfter");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Obelon Test PKI"), -1, -1, 0),
        "subject O");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1,
                                   0),
        "subject CN");
  // A self-signed certificate is its own signer, so its subject must be complete before the issuer
  // name is copied from it.
  X509* signer = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer name");
  check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension builder the two certificates it reads: "hash" digests the subject's public
  // key, set above, and "keyid" takes the issuer's key identifier.
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  if (spec.is_ca) {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
  }
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // `always` makes this step fail when the issuer has no subject key identifier; certificates made
  // here get theirs in the step before.
  if (issuer) add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (!spec.subject_alt_names.empty())
    add_extension(cert.get(), &ctx, NID_subject_alt_name, spec.subject_alt_names.c_str());

  // Signing comes last because the signature covers the fields and extensions set before.
  // X509_sign returns the signature's size, so check, which wants 1, does not fit.
  if (X509_sign(cert.get(), issuer ? issuer_key : key, EVP_sha256()) <= 0) tls_fail("X509_sign");
  return cert;
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) tls_fail("BIO_new");
  check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before `bio` is released.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) tls_fail("BIO_new");
  // With no cipher and no passphrase the key is written unencrypted.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void write_pem(const std::filesystem::path& path, const std::string& text, bool secret) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The flush brings out a write error that the stream's destructor would swallow.
    if (!out.flush()) throw std::runtime_error("test PKI: cannot write " + path.string());
  }
  // Leaves the key readable and writable by its owner alone, mode 0600, once the stream is closed.
  if (secret)
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

struct Authority {
  PKey key;
  Cert cert;
};

Authority make_authority(const std::filesystem::path& dir, const std::string& stem, const std::string& cn) {
  Authority ca{make_key(), nullptr};
  CertSpec spec;
  spec.common_name = cn;
  spec.is_ca = true;
  spec.not_after_seconds = 10L * 365 * 24 * 3600;
  ca.cert = make_cert(spec, ca.key.get(), nullptr, nullptr);
  write_pem(dir / (stem + ".pem"), cert_pem(ca.cert.get()), false);
  write_pem(dir / (stem + ".key"), key_pem(ca.key.get()), true);
  return ca;
}

TlsLeafFiles make_leaf(const std::filesystem::path& dir, const std::string& stem, const CertSpec& spec,
                       const Authority& ca) {
  PKey key = make_key();
  Cert cert = make_cert(spec, key.get(), ca.cert.get(), ca.key.get());
  TlsLeafFiles files{dir / (stem + ".pem"), dir / (stem + ".key")};
  write_pem(files.cert, cert_pem(cert.get()), false);
  write_pem(files.key, key_pem(key.get()), true);
  return files;
}

constexpr const char* kLoopbackNames = "IP:127.0.0.1,DNS:localhost";

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TestPki pki;
  pki.dir = dir;
  Authority ca = make_authority(dir, "ca", "Obelon Test Root CA");
  Authority other = make_authority(dir, "other-ca", "Obelon Untrusted Test CA");
  pki.ca_cert = dir / "ca.pem";
  pki.other_ca_cert = dir / "other-ca.pem";

  CertSpec loopback;
  loopback.common_name = "127.0.0.1";
  loopback.subject_alt_names = kLoopbackNames;
  loopback.not_after_seconds = 2L * 365 * 24 * 3600;
  pki.server = make_leaf(dir, "server", loopback, ca);
  pki.other_ca_server = make_leaf(dir, "other-ca-server", loopback, other);

  CertSpec wrong = loopback;
  wrong.common_name = "wrong-name.invalid";
  wrong.subject_alt_names = "DNS:wrong-name.invalid";
  pki.wrong_name_server = make_leaf(dir, "wrong-name-server", wrong, ca);

  CertSpec expired = loopback;
  // The window runs from 48 to 24 hours ago; the start moves too, as the default of one hour ago
  // would fall after the end.
  expired.not_before_seconds = -2L * 24 * 3600;
  expired.not_after_seconds = -24L * 3600;
  pki.expired_server = make_leaf(dir, "expired-server", expired, ca);
  return pki;
}

TlsLeafFiles issue_test_leaf(const std::filesystem::path& dir, const std::string& stem,
                             const std::filesystem::path& ca_cert, const std::filesystem::path& ca_key,
                             const std::string& subject_alt_names) {
  const std::string ca_cert_text = read_file(ca_cert);
  const std::string ca_key_text = read_file(ca_key);
  // These BIOs read the strings in place without copying, so both strings must outlive them; being
  // declared first, they do.
  Bio cert_bio(BIO_new_mem_buf(ca_cert_text.data(), static_cast<int>(ca_cert_text.size())));
  Bio key_bio(BIO_new_mem_buf(ca_key_text.data(), static_cast<int>(ca_key_text.size())));
  if (!cert_bio || !key_bio) tls_fail("BIO_new_mem_buf");
  Authority ca{PKey(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr)),
               Cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr))};
  // read_file gives empty text for a file it cannot open, so a wrong path also ends here, as a
  // failed parse.
  if (!ca.key || !ca.cert) tls_fail("reading the CA " + ca_cert.string());
  CertSpec spec;
  spec.common_name = stem;
  spec.subject_alt_names = subject_alt_names;
  std::filesystem::create_directories(dir);
  TlsLeafFiles files = make_leaf(dir, stem, spec, ca);
  // Rewrites the leaf file in full: its text is read before write_pem truncates it. Only the first
  // certificate in `ca_cert` is carried over.
  write_pem(files.cert, read_file(files.cert) + cert_pem(ca.cert.get()), false);
  return files;
}

const TestPki& test_pki() {
  // `dir` is declared before `pki` because make_test_pki needs its path; if construction throws,
  // the next call tries again.
  struct Holder {
    TempDir dir;
    TestPki pki = make_test_pki(dir.path() / "pki");
  };
  static Holder holder;  // made once, thread-safe; the directory goes at exit
  return holder.pki;
}

}  // namespace qor::test
