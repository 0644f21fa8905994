#pragma once
// Unrecoverable failures. The process ends abnormally after one; a handler
// installed at start-up (the crash report) sees it first, and until then its
// message and source position go to standard error.

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>

namespace installer {

struct PanicInfo {
  std::string_view message;
  // Written into the source as it stands; a message composed at run time may
  // carry the user's data, so reports leave it out.
  bool message_is_fixed = false;
  std::source_location where;
};

// Runs on the failing thread; the process aborts when it returns.
using PanicHandler = void (*)(const PanicInfo&);

// From here on, panics and uncaught exceptions reach `handler`. A failure
// while a thread is already handling one ends the process at once.
void set_panic_handler(PanicHandler handler);

[[noreturn]] void raise_panic(const PanicInfo& info);

// A fixed message: a string literal.
template <std::size_t N>
[[noreturn]] void panic(const char (&message)[N],
                        std::source_location where = std::source_location::current()) {
  raise_panic({std::string_view(message, N - 1), true, where});
}

// A message composed at run time.
[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

}  // namespace installer
