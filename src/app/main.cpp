// Entry point of the agent executable.
#include <cstdio>

int main(int, char**) {
  std::puts("OWK-Obelon-Agent 4.23.0");
  return 0;
}
