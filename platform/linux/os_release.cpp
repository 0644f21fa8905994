/*
 * Finds a key in shell-style assignment lines and undoes the quoting of its value. The version
 * lookup feeds it the text of one of two system files.
 */
#include "platform/linux/os_release.hpp"

#include <cerrno>

#include "core/text.hpp"
#include "core/whole_file.hpp"
#include "platform/system.hpp"

namespace installer::platform {
namespace {

// os-release values are shell words: single quotes keep everything, double
// quotes let a backslash protect the four characters the shell treats specially.
std::string shell_word(std::string_view value) {
  // A lone quote character or a value whose ends differ stays as it is.
  if (value.size() < 2 || value.front() != value.back()) return std::string(value);
  const std::string_view inner = value.substr(1, value.size() - 2);
  if (value.front() == '\'') return std::string(inner);
  if (value.front() != '"') return std::string(value);
  std::string word;
  for (std::size_t at = 0; at < inner.size(); ++at) {
    // "a\$b" in double quotes becomes a$b, while "a\nb" keeps its backslash.
    if (inner[at] == '\\' && at + 1 < inner.size() &&
        std::string_view("\"\\$`").find(inner[at + 1]) != std::string_view::npos) {
      ++at;
    }
    word += inner[at];
  }
  return word;
}

}  // namespace

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  for (std::string_view line : split_lines(text)) {
    line = trim_white_space(line);
    // Requiring '=' right after the key keeps VERSION from matching VERSION_ID=12; the size check
    // makes that index valid.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      found = shell_word(line.substr(key.size() + 1));
    }
  }
  // Tested after the loop, so an empty last assignment also hides an earlier filled one.
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::optional<std::string> os_release_version() {
  int error = 0;
  auto text = read_whole_file("/etc/os-release", &error);
  // Only a missing file leads to the second; any other failure gives no version.
  if (!text && error == ENOENT) text = read_whole_file("/usr/lib/os-release");
  if (!text) return std::nullopt;
  return os_release_value(*text, "VERSION_ID");
}

// The product version is os-release's VERSION_ID.
std::optional<std::string> os_version() { return os_release_version(); }

}  // namespace installer::platform
