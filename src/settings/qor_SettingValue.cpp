/*
 * Answers questions about a setting value from its opaque object if it has one, and otherwise from
 * its JSON value. It also builds the TLS client context, which is one such opaque object. The
 * constructor sets the protocol floor and certificate checks once for the context;
 * configure_connection adds the host name and belongs before each connection's handshake.
 */
#include "settings/qor_SettingValue.hpp"

#include "common/qor_pytext.hpp"

#include <fstream>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/qor_PlatformFacts.hpp"

namespace qor {

const Json& SettingValue::json() const {
  if (opaque_) {
    throw TypeError("Object of type " + std::string(opaque_->type_name()) + " has no JSON form");
  }
  return json_;
}

std::string SettingValue::type_name() const {
  if (opaque_) return std::string(opaque_->type_name());
  return json_type_name(json_);
}

std::string SettingValue::py_repr() const {
  return opaque_ ? opaque_->py_repr() : qor::py_repr(json_);
}

bool SettingValue::truthy() const {
  // A zero duration and an empty byte string are false, as in Python; other opaque values are
  // true.
  if (auto d = as<DurationSettingValue>()) return d->valu.count() != 0;
  if (auto b = as<BytesSettingValue>()) return !b->valu.empty();
  return opaque_ ? true : py_truthy(json_);
}

namespace {

std::string openssl_error_text() {
  std::string text;
  // ERR_get_error removes the entry it returns, so the loop empties this thread's queue and joins
  // the texts with "; ".
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS library error" : text;
}

}  // namespace

TlsClientContext::TlsClientContext(bool verify, const std::string& ca_file) {
  // Errors left by earlier OpenSSL calls on this thread would otherwise show up in the messages
  // below.
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) throw RuntimeError("Unable to create a TLS client context: " + openssl_error_text());
  try {
    if (SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1) {
      throw RuntimeError("Unable to set the TLS minimum version: " + openssl_error_text());
    }
    if (verify) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      SSL_CTX_set_options(ctx_, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
      const std::string file = host_path(ca_file);
      {
        // Opening the file first lets a file that cannot be opened raise FileNotFoundError, apart
        // from one whose content OpenSSL rejects.
        std::ifstream probe(file);
        if (!probe) throw FileNotFoundError("[Errno 2] No such file or directory: " + py_str_repr(ca_file));
      }
      if (SSL_CTX_load_verify_locations(ctx_, file.c_str(), nullptr) != 1) {
        throw OSError("Unable to load the CA file " + py_str_repr(ca_file) + ": " + openssl_error_text());
      }
      verify_peer_ = true;
      check_hostname_ = true;
      ca_file_ = ca_file;
    } else {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    }
  } catch (...) {
    // A destructor does not run when its constructor throws, so the context is freed here.
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    throw;
  }
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

std::string TlsClientContext::py_repr() const {
  return std::string("<SSLContext with VerifyPeer(") + (verify_peer_ ? "True" : "False") +
         ") and CheckHostname(" + (check_hostname_ ? "True" : "False") + ")>";
}

void TlsClientContext::configure_connection(ssl_st* ssl, const std::string& host_name) const {
  if (!ssl) return;
  if (!host_name.empty()) SSL_set_tlsext_host_name(ssl, host_name.c_str());
  if (check_hostname_) {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host_name.c_str()) != 1) {
      throw ValueError("Unable to set the expected host name " + py_str_repr(host_name));
    }
  }
}

}  // namespace qor
