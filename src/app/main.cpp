// Entry point of the agent executable: the main program does everything;
// this only ends the process. Threads left running after the short
// shutdown timeouts must not meet static destruction, so the process ends
// with _exit once the standard streams are flushed (the log queue was
// drained by the teardown) and the services' last actions have run (no
// backlog save is under way or can begin).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/qor_AgentRun.hpp"
#include "app/qor_application.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int code = qor::application::kExitBeforeDispatch;
  try {
    code = qor::application::run_main(qor::application::MainDeps::standard(std::move(args)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "owk-obelon-agent: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "owk-obelon-agent: unexpected failure\n");
  }
  qor::application::before_exit();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
