// A 600-byte cue post over a fresh TLS connection to the management-server
// double (its own process on 127.0.0.1), five ways:
//   ours:          post_request_with_client_token through the libcurl
//                  transport, as the agent posts: the handshake resumes the
//                  session of the one before;
//   ours full:     the same on a transport whose every connection starts
//                  with no session (a full handshake each time);
//   floor:         OpenSSL alone with one SSL_CTX (the CA file loaded once),
//                  the same request bytes, the certificate and address
//                  verified, the reply read to its end, the connection
//                  closed; a full handshake each time;
//   floor resumed: the same, resuming the session of the post before;
//   peer:          http.client and ssl with one SSLContext
//                  (bench/peers/tls_post.py), a full handshake each time.
// BM_CuePostVersusPeer runs the five in turns, five rounds of 300 posts,
// and reports the medians of posts per second and of client CPU
// milliseconds per post, and the ratios. bench/count_tls_syscalls.sh counts
// the system calls of a post in BM_CuePostOurs and BM_TlsFloorOpenSslPost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_peer.hpp"
#include "bench_support.hpp"
#include "server/qor_HttpsTransport.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace {

constexpr const char* kTlsBenchToken = "tls-bench-client-token";
constexpr const char* kTlsBenchClientTokenHeader = "U-193jkp76-h298-1010-4328-60qf57458473";
constexpr const char* kTlsBenchUrl = "/api/collection/v2/data";
constexpr int kTlsBenchPostsPerRound = 300;

std::string tls_bench_cue_600() {
  std::string head =
      "[{\"id\": \"5b3c1f4e-8d2a-4c1b-9e0f-1a2b3c4d5e6f\", \"timestamp\": \"2026-12-16T10:00:00.250000+00:00\", "
      "\"data\": {\"pid\": 48213, \"name\": \"curl\", \"cmdline\": \"";
  const std::string tail = "\"}, \"version\": 1, \"facility\": \"qor.Process.Branch\"}]";
  head.append(600 - head.size() - tail.size(), 'a');
  return head + tail;
}

class TlsBenchToken : public qor::ClientTokenSource {
 public:
  std::optional<std::string> get() override { return std::string(kTlsBenchToken); }
};

// The agent's transport with a factory made anew for every connection, so
// that no connection finds a session to resume.
class NoSessionFactory : public qor::HttpsConnectionFactory {
 public:
  explicit NoSessionFactory(qor::CurlHttpsOptions options) : options_(std::move(options)) {}
  std::unique_ptr<qor::HttpsConnection> make_connection(const std::string& host) const override {
    return qor::CurlHttpsConnectionFactory(options_).make_connection(host);
  }

 private:
  qor::CurlHttpsOptions options_;
};

// The double and the agent's interfaces to it (the agent's own, and one
// without sessions), made once for all the benchmarks of this file.
struct TlsBenchSetup {
  qor::bench::BenchTempDir dir{"qor-tls-post-bench"};
  qor::bench::BenchDoubleProcess double_process{dir.path(), {"--client-token", kTlsBenchToken}};
  const std::string& error = double_process.error();
  const std::string& host = double_process.host();
  const std::string ca_file = double_process.ca_file().string();
  qor::ObelonAgentSettings settings;
  std::shared_ptr<qor::ObelonServerInterface> server;
  std::shared_ptr<qor::ObelonServerInterface> server_without_sessions;
  std::string body = tls_bench_cue_600();

  TlsBenchSetup() {
    if (!error.empty()) return;
    settings.set("qor.Application.Http.UserAgentString", "OWK-Obelon-Agent/4.23.0 Bench");
    settings.set("qor.Application.Ssl.Certs.Path", ca_file);
    qor::ObelonServerInterface::Seams seams;
    seams.client_token_manager_maker = [](qor::ObelonServerInterface&, const auto&) {
      return std::make_shared<TlsBenchToken>();
    };
    server =
        std::make_shared<qor::ObelonServerInterface>(settings, qor::ServerEnrolment(host, "bench"), nullptr, seams);
    qor::CurlHttpsOptions options;
    options.tls_context = settings.get_ssl_context();
    seams.connection_factory = std::make_shared<const NoSessionFactory>(std::move(options));
    server_without_sessions =
        std::make_shared<qor::ObelonServerInterface>(settings, qor::ServerEnrolment(host, "bench"), nullptr, seams);
  }
  bool post(qor::ObelonServerInterface& interface) {
    return interface.post_request_with_client_token(host, kTlsBenchUrl, true, false, body).response_status == 200;
  }
  bool post_ours() { return post(*server); }
  bool post_ours_full() { return post(*server_without_sessions); }
};

