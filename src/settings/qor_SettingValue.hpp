// The value of one setting: a JSON-like value (integers and reals kept
// apart) or an opaque object that has no JSON form (the TLS client context,
// a duration, bytes), which carries the Python type name that failure texts
// and the value hash name. Values are immutable after construction and are
// shared by copy; thread-safe to read from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/qor_errors.hpp"
#include "common/qor_pytext.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX
struct ssl_st;      // OpenSSL's SSL

namespace qor {

// A setting value without a JSON form.
class OpaqueSettingValue : public PyObject {
 public:
  // The Python type name: "timedelta", "bytes", "SSLContext".
  virtual std::string_view type_name() const = 0;
};

class SettingValue {
 public:
  SettingValue() = default;  // None
  SettingValue(std::shared_ptr<const OpaqueSettingValue> opaque) : opaque_(std::move(opaque)) {}
  template <class T, std::enable_if_t<std::is_constructible_v<Json, T> &&
                                          !std::is_base_of_v<OpaqueSettingValue, std::decay_t<T>>, int> = 0>
  SettingValue(T&& value) : json_(Json(std::forward<T>(value))) {}

  bool is_opaque() const { return opaque_ != nullptr; }
  bool is_none() const { return !opaque_ && json_.is_null(); }
  // The JSON value; an opaque value raises TypeError naming its type.
  const Json& json() const;
  const std::shared_ptr<const OpaqueSettingValue>& opaque() const { return opaque_; }
  template <class T>
  std::shared_ptr<const T> as() const { return std::dynamic_pointer_cast<const T>(opaque_); }
  // Python's type name: "NoneType", "bool", "int", "float", "str", "list",
  // "dict", or the opaque value's own.
  std::string type_name() const;
  std::string py_repr() const;
  bool truthy() const;  // Python truthiness; opaque values are true

  friend bool operator==(const SettingValue& a, const SettingValue& b) {
    return a.opaque_ == b.opaque_ && (a.opaque_ || a.json_ == b.json_);
  }

 private:
  Json json_;
  std::shared_ptr<const OpaqueSettingValue> opaque_;
};

// A duration setting ("timedelta").
class DurationSettingValue : public OpaqueSettingValue {
 public:
  explicit DurationSettingValue(std::chrono::microseconds valu) : valu(valu) {}
  std::string_view type_name() const override { return "timedelta"; }
  std::string py_repr() const override { return py_timedelta_repr(valu); }
  std::string py_str() const override { return py_timedelta_str(valu); }
  const std::chrono::microseconds valu;
};

// A byte string setting ("bytes").
class BytesSettingValue : public OpaqueSettingValue {
 public:
  explicit BytesSettingValue(std::string valu) : valu(std::move(valu)) {}
  std::string_view type_name() const override { return "bytes"; }
  std::string py_repr() const override { return py_bytes_repr(valu); }
  const std::string valu;
};

// The TLS client context of every connection to the management server:
// an OpenSSL SSL_CTX (TLS 1.2 at least) plus the checks a connection must
// apply, since the host-name check is per connection in OpenSSL. The
// context is not changed after it is built and is shared by all connections,
// its certificate store included; the SSL_CTX is freed with the last reference.
class TlsClientContext : public OpaqueSettingValue {
 public:
  // Builds a verified context that trusts the certificates of `ca_file`
  // (a host path) alone; a missing or unusable file raises
  // FileNotFoundError / OSError. Without `verify`, no certificate is
  // requested or checked and `ca_file` is not read.
  TlsClientContext(bool verify, const std::string& ca_file);
  ~TlsClientContext() override;
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  std::string_view type_name() const override { return "SSLContext"; }
  std::string py_repr() const override;

  ssl_ctx_st* native() const { return ctx_; }
  bool verify_peer() const { return verify_peer_; }
  bool check_hostname() const { return check_hostname_; }
  // The CA file as the setting named it (empty for an unverified context).
  const std::string& ca_file() const { return ca_file_; }
  // Applies the per-connection part (SNI and, when checked, the expected
  // host name) to a connection made from this context.
  void configure_connection(ssl_st* ssl, const std::string& host_name) const;

 private:
  ssl_ctx_st* ctx_ = nullptr;
  bool verify_peer_ = false;
  bool check_hostname_ = false;
  std::string ca_file_;
};

}  // namespace qor
