#include "core/path.hpp"

#include <filesystem>

namespace installer {
namespace fs = std::filesystem;

std::string path_join(const std::vector<std::string>& parts) {
  fs::path joined;
  for (const auto& part : parts) {
    if (!part.empty()) joined /= part;
  }
  return path_normalize(joined.string());
}

std::string path_normalize(const std::string& path) {
  if (path.empty()) return ".";
  std::string normal = fs::path(path).lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal.empty() ? "." : normal;
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace installer
