#include "services/proxy_env.hpp"

#include <cstdlib>

#include "services/text.hpp"

namespace installer {

std::optional<std::string> get_env(const std::string& name) {
  // No variable can have such a name; getenv would look up a different one.
  if (name.empty() || name.find_first_of(std::string("=\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace installer
