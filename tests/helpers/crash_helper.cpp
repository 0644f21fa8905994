// Fails on purpose with the crash hook installed, so that tests can watch a
// dying process report itself:
//   crash_helper HOW FEEDBACK_SERVER
// HOW is a panic (fixed, composed, exception, worker) or a fatal signal
// (bad-pointer, bad-pointer-on-worker, abort, division, recursion). The line
// that fails carries a comment naming its HOW, for the tests to find.

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "shell/crash/crash_report.hpp"
#include "shell/crash/panic.hpp"

namespace {

[[gnu::noinline]] void write_through_bad_pointer() {
  // A volatile pointer: the compiler cannot tell where it points.
  volatile int* volatile target = reinterpret_cast<int*>(0x10);
  *target = 1;  // fails: bad-pointer
}

[[gnu::noinline]] int divide_by_zero() {
  // Both unknown to the compiler, which would otherwise divide without dividing.
  volatile int dividend = 1;
  volatile int divisor = 0;
  return dividend / divisor;  // fails: division
}

// Each call holds a page of the stack until the stack runs out; the depth
// check only keeps the compiler from calling the recursion endless.
[[gnu::noinline]] int recurse(int depth) {  // fails: recursion (first line)
  volatile char page[4096];
  page[0] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return recurse(depth + 1) + page[0];
}  // fails: recursion (last line)

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  installer::start_crash_reporter(argv[2]);
  installer::install_crash_hook();
  const std::string how = argv[1];
  if (how == "fixed") installer::panic("boom");
  if (how == "composed") installer::panic("boom " + std::to_string(argc));
  if (how == "exception") throw std::runtime_error("boom");
  if (how == "worker") std::thread([] { installer::panic("boom on a worker"); }).join();
  if (how == "bad-pointer") write_through_bad_pointer();
  if (how == "bad-pointer-on-worker") std::thread(write_through_bad_pointer).join();
  if (how == "abort") std::abort();  // fails: abort
  if (how == "division") return divide_by_zero();
  if (how == "recursion") return recurse(0);
  return 2;
}
