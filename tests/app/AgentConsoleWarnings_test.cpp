// What an operator got wrong shows on the console the README points to
// ("--log-to-console=WARNING"): the real agent, one run per mistake, each
// waiting for its WARNING line on the console (standard error). The
// reasons are the agent's own log texts; only loopback is used (the one
// unresolvable name is under ".invalid").
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent_process_support.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

// A loopback port nothing listens at: bound, then closed.
std::string free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return "1";
  }
  ::close(fd);
  return std::to_string(ntohs(address.sin_port));
}

struct MistakeCase {
  const char* label;
  // Lays the mistake below the host root; `port` is the double's.
  std::function<void(const fs::path& root, const std::string& port)> lay;
  std::vector<std::string> console;  // pieces of one console line
};

const fs::path kBadOverride = "bad-override.also";

std::vector<std::string> override_refused(const std::string& reason) {
  return {"CheckForAndApplyLocalOverrides for ", "StepResult(Failure) and StepDetails(Filename::",
          kBadOverride.string(), "StepException(", reason};
}

std::vector<std::string> enrolment_failed(const std::string& reason) {
  return {"Enrolment at Server(", ") resulted in Failure with Reason(" + reason, "the Next Try is in 1 Hour, at "};
}

const MistakeCase kMistakes[] = {
    {"the record names a host the certificate is not for",
     [](const fs::path& root, const std::string& port) { write_enrolment(root, port, "tok", "Laptops", "localhost"); },
     enrolment_failed("SslError(")},
    {"nothing listens at the record's port",
     [](const fs::path& root, const std::string&) { write_enrolment(root, free_port(), "tok", "Laptops"); },
     enrolment_failed("ConnectionRefusedError(")},
    {"the record names a host that does not resolve",
     [](const fs::path& root, const std::string&) {
       write_enrolment(root, "8443", "tok", "Laptops", "mgmt.example.invalid");
     },
     enrolment_failed("GetAddrInfoError(")},
    {"an override file that is a folder",
     [](const fs::path& root, const std::string& port) {
       write_enrolment(root, port, "tok", "Laptops");
       fs::create_directory(site_data_dir(root) / kBadOverride);
     },
     override_refused("Is a directory")},
    {"an override file that is a dangling link",
     [](const fs::path& root, const std::string& port) {
       write_enrolment(root, port, "tok", "Laptops");
       fs::create_symlink(site_data_dir(root) / "gone.also", site_data_dir(root) / kBadOverride);
     },
     override_refused("No such file or directory")},
    {"an override file that is a FIFO",
     [](const fs::path& root, const std::string& port) {
       write_enrolment(root, port, "tok", "Laptops");
       ASSERT_EQ(::mkfifo((site_data_dir(root) / kBadOverride).c_str(), 0600), 0);
     },
     override_refused("Not a regular file")},
    {"an empty override file",
     [](const fs::path& root, const std::string& port) {
       write_enrolment(root, port, "tok", "Laptops");
       write_file(site_data_dir(root) / kBadOverride, "");
     },
     override_refused("Empty Content in File")},
    {"an override file that is not base64",
     [](const fs::path& root, const std::string& port) {
       write_enrolment(root, port, "tok", "Laptops");
       write_file(site_data_dir(root) / kBadOverride, "not base64 at all!");
     },
     override_refused("")},
};

bool has_line_with(const std::string& text, const std::vector<std::string>& pieces) {
  for (const std::string& line : complete_lines(text)) {
    bool all = true;
    for (const std::string& piece : pieces) all = all && line.find(piece) != std::string::npos;
    if (all) return true;
  }
  return false;
}

