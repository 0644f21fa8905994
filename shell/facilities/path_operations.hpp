#pragma once
// The page's path helpers, answered by the host so that they follow the
// platform's own rules.

#include <optional>
#include <string>
#include <vector>

#include "core/path.hpp"
#include "core/result.hpp"

namespace installer {

std::string path_resolve(const std::vector<std::string>& parts);  // against the working folder
Result<std::string> path_dirname(const std::string& path);
Result<std::string> path_extname(const std::string& path);
Result<std::string> path_basename(const std::string& path, const std::optional<std::string>& ext);
bool path_is_absolute(const std::string& path);

}  // namespace installer
