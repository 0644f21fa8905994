#include <cstdio>
#include <cstdlib>

#include "shell/startup/run.hpp"

int main() {
  const int status = installer::run();
  std::fflush(nullptr);
  // Worker threads may still be running an abandoned transfer; ending here
  // skips static destructors they might race with.
  std::_Exit(status);
}
