#include "services/proxy_env.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace installer {

std::optional<std::string> get_env(const std::string& name) {
  // No variable can have such a name; getenv would look up a different one.
  if (name.empty() || name.find_first_of(std::string("=\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  auto value = process_environment(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace installer
