/*
 * Splits and resolves paths for the page. Taking the folder, extension or base name works on the
 * text alone, with trailing slashes dropped first, so "/a/b/" is read as "/a/b"; whether the path
 * exists is not checked.
 */
#include "shell/facilities/path_operations.hpp"

#include <filesystem>

namespace installer {
namespace fs = std::filesystem;

namespace {

// std::filesystem would see an empty file name after a trailing "/".
fs::path without_trailing_separators(const std::string& path) {
  return fs::path(without_trailing_slashes(path));
}

}  // namespace

std::string path_resolve(const std::vector<std::string>& parts) {
  std::error_code ignored;
  // On failure this is an empty path, and relative parts then stay relative.
  fs::path resolved = fs::current_path(ignored);
  for (const auto& part : parts) {
    // An absolute part replaces all before it: "/work", "a", "/etc", "b" gives "/etc/b". An empty
    // part would only add a trailing separator.
    if (!part.empty()) resolved /= part;
  }
  return path_normalize(resolved.string());
}

Result<std::string> path_dirname(const std::string& path) {
  const fs::path trimmed = without_trailing_separators(path);
  // Refuses both a bare name such as "file" and the root, whose parent would be itself.
  if (!trimmed.has_parent_path() || trimmed == trimmed.root_path()) {
    return fail("Couldn't get the parent directory of " + path);
  }
  return trimmed.parent_path().string();
}

Result<std::string> path_extname(const std::string& path) {
  const std::string extension = without_trailing_separators(path).extension().string();
  // "a." yields just "." and ".profile" yields nothing, so both fail; "a.tar.gz" answers "gz".
  if (extension.size() < 2) return fail("Couldn't get the extension of " + path);
  return extension.substr(1);
}

Result<std::string> path_basename(const std::string& path, const std::optional<std::string>& ext) {
  std::string name = without_trailing_separators(path).filename().string();
  if (name.empty() || name == "/") return fail("Couldn't get the base name of " + path);
  // The suffix is compared as given, dot included, and never removes the whole name: ".txt"
  // without ".txt" stays ".txt".
  if (ext && !ext->empty() && name.size() > ext->size() &&
      name.compare(name.size() - ext->size(), ext->size(), *ext) == 0) {
    name.resize(name.size() - ext->size());
  }
  return name;
}

bool path_is_absolute(const std::string& path) { return fs::path(path).is_absolute(); }

}  // namespace installer
