// Built-in trust material: the byte routines, the key assembly, the public
// keys and the bundle as OpenSSL's default verification uses it.
#include "server/qor_pinning.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/qor_errors.hpp"
#include "support/qor_test_support.hpp"

namespace {

using qor::split_bytes;
using qor::vigenere_cipher_bytes;
using qor::xor_bytes;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(SplitBytes, EqualPartsAndTheRemainderDropped) {
  struct Case {
    std::string data;
    long long n;
    std::vector<std::string> expected;
  };
  const std::string d32 = "0123456789abcdefghijklmnopqrstuv";
  const Case cases[] = {
      {d32, 4, {"01234567", "89abcdef", "ghijklmn", "opqrstuv"}},
      {"0123456789", 4, {"01", "23", "45", "67"}},
      {"abc", 4, {"", "", "", ""}},
      {"abc", -2, {}},
      {"", 1, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data + "/" + std::to_string(c.n));
    EXPECT_EQ(split_bytes(c.data, c.n), c.expected);
  }
  EXPECT_THROW(split_bytes(d32, 0), qor::ZeroDivisionError);
}

TEST(XorBytes, ShorterLengthAndSymmetric) {
  const std::string a = bytes({0x0f, 0xf0, 0xaa});
  const std::string b = bytes({0xff, 0xff, 0x55, 0x01, 0x02});
  EXPECT_EQ(xor_bytes(a, b), bytes({0xf0, 0x0f, 0xff}));
  EXPECT_EQ(xor_bytes(b, a), xor_bytes(a, b));
  EXPECT_EQ(xor_bytes("", b), "");
  EXPECT_EQ(xor_bytes(a, ""), "");
}

TEST(VigenereCipherBytes, SubtractsTheRepeatedKeyModulo256) {
  struct Case {
    const char* label;
    std::string data;
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {"smaller data byte wraps", bytes({0x01}), bytes({0x03}), bytes({0xfe})},
      {"equal bytes give zero", bytes({0x80, 0x7f}), bytes({0x80, 0x7f}), bytes({0x00, 0x00})},
      {"short key repeats from its start", bytes({10, 20, 30, 40, 50}), bytes({1, 2}), bytes({9, 18, 29, 38, 49})},
      {"long key is cut", bytes({10, 20}), bytes({1, 2, 3, 4}), bytes({9, 18})},
      {"empty data", "", "k", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(vigenere_cipher_bytes(c.data, c.key), c.expected);
  }
  EXPECT_THROW(vigenere_cipher_bytes("data", ""), qor::ZeroDivisionError);
  EXPECT_THROW(vigenere_cipher_bytes("", ""), qor::ZeroDivisionError);
}

TEST(TrustConstants, HaveTheirShapes) {
  EXPECT_EQ(qor::server_target_public_key.size(), 600u);
  EXPECT_EQ(qor::update_script_public_key.size(), 600u);
  EXPECT_EQ(qor::server_target_scrypt_key.size(), 44u);
  EXPECT_NE(qor::server_target_public_key, qor::update_script_public_key);

  const std::string pem = qor::get_server_target_public_key_as_bytes();
  EXPECT_EQ(pem.size(), 450u);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(pem.ends_with("-----END PUBLIC KEY-----"));
}

TEST(KeyAssembly, IsDeterministicAndMatchesTheStoredMaterial) {
  const std::string key = qor::calculate_lbf_value();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(qor::get_server_target_scrypt_key_as_bytes(), key);
  EXPECT_EQ(qor::calculate_lbf_value(), key);
  // The stored form is really transformed, not handed out as it is.
  const std::string stored = qor::decode_trust_constant(qor::server_target_scrypt_key);
  EXPECT_NE(key, stored);
  // The build's stored material is the deployment folder's key-material.bin.
  EXPECT_EQ(qor::test::read_file(std::string(QOR_TRUST_DIR) + "/key-material.bin"), stored);
}

TEST(PublicKeys, LoadAsRsa2048) {
  for (auto constant : {qor::server_target_public_key, qor::update_script_public_key}) {
    const auto key = qor::load_public_key_from_pem(qor::decode_trust_constant(constant));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  }
  const auto first = qor::get_server_target_public_key();
  const auto second = qor::get_server_target_public_key();
  EXPECT_NE(first.get(), second.get());  // a new object at every call
  EXPECT_EQ(EVP_PKEY_eq(first.get(), second.get()), 1);
  EXPECT_THROW(qor::load_public_key_from_pem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----"),
               qor::ValueError);
  EXPECT_THROW(qor::decode_trust_constant("not base64!"), qor::ValueError);
}

// --- The bundle under OpenSSL's default verification -----------------------

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

std::vector<X509Ptr> read_certificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert, &X509_free);
  return certs;
}