TEST(AgentConsoleWarnings, EachMistakeIsAWarningLineOnTheConsole) {
  for (const MistakeCase& c : kMistakes) {
    SCOPED_TRACE(c.label);
    AgentRunFolders folders;
    DoubleChild server(folders.dir.path(), "tok", {"--request-log", folders.request_log.string()});
    const std::string port = server.wait_until_listening();
    ASSERT_FALSE(port.empty()) << server.error_text();
    write_seed_overrides(folders.root);
    c.lay(folders.root, port);
    const fs::path out = folders.dir / "agent.out";
    const fs::path err = folders.dir / "agent.err";
    ChildProcess agent({kAgentProgram.string(), "--log-to-console=WARNING"}, {"QOR_HOST_ROOT=" + folders.root.string()},
                       out, err);
    const bool shown = wait_until([&] { return has_line_with(text_of(err), c.console) || agent.finished(); },
                                  std::chrono::seconds(120), std::chrono::milliseconds(20)) &&
                       has_line_with(text_of(err), c.console);
    EXPECT_TRUE(shown) << "waited for the console line naming the mistake; console:\n"
                       << text_of(err).substr(0, 4000) << "\nstdout:\n" << text_of(out);
    // The reason is still in the log, and the agent runs on and stops well.
    EXPECT_TRUE(has_line_with(text_of(folders.agent_log), c.console));
    EXPECT_FALSE(agent.finished()) << text_of(err).substr(0, 4000);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(std::chrono::seconds(60)), std::optional<int>(0));
    // A sanitizer's report fails the run even when the console line came.
    EXPECT_EQ(sanitizer_report_line(text_of(err)), "");
  }
}

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

// An override of the log's own settings in force at start-up is what the
// agent's writers use from the watcher's first pass on.
struct StartOverrideCase {
  const char* label;
  const char* overrides;  // besides the seeds' settings
  bool debug_lines;       // a DEBUG line of the instrument start reaches the log (unrotated rows)
  bool rotated;           // the log has rotated, no file past 4000 bytes, at most 3 files
};

TEST(AgentLogOverrideAtStart, TheFirstWritersFollowIt) {
  const StartOverrideCase cases[] = {
      {"no log setting (the control)", R"("qor.Application.Log.Level": 10)", true, false},
      {"level 30", R"("qor.Application.Log.Level": 30)", false, false},
      {"size 4000, 3 files", R"("qor.Application.Log.MaxBytes": 4000, "qor.Application.Log.MaxCount": 3)", true, true},
  };
  for (const StartOverrideCase& c : cases) {
    SCOPED_TRACE(c.label);
    AgentRunFolders folders;
    DoubleChild server(folders.dir.path(), "tok", {"--request-log", folders.request_log.string()});
    const std::string port = server.wait_until_listening();
    ASSERT_FALSE(port.empty()) << server.error_text();
    write_enrolment(folders.root, port, "tok", "Laptops");
    write_overrides(folders.root, std::string(R"({"qor.Honeyport.ConnectionAttempt.Listener.HostAddress": "127.0.0.1",)") +
                                      R"( "qor.Honeyport.ConnectionAttempt.Listener.DelayedBeginSeconds": 1.0, )" +
                                      c.overrides + "}");
    const fs::path out = folders.dir / "agent.out";
    const fs::path err = folders.dir / "agent.err";
    ChildProcess agent({kAgentProgram.string()}, {"QOR_HOST_ROOT=" + folders.root.string()}, out, err);
    ASSERT_TRUE(wait_until([&] { return text_of(out).find("Ready!") != std::string::npos || agent.finished(); },
                           std::chrono::seconds(180)) &&
                !agent.finished())
        << "waited for Ready!; stderr:\n" << text_of(err).substr(0, 4000);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(std::chrono::seconds(60)), std::optional<int>(0));
    std::string all;
    std::size_t files = 0;
    std::uintmax_t largest = 0;
    for (const auto& entry : fs::directory_iterator(folders.agent_log.parent_path())) {
      if (!entry.path().filename().string().starts_with("owk-obelon-agent.log")) continue;
      ++files;
      largest = std::max(largest, fs::file_size(entry.path()));
      all += text_of(entry.path());
    }
    // Rotation pushes the start-up lines out of the three files.
    if (!c.rotated) {
      EXPECT_EQ(all.find("Register Instruments is Complete.") != std::string::npos, c.debug_lines);
    }
    if (c.rotated) {
      EXPECT_GT(files, 1u);
      EXPECT_LE(files, 3u);
      EXPECT_LE(largest, 4000u);
    } else {
      EXPECT_EQ(files, 1u);
    }
  }
}

}  // namespace
}  // namespace qor::test
