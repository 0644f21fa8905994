#include "shell/crash/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace installer {
namespace {

std::atomic<PanicHandler> installed_handler{nullptr};
// Per thread: two threads may fail at once and both report, but a failure
// inside a thread's own handling must not start it over.
thread_local bool handling_panic = false;

void write_to_standard_error(const PanicInfo& info) {
  std::fprintf(stderr, "panicked at %s:%u:%u:\n%.*s\n", info.where.file_name(),
               static_cast<unsigned>(info.where.line()), static_cast<unsigned>(info.where.column()),
               static_cast<int>(info.message.size()), info.message.data());
  std::fflush(stderr);
}

// What an uncaught exception says is composed at run time, like any message
// that did not come from the source.
[[noreturn]] void panic_on_uncaught_exception() {
  std::string what = "uncaught exception";
  try {
    if (const auto exception = std::current_exception()) std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    what += ": ";
    what += error.what();
  } catch (...) {
  }
  panic(what);
}

}  // namespace

void set_panic_handler(PanicHandler handler) {
  installed_handler.store(handler);
  std::set_terminate(panic_on_uncaught_exception);
}

void raise_panic(const PanicInfo& info) {
  if (handling_panic) std::abort();
  handling_panic = true;
  // Said first, so the reason stays in the log even if reporting it fails.
  write_to_standard_error(info);
  if (const PanicHandler handler = installed_handler.load()) handler(info);
  std::abort();
}

void panic(const std::string& message, std::source_location where) {
  raise_panic({message, false, where});
}

}  // namespace installer
