/*
 * Compares the first two bytes only: "10.15" matches, "11.2" and "9" do not.
 */
#include "shell/startup/legacy_system.hpp"

namespace installer {

bool is_legacy_system(const std::optional<std::string>& version) {
  return version && version->size() >= 2 && version->compare(0, 2, "10") == 0;
}

}  // namespace installer