X509Ptr read_certificate_file(const std::string& name) {
  auto certs = read_certificates(qor::test::read_file(std::string(QOR_TRUST_DIR) + "/" + name));
  return certs.empty() ? X509Ptr(nullptr, &X509_free) : std::move(certs.front());
}

// Verifies `leaf` (with `chain` as untrusted helpers) against a store made
// from the built-in bundle only, with the default flags (no partial chains).
int verify_against_bundle(X509* leaf, const std::vector<X509*>& chain, const char* host) {
  const std::string bundle = qor::decode_trust_constant(qor::ssl_ca_certs);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  for (auto& cert : read_certificates(bundle)) X509_STORE_add_cert(store.get(), cert.get());
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                      [](STACK_OF(X509)* s) { sk_X509_free(s); });
  for (X509* c : chain) sk_X509_push(untrusted.get(), c);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get());
  if (host) X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host, 0);
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(CertificateBundle, FiveCertificatesOneSelfSigned) {
  const std::string bundle = qor::decode_trust_constant(qor::ssl_ca_certs);
  const auto certs = read_certificates(bundle);
  ASSERT_EQ(certs.size(), 5u);
  int self_signed = 0;
  for (const auto& cert : certs) {
    if (X509_check_issued(cert.get(), cert.get()) == X509_V_OK) ++self_signed;
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 2048);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  }
  EXPECT_EQ(self_signed, 1);
  // One PEM block after another, each followed by a line break.
  EXPECT_TRUE(bundle.ends_with("-----END CERTIFICATE-----\n"));
  EXPECT_EQ(bundle.find("\n\n"), std::string::npos);
}

TEST(CertificateBundle, AnchorsOnlyTheRoot) {
  const auto intermediate = read_certificate_file("intermediate-ca.pem");
  const auto orphan = read_certificate_file("orphan-intermediate.pem");
  const auto leaf_ip = read_certificate_file("leaf-127.0.0.1.pem");
  const auto leaf_dns = read_certificate_file("leaf-localhost.pem");
  ASSERT_TRUE(intermediate && orphan && leaf_ip && leaf_dns);

  EXPECT_EQ(verify_against_bundle(leaf_ip.get(), {intermediate.get()}, nullptr), X509_V_OK);
  EXPECT_EQ(verify_against_bundle(leaf_dns.get(), {intermediate.get()}, "localhost"), X509_V_OK);
  EXPECT_NE(verify_against_bundle(leaf_dns.get(), {intermediate.get()}, "obelon.example"), X509_V_OK);
  // The orphan's issuer is absent and a certificate that is not self-signed
  // anchors nothing, even though it sits in the bundle.
  EXPECT_NE(verify_against_bundle(orphan.get(), {}, nullptr), X509_V_OK);

  // A leaf made under the orphan intermediate would need partial chains.
  const std::string orphan_key = std::string(QOR_TRUST_DIR) + "/orphan-intermediate.key";
  const auto key_pem = qor::test::read_file(orphan_key);
  std::unique_ptr<BIO, decltype(&BIO_free)> kbio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                 &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ca_key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr),
                                                             &EVP_PKEY_free);
  ASSERT_TRUE(ca_key);
  X509Ptr leaf(X509_new(), &X509_free);
  X509_set_version(leaf.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(leaf.get()), 99);
  X509_gmtime_adj(X509_getm_notBefore(leaf.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(leaf.get()), 3600);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(orphan.get()));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(leaf.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_pubkey(leaf.get(), ca_key.get());
  ASSERT_GT(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()), 0);
  EXPECT_NE(verify_against_bundle(leaf.get(), {}, nullptr), X509_V_OK);
}

}  // namespace
