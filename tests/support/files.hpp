#pragma once
// Small file helpers for tests that prepare folders, programs and fixtures.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace installer::test_support {

// The Linux stand-ins for the macOS programs, as they sit in the source tree.
inline const std::filesystem::path kStandins =
    std::filesystem::path(SOURCE_DIR) / "shell/linux/standins";

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Writes `content`, creating missing parent folders.
inline void write_file(const std::filesystem::path& file, const std::string& content) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

inline void write_file(const std::filesystem::path& file, const std::string& content,
                       std::filesystem::perms mode) {
  write_file(file, content);
  std::filesystem::permissions(file, mode);
}

// The names in a folder, in no particular order; none when it cannot be read.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error))
    names.push_back(entry->path().filename().string());
  return names;
}

// A shell script anyone may run.
inline void write_program(const std::filesystem::path& file, const std::string& script) {
  write_file(file, "#!/bin/sh\n" + script, std::filesystem::perms(0755));
}

}  // namespace installer::test_support
