/*
 * Formats the position and the message for standard error, flushes, then aborts.
 */
#include "shell/panic.hpp"

#include <cstdio>
#include <cstdlib>

namespace installer {

void panic(std::string_view message, std::source_location where) {
  // The length is passed because a string_view need not end in a null.
  std::fprintf(stderr, "panicked at %s:%u:%u:\n%.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace installer
