#pragma once
#include <optional>
#include <string>

namespace installer {

// The whole content of the file at `path`, read to its end (the kernel's files
// under /proc and /sys state no size); std::nullopt when it cannot be opened
// or read. `error`, when given, receives the errno of that failure.
std::optional<std::string> read_whole_file(const std::string& path, int* error = nullptr);

}  // namespace installer
