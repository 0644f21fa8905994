#pragma once
// The folder that holds the machine's own 7z, found like a shell would; "" when
// there is none.

#include <filesystem>
#include <string>

#include "services/process.hpp"

namespace installer::test_support {

inline std::string real_archiver_dir() {
  auto found = run_process("sh", {"-c", "command -v 7z"}, ProcessStreams::capture);
  if (!found || !found.value().succeeded()) return "";
  std::string path = found.value().output;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace installer::test_support