TlsBenchSetup& tls_setup() {
  static TlsBenchSetup setup;
  return setup;
}

// The floor: one SSL_CTX, a new TCP connection per post, and a full
// handshake, or with `resume` one that resumes the session of the post
// before.
class OpenSslFloor {
 public:
  OpenSslFloor(const std::string& host, const std::string& ca_file, const std::string& body, bool resume = false)
      : resume_(resume) {
    const auto colon = host.rfind(':');
    name_ = host.substr(0, colon);
    port_ = std::stoi(host.substr(colon + 1));
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (resume_) {
      SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    } else {
      SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    }
    ok_ = SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) == 1;
    request_ = "POST " + std::string(kTlsBenchUrl) + " HTTP/1.1\r\nHost: " + host +
               "\r\nUser-Agent: OWK-Obelon-Agent/4.23.0 Bench\r\n" + kTlsBenchClientTokenHeader + ": " +
               kTlsBenchToken + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nContent-Type: application/json\r\n\r\n" + body;
  }
  ~OpenSslFloor() {
    SSL_SESSION_free(session_);
    SSL_CTX_free(ctx_);
  }
  OpenSslFloor(const OpenSslFloor&) = delete;
  OpenSslFloor& operator=(const OpenSslFloor&) = delete;

  bool ok() const { return ok_; }
  // Posts whose handshake resumed a session.
  long resumed_posts() const { return resumed_posts_; }

  bool post() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    inet_pton(AF_INET, name_.c_str(), &address.sin_addr);
    bool good = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = good ? SSL_new(ctx_) : nullptr;
    if (ssl) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name_.c_str());
      SSL_set_fd(ssl, fd);
      if (session_) SSL_set_session(ssl, session_);
      good = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK &&
             SSL_write(ssl, request_.data(), static_cast<int>(request_.size())) == static_cast<int>(request_.size());
      good = good && read_reply(ssl);
      if (good && SSL_session_reused(ssl) == 1) ++resumed_posts_;
      if (good && resume_) {
        // The latest session (a TLS 1.3 ticket arrives after the handshake).
        // OpenSSL marks the session of a connection freed without a
        // close_notify as not resumable, hence the shutdown.
        SSL_SESSION_free(session_);
        session_ = SSL_get1_session(ssl);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    }
    ::close(fd);
    return good;
  }

 private:
  // The status line, headers and a Content-Length body.
  static bool read_reply(SSL* ssl) {
    std::string reply;
    char buf[16384];
    std::size_t head_end = std::string::npos;
    std::size_t total = 0;
    for (;;) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return head_end != std::string::npos && reply.size() >= total;
      reply.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        head_end = reply.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        const auto at = reply.find("Content-Length: ");
        const std::size_t length = at < head_end ? std::stoul(reply.substr(at + 16)) : 0;
        total = head_end + 4 + length;
        if (reply.compare(0, 12, "HTTP/1.1 200") != 0) return false;
      }
      if (reply.size() >= total) return true;
    }
  }

  const bool resume_;
  std::string name_;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  SSL_SESSION* session_ = nullptr;
  long resumed_posts_ = 0;
  bool ok_ = false;
  std::string request_;
};

