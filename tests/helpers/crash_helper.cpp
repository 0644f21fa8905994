// Fails on purpose with the crash hook installed, so that tests can watch a
// dying process report itself:
//   crash_helper fixed|composed|exception|worker FEEDBACK_SERVER

#include <stdexcept>
#include <string>
#include <thread>

#include "shell/crash_report.hpp"
#include "shell/panic.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  installer::install_crash_hook(argv[2]);
  const std::string how = argv[1];
  if (how == "fixed") installer::panic("boom");
  if (how == "composed") installer::panic("boom " + std::to_string(argc));
  if (how == "exception") throw std::runtime_error("boom");
  if (how == "worker") std::thread([] { installer::panic("boom on a worker"); }).join();
  return 2;
}
