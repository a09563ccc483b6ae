#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <future>
#include <thread>

#include "settings/qor_ObelonAgentSettings.hpp"
#include "settings/settings_test_support.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

// A self-signed server certificate for "localhost", made fresh for the test
// run; it serves as its own CA file.
struct TestCertificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;

  TestCertificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(size));
    BIO_free(bio);
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

const TestCertificate& certificate() {
  static const TestCertificate cert;
  return cert;
}

class TlsContextTest : public ::testing::Test {
 protected:
  test::ScopedPlatform platform_{"Darwin"};
  test::TempDir dir_;
  std::string ca_file_ = (dir_ / "crt").string();
  ObelonAgentSettings settings_;

  void SetUp() override { settings_.set("qor.Application.Ssl.Certs.Path", ca_file_); }
  void write_bundle() { test::write_file(ca_file_, certificate().pem); }
};

TEST_F(TlsContextTest, TheDefaultContextVerifiesAgainstTheBundleAlone) {
  write_bundle();
  const auto context = settings_.get_ssl_context();
  ASSERT_TRUE(context);
  SSL_CTX* ctx = context->native();
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  EXPECT_TRUE(context->verify_peer());
  EXPECT_TRUE(context->check_hostname());
  EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_NO_SSLv3, 0u);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(context->ca_file(), ca_file_);
  // Only the bundle's certificate is trusted.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))), 1);

  std::filesystem::remove(ca_file_);  // kept: no second build, no second file read
  EXPECT_EQ(settings_.get_ssl_context(), context);
}

TEST_F(TlsContextTest, ConcurrentFirstReadsBuildOneContext) {
  write_bundle();
  std::vector<std::future<std::shared_ptr<const TlsClientContext>>> readers;
  for (int i = 0; i < 6; ++i) {
    readers.push_back(std::async(std::launch::async, [this] { return settings_.get_ssl_context(); }));
  }
  const auto first = readers[0].get();
  for (std::size_t i = 1; i < readers.size(); ++i) EXPECT_EQ(readers[i].get(), first);
}

TEST_F(TlsContextTest, AMissingOrBadBundleFailsUntilItIsThere) {
  for (const char* content : {static_cast<const char*>(nullptr), "not a certificate\n"}) {
    if (content) test::write_file(ca_file_, content);
    try {
      settings_.get_value("qor.Application.Ssl.Context");
      ADD_FAILURE() << "no error";
    } catch (const SettingResolutionError& e) {
      EXPECT_STREQ(e.what(), "path_name(qor.Application.Ssl.Context)");
      EXPECT_NE(e.cause_text().find(content ? "OSError" : "FileNotFoundError"), std::string::npos) << e.cause_text();
    }
    EXPECT_FALSE(settings_.contains("qor.Application.Ssl.Context"));
  }
  write_bundle();
  EXPECT_TRUE(settings_.get_ssl_context()->verify_peer());
}

TEST_F(TlsContextTest, SecureValuesThatCountAsTrueVerify) {
  write_bundle();
  for (const Json& value : {Json(nullptr), Json("false"), Json(1)}) {
    SCOPED_TRACE(value.dump());
    ObelonAgentSettings settings;
    settings.set("qor.Application.Ssl.Certs.Path", ca_file_);
    settings.set("qor.Application.Ssl.Secure", value);
    EXPECT_TRUE(settings.get_ssl_context()->verify_peer());
  }
}

TEST_F(TlsContextTest, ALocalFalseGivesAnUnverifiedContextWithoutReadingTheFile) {
  settings_.set("qor.Application.Ssl.Secure", false);  // no bundle file exists
  const auto context = settings_.get_ssl_context();
  EXPECT_EQ(SSL_CTX_get_verify_mode(context->native()), SSL_VERIFY_NONE);
  EXPECT_FALSE(context->check_hostname());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context->native()), TLS1_2_VERSION);
}

TEST_F(TlsContextTest, AnOverrideHeldAtTheFirstReadDecidesAndALaterOneDoesNot) {
  settings_.affix_local_override("qor.Application.Ssl.Secure", false,
                                 std::chrono::system_clock::now() + std::chrono::hours(1));
  EXPECT_FALSE(settings_.get_ssl_context()->verify_peer());

  write_bundle();
  ObelonAgentSettings other;
  other.set("qor.Application.Ssl.Certs.Path", ca_file_);
  EXPECT_TRUE(other.get_ssl_context()->verify_peer());
  other.affix_local_override("qor.Application.Ssl.Secure", false,
                             std::chrono::system_clock::now() + std::chrono::hours(1));
  other.set("qor.Application.Ssl.Secure", false);
  EXPECT_TRUE(other.get_ssl_context()->verify_peer());
}

// ---- a real handshake over loopback --------------------------------------------

class LoopbackTlsServer {
 public:
  LoopbackTlsServer() {
    std::signal(SIGPIPE, SIG_IGN);  // a peer that gives up mid-handshake must not end the test
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, certificate().cert);
    SSL_CTX_use_PrivateKey(ctx_, certificate().key);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~LoopbackTlsServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  SSL_CTX* ctx_;
  int listener_;
  int port_ = 0;
  std::thread thread_;
};

bool handshake(const TlsClientContext& context, const std::string& host_name, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  SSL* ssl = SSL_new(context.native());
  context.configure_connection(ssl, host_name);
  SSL_set_fd(ssl, fd);
  const bool ok = SSL_connect(ssl) == 1;
  if (ok) SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

TEST_F(TlsContextTest, TheHandshakeChecksTheChainAndTheHostName) {
  write_bundle();
  const auto verified = settings_.get_ssl_context();
  {
    LoopbackTlsServer server;
    EXPECT_TRUE(handshake(*verified, "localhost", server.port()));
  }
  {
    LoopbackTlsServer server;
    EXPECT_FALSE(handshake(*verified, "other.example", server.port()));
  }
  // A context trusting a different CA refuses the same server.
  TestCertificate stranger;
  test::write_file(dir_ / "other-crt", stranger.pem);
  const TlsClientContext strict(true, (dir_ / "other-crt").string());
  {
    LoopbackTlsServer server;
    EXPECT_FALSE(handshake(strict, "localhost", server.port()));
  }
}

}  // namespace
}  // namespace qor
