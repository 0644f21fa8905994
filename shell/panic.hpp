#pragma once
#include <source_location>
#include <string_view>

namespace installer {

// An unrecoverable failure: the process ends abnormally after the message and
// its source position are written to standard error.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace installer