// resumed:1 as the agent posts, resumed:0 with no session to resume.
void BM_CuePostOurs(benchmark::State& state) {
  TlsBenchSetup& setup = tls_setup();
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  qor::ObelonServerInterface& server = state.range(0) != 0 ? *setup.server : *setup.server_without_sessions;
  for (auto _ : state) {
    if (!setup.post(server)) return state.SkipWithError("a post failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CuePostOurs)
    ->ArgName("resumed")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_TlsFloorOpenSslPost(benchmark::State& state) {
  TlsBenchSetup& setup = tls_setup();
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  OpenSslFloor floor(setup.host, setup.ca_file, setup.body, state.range(0) != 0);
  if (!floor.ok()) return state.SkipWithError("the CA file did not load");
  for (auto _ : state) {
    if (!floor.post()) return state.SkipWithError("a post failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["resumed_share"] = static_cast<double>(floor.resumed_posts()) / state.iterations();
}
BENCHMARK(BM_TlsFloorOpenSslPost)
    ->ArgName("resumed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

struct PostFigures {
  double posts_per_s = 0;
  double cpu_ms_per_post = 0;
};

template <class Post>
std::optional<PostFigures> time_posts(Post post, int posts) {
  if (!post()) return std::nullopt;  // warm, as the peer does
  const auto wall = std::chrono::steady_clock::now();
  const double cpu = qor::bench::process_cpu_us();
  for (int i = 0; i < posts; ++i)
    if (!post()) return std::nullopt;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  return PostFigures{posts / seconds, (qor::bench::process_cpu_us() - cpu) / 1e3 / posts};
}

void BM_CuePostVersusPeer(benchmark::State& state) {
  TlsBenchSetup& setup = tls_setup();
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  OpenSslFloor floor(setup.host, setup.ca_file, setup.body);
  OpenSslFloor floor_resumed(setup.host, setup.ca_file, setup.body, /*resume=*/true);
  if (!floor.ok() || !floor_resumed.ok()) return state.SkipWithError("the CA file did not load");
  for (auto _ : state) {
    std::vector<double> ours_rate, ours_cpu, full_rate, full_cpu, floor_rate, floor_cpu, resumed_floor_rate,
        resumed_floor_cpu, peer_rate, peer_cpu;
    for (int round = 0; round < 5; ++round) {
      const auto ours = time_posts([&] { return setup.post_ours(); }, kTlsBenchPostsPerRound);
      const auto full = time_posts([&] { return setup.post_ours_full(); }, kTlsBenchPostsPerRound);
      const qor::Json peer = qor::bench::run_peer({qor::bench::peer_path("tls_post.py"), setup.host, setup.ca_file,
                                                   kTlsBenchToken, std::to_string(kTlsBenchPostsPerRound)});
      const auto least = time_posts([&] { return floor.post(); }, kTlsBenchPostsPerRound);
      const auto least_resumed = time_posts([&] { return floor_resumed.post(); }, kTlsBenchPostsPerRound);
      if (!ours || !full || !least || !least_resumed) return state.SkipWithError("a post failed");
      if (peer.is_discarded()) return state.SkipWithError("the http.client peer failed");
      ours_rate.push_back(ours->posts_per_s);
      ours_cpu.push_back(ours->cpu_ms_per_post);
      full_rate.push_back(full->posts_per_s);
      full_cpu.push_back(full->cpu_ms_per_post);
      floor_rate.push_back(least->posts_per_s);
      floor_cpu.push_back(least->cpu_ms_per_post);
      resumed_floor_rate.push_back(least_resumed->posts_per_s);
      resumed_floor_cpu.push_back(least_resumed->cpu_ms_per_post);
      peer_rate.push_back(peer["posts_per_s"].get<double>());
      peer_cpu.push_back(peer["cpu_ms_per_post"].get<double>());
    }
    using qor::bench::median;
    state.counters["ours_posts_s"] = median(ours_rate);
    state.counters["ours_cpu_ms"] = median(ours_cpu);
    state.counters["ours_full_posts_s"] = median(full_rate);
    state.counters["ours_full_cpu_ms"] = median(full_cpu);
    state.counters["peer_posts_s"] = median(peer_rate);
    state.counters["peer_cpu_ms"] = median(peer_cpu);
    state.counters["floor_posts_s"] = median(floor_rate);
    state.counters["floor_cpu_ms"] = median(floor_cpu);
    state.counters["floor_resumed_posts_s"] = median(resumed_floor_rate);
    state.counters["floor_resumed_cpu_ms"] = median(resumed_floor_cpu);
    state.counters["rate_vs_peer"] = median(ours_rate) / median(peer_rate);
    state.counters["full_rate_vs_peer"] = median(full_rate) / median(peer_rate);
    state.counters["cpu_vs_floor"] = median(ours_cpu) / median(floor_cpu);
    state.counters["full_cpu_vs_floor"] = median(full_cpu) / median(floor_cpu);
    state.counters["cpu_vs_resumed_floor"] = median(ours_cpu) / median(resumed_floor_cpu);
  }
}
BENCHMARK(BM_CuePostVersusPeer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
