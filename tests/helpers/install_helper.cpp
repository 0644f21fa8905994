// The install step alone, as the installer's task runs it, for the tests that
// kill it or end it while the archiver works:
//
//   install_helper ZIP SYSTEM_FOLDER USER_FOLDER ARCHIVER_DIR
//       installs, prints the bundle's path and exits 0, or the error and 1
//   install_helper --exit-on FIFO ZIP SYSTEM_FOLDER USER_FOLDER ARCHIVER_DIR
//       installs on a worker thread, as the installer does, and ends the
//       process normally (exit 0) as soon as a line arrives on FIFO

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "services/install.hpp"

namespace {

int install(char** folders) {
  const auto result =
      installer::install_package(folders[0], {folders[1], folders[2]}, folders[3], "7z");
  if (!result) {
    std::printf("error: %s\n", result.error().c_str());
    return 1;
  }
  std::printf("%s\n", result.value().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5) return install(argv + 1);
  if (argc == 7 && std::string(argv[1]) == "--exit-on") {
    std::thread worker([argv] { install(argv + 3); });
    std::ifstream signal(argv[2]);
    std::string line;
    std::getline(signal, line);
    std::fflush(stdout);
    std::exit(0);  // the worker still waits for its archiver
  }
  std::fprintf(stderr, "usage: %s [--exit-on FIFO] ZIP SYSTEM_FOLDER USER_FOLDER ARCHIVER_DIR\n",
               argv[0]);
  return 2;
}
