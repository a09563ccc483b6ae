// A small public-key infrastructure made at test time with OpenSSL: two
// certificate authorities and the server leaves the transport tests need,
// written as PEM files (certificate, private key, CA) into a directory.
//
// Keys are EC P-256, so a whole set takes a few milliseconds. `test_pki()`
// makes one set per process in a temporary directory that is removed at
// exit; `make_test_pki(dir)` makes a fresh set in a directory of the
// caller's. Both are thread-safe; the files are only read afterwards.
// Failures throw std::runtime_error with the OpenSSL error text.
#pragma once

#include <filesystem>
#include <string>

namespace qor::test {

// A server certificate and its private key, both PEM files. `cert` holds
// the leaf alone (no intermediate: the leaves are signed by the CA itself).
struct TlsLeafFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

struct TestPki {
  std::filesystem::path dir;
  // The CA a client should trust ("ca.pem", with "ca.key").
  std::filesystem::path ca_cert;
  // Leaf for IP 127.0.0.1 and DNS localhost, signed by the CA.
  TlsLeafFiles server;
  // The same names, signed by another CA ("other-ca.pem") nobody trusts.
  TlsLeafFiles other_ca_server;
  std::filesystem::path other_ca_cert;
  // Signed by the CA, but only for DNS "wrong-name.invalid".
  TlsLeafFiles wrong_name_server;
  // Signed by the CA for 127.0.0.1 and localhost, expired yesterday.
  TlsLeafFiles expired_server;
};

// Writes a fresh set into `dir` (created when missing).
TestPki make_test_pki(const std::filesystem::path& dir);

// The set of this process, made at the first call.
const TestPki& test_pki();

// A server leaf for `subject_alt_names` (OpenSSL form, "IP:::1"), signed by
// the CA whose certificate and key are the PEM files `ca_cert` and `ca_key`
// (of any key type), written as DIR/STEM.pem and DIR/STEM.key. The
// certificate file holds the leaf followed by the CA's certificate, a
// chain ready to serve when that CA is an intermediate.
TlsLeafFiles issue_test_leaf(const std::filesystem::path& dir, const std::string& stem,
                             const std::filesystem::path& ca_cert, const std::filesystem::path& ca_key,
                             const std::string& subject_alt_names);

}  // namespace qor::test
