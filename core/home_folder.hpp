#pragma once
#include <optional>
#include <string>

namespace installer {

// The user's home folder: HOME when it names something, else the password
// database's entry for this user; nothing when neither says.
std::optional<std::string> home_folder();

}  // namespace installer
