// obelon-server-double: the management-server test double as a program,
// for the demo and for tests that want it in its own process. Serves on
// 127.0.0.1 (or ::1) until SIGTERM or SIGINT.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/qor_json.hpp"
#include "qor_ServerDouble.hpp"

namespace {

#ifdef QOR_DOUBLE_DEFAULT_TRUST_DIR
constexpr const char* kDefaultTrustDir = QOR_DOUBLE_DEFAULT_TRUST_DIR;
#else
constexpr const char* kDefaultTrustDir = "";
#endif

void print_help() {
  using qor::test::ServerDouble;
  std::cout
      << "Usage: obelon-server-double [options]\n"
         "\n"
         "A stand-in management server on https://127.0.0.1:<port> (or [::1]). Prints\n"
         "\"Listening on 127.0.0.1:<port>\" (or \"Listening on [::1]:<port>\") when ready and\n"
         "\"Received Cue with Facility(<facility>) and Id(<id>).\" for each accepted cue.\n"
         "Stops cleanly on SIGTERM or SIGINT.\n"
         "\n"
         "Options:\n"
         "  --listen ADDRESS     loopback address to serve on: 127.0.0.1 (default) or ::1\n"
         "  --port N             port on that address (default 0: the kernel picks one)\n"
         "  --server-token TEXT  Server-Token that enrolment accepts (default \""
      << ServerDouble::kDefaultServerToken
      << "\")\n"
         "  --client-token TEXT  a client token accepted without enrolment (default: none;\n"
         "                       enrolment issues \"obelon-double-client-token-<n>\")\n"
         "  --settings FILE      JSON object of full setting keys and values that cue\n"
         "                       replies hash and the settings query answers (default: {})\n"
         "  --dev-trust DIR      serve DIR/leaf-127.0.0.1.pem (leaf and chain) with\n"
         "                       DIR/leaf-127.0.0.1.key, the development leaf the agent's\n"
         "                       built-in bundle trusts (default: \""
      << kDefaultTrustDir
      << "\")\n"
         "  --cert FILE --key FILE  serve this certificate (chain) and key instead\n"
         "  --request-log FILE   append one JSON object per request and line: \"method\",\n"
         "                       \"target\", \"headers\" (as received), \"body\", and the\n"
         "                       \"status\" and \"reply\" body that went out\n"
         "  --refuse-cues STATUS answer every cue post with STATUS and no body until\n"
         "                       SIGUSR1; then print \"Accepting Cues\" and answer as usual\n"
         "  --tip-set PATH=FILE  answer every request to PATH (a tip-set source such as\n"
         "                       /api/tips/demo) with 200 and FILE's content as JSON\n"
         "  --cue-delay-ms N     answer each cue post N milliseconds after it arrived\n"
         "                       (it is recorded on arrival; default 0)\n"
         "  --prefilter FILE     answer the prefilter endpoint with FILE's JSON array of\n"
         "                       definitions instead of the disabled placeholder\n"
         "  --misbehave MODE:PATH  answer every request to PATH (every path that begins\n"
         "                       with PREFIX for PREFIX*) so: silent (no reply at all),\n"
         "                       trickle-body (200 with Content-Length 100000, then one\n"
         "                       byte per interval), endless-interim (one \"102 Processing\"\n"
         "                       per interval, never a final reply), trickle-headers (one\n"
         "                       header line per interval, never the head's end)\n"
         "  --misbehave-interval-ms N  the interval of --misbehave (default 1000)\n"
         "  --help               this text\n"
         "\n"
         "Endpoints and their default replies:\n"
         "  POST /api/authorize            201 {\"apiKey\": \"<issued token>\"} with the right\n"
         "                                 Server-Token, else 401\n"
         "  POST /api/collection/v2/data   200 {\"<key>\": \"<MD5 of the canonical JSON>\", ...}\n"
         "                                 for the configured settings, with an issued client\n"
         "                                 token (else 401); 400 when the body is no cue array\n"
         "  GET  /api/collection/settings?key=K\n"
         "                                 200 with K's configured value; 404 for other keys\n"
         "  POST /api/containment          200 {}\n"
         "  GET  /api/collection/prefilter 200 [one disabled definition, or --prefilter's] with ETag "
      << ServerDouble::kDefaultPrefilterEtag
      << ";\n"
         "                                 304 when If-None-Match carries that ETag\n"
         "  anything else (tip sets but --tip-set, /update, ...)  404\n"
         "Client-token endpoints answer 401 without a token the double knows.\n";
}

int usage_error(const std::string& message) {
  std::cerr << "obelon-server-double: " << message << " (see --help)\n";
  return 2;
}

// The whole content of a file, or none when it cannot be opened.
std::optional<std::string> file_text(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  using qor::test::ServerDouble;
  std::string port_text = "0", listen_address = "127.0.0.1", server_token = ServerDouble::kDefaultServerToken, client_token;
  std::string settings_file, trust_dir, cert, key, request_log, refuse_text, tip_set, cue_delay_text, prefilter_file;
  std::string misbehave_text, misbehave_interval_text;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_help();
      return 0;
    }
    std::string* target = arg == "--port"           ? &port_text
                          : arg == "--listen"       ? &listen_address
                          : arg == "--server-token" ? &server_token
                          : arg == "--client-token" ? &client_token
                          : arg == "--settings"     ? &settings_file
                          : arg == "--dev-trust"    ? &trust_dir
                          : arg == "--cert"         ? &cert
                          : arg == "--key"          ? &key
                          : arg == "--request-log"  ? &request_log
                          : arg == "--refuse-cues"  ? &refuse_text
                          : arg == "--tip-set"      ? &tip_set
                          : arg == "--cue-delay-ms" ? &cue_delay_text
                          : arg == "--prefilter"    ? &prefilter_file
                          : arg == "--misbehave"    ? &misbehave_text
                          : arg == "--misbehave-interval-ms" ? &misbehave_interval_text
                                                    : nullptr;
    if (!target) return usage_error("unknown option " + std::string(arg));
    if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
    *target = argv[++i];
  }

  ServerDouble::Options options;
  if (!cert.empty() || !key.empty()) {
    if (cert.empty() || key.empty()) return usage_error("--cert and --key go together");
    options.cert_file = cert;
    options.key_file = key;
  } else {
    if (trust_dir.empty()) trust_dir = kDefaultTrustDir;
    if (trust_dir.empty()) return usage_error("no certificate: give --dev-trust DIR or --cert/--key");
    options = ServerDouble::dev_trust_options(trust_dir);
  }
  try {
    std::size_t used = 0;
    unsigned long port = std::stoul(port_text, &used);
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
    options.port = static_cast<std::uint16_t>(port);
  } catch (const std::exception&) {
    return usage_error("bad --port " + port_text);
  }
  if (listen_address != "127.0.0.1" && listen_address != "::1") {
    return usage_error("bad --listen " + listen_address + ": 127.0.0.1 or ::1");
  }
  options.address = listen_address;
  options.server_token = server_token;
  // A JSON file option: its value of the wanted type, or a usage error text.
  const auto read_json_option = [](const char* option, const std::string& path, bool object,
                                   qor::Json& value) -> std::optional<std::string> {
    const std::optional<std::string> text = file_text(path);
    if (!text) return std::string("cannot read ") + option + " " + path;
    try {
      value = qor::json_loads(*text);
    } catch (const std::exception& e) {
      return std::string(option) + " " + path + " is not JSON: " + e.what();
    }
    if (object ? !value.is_object() : !value.is_array()) {
      return std::string(option) + (object ? " must hold a JSON object" : " must hold a JSON array");
    }
    return std::nullopt;
  };
  if (!settings_file.empty()) {
    if (auto error = read_json_option("--settings", settings_file, true, options.settings)) return usage_error(*error);
  }
  if (!prefilter_file.empty()) {
    if (auto error = read_json_option("--prefilter", prefilter_file, false, options.prefilter_definitions)) {
      return usage_error(*error);
    }
  }
  std::optional<qor::test::ScriptedReply> tip_set_reply;
  std::string tip_set_path;
  if (!tip_set.empty()) {
    const std::size_t equals = tip_set.find('=');
    if (equals == std::string::npos || tip_set.front() != '/') return usage_error("--tip-set takes PATH=FILE");
    tip_set_path = tip_set.substr(0, equals);
    const std::optional<std::string> body = file_text(tip_set.substr(equals + 1));
    if (!body) return usage_error("cannot read --tip-set " + tip_set.substr(equals + 1));
    tip_set_reply.emplace();
    tip_set_reply->body = *body;
  }
  int refuse_status = 0;
  if (!refuse_text.empty()) {
    try {
      std::size_t used = 0;
      refuse_status = std::stoi(refuse_text, &used);
      if (used != refuse_text.size() || refuse_status < 100 || refuse_status > 599) throw std::out_of_range("status");
    } catch (const std::exception&) {
      return usage_error("bad --refuse-cues " + refuse_text);
    }
  }
  if (!cue_delay_text.empty()) {
    try {
      std::size_t used = 0;
      const unsigned long delay = std::stoul(cue_delay_text, &used);
      if (used != cue_delay_text.size() || delay > 600000) throw std::out_of_range("delay");
      options.cue_reply_delay = std::chrono::milliseconds(delay);
    } catch (const std::exception&) {
      return usage_error("bad --cue-delay-ms " + cue_delay_text);
    }
  }
  std::optional<qor::test::Misbehaviour> misbehaviour;
  std::string misbehaving_path;
  std::chrono::milliseconds misbehave_interval{1000};
  if (!misbehave_text.empty()) {
    const std::size_t colon = misbehave_text.find(':');
    if (colon != std::string::npos) {
      misbehaviour = qor::test::misbehaviour_from_name(misbehave_text.substr(0, colon));
      misbehaving_path = misbehave_text.substr(colon + 1);
    }
    if (!misbehaviour || misbehaving_path.empty() || misbehaving_path.front() != '/') {
      return usage_error("--misbehave takes MODE:PATH");
    }
  }
  if (!misbehave_interval_text.empty()) {
    try {
      std::size_t used = 0;
      const unsigned long interval = std::stoul(misbehave_interval_text, &used);
      if (used != misbehave_interval_text.size() || interval < 1 || interval > 600000) throw std::out_of_range("interval");
      misbehave_interval = std::chrono::milliseconds(interval);
    } catch (const std::exception&) {
      return usage_error("bad --misbehave-interval-ms " + misbehave_interval_text);
    }
  }
  options.line_sink = [](const std::string& line) { std::cout << line << std::endl; };
  std::shared_ptr<std::FILE> log_file;
  if (!request_log.empty()) {
    // The log holds the tokens of the requests: private, never through a link.
    const int fd = ::open(request_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "a");
    if (fd >= 0 && !file) ::close(fd);
    if (!file) return usage_error("cannot open --request-log " + request_log);
    log_file.reset(file, [](std::FILE* f) { std::fclose(f); });
    auto log_mutex = std::make_shared<std::mutex>();
    options.request_sink = [log_file, log_mutex](const qor::test::RecordedRequest& request, int status,
                                                 const std::string& reply) {
      qor::Json headers = qor::Json::object();
      for (const auto& [name, value] : request.headers) headers[name] = value;
      const qor::Json entry{{"method", request.method}, {"target", request.target}, {"headers", headers},
                            {"body", request.body},     {"status", status},         {"reply", reply}};
      const std::string line = qor::json_dumps(entry) + "\n";
      std::lock_guard<std::mutex> lock(*log_mutex);
      std::fwrite(line.data(), 1, line.size(), log_file.get());
      std::fflush(log_file.get());
    };
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    ServerDouble server(std::move(options));
    if (!client_token.empty()) server.add_client_token(client_token);
    if (refuse_status != 0) {
      qor::test::ScriptedReply refusal;
      refusal.status = refuse_status;
      server.set_standing_reply(ServerDouble::kCuesPath, refusal);
    }
    if (tip_set_reply) server.set_standing_reply(tip_set_path, tip_set_reply);
    if (misbehaviour) server.set_misbehaviour(misbehaving_path, *misbehaviour, misbehave_interval);
    server.start();
    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) == 0 && signal_number == SIGUSR1) {
      server.set_standing_reply(ServerDouble::kCuesPath, std::nullopt);
      std::cout << "Accepting Cues" << std::endl;
    }
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "obelon-server-double: " << e.what() << "\n";
    return 1;
  }
  std::cout << std::flush;
  return 0;
}
