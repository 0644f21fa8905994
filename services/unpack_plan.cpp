#include "services/unpack_plan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/text.hpp"

namespace installer {

bool listable(std::string_view path) {
  if (path.empty() || path.back() == ' ' || !is_valid_utf8(path)) return false;
  if (std::any_of(path.begin(), path.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return false;
  }
  // Empty and "." steps the archiver would not keep as written.
  for (std::string_view rest = path;;) {
    const auto slash = rest.find('/');
    const std::string_view step = rest.substr(0, slash);
    if (step.empty() || step == ".") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

UnpackPlan plan_unpack(const std::vector<PackageEntry>& entries, unsigned archivers) {
  std::map<std::string, std::uint64_t> files;
  std::set<std::string> rest;
  std::uint64_t total = 0;
  for (const PackageEntry& entry : entries) {
    if (!listable(entry.path)) return {};
    if (entry.folder || entry.link) {
      rest.insert(entry.path);
    } else {
      files[entry.path] += entry.size;
      total += entry.size;
    }
  }
  const std::uint64_t count =
      std::min<std::uint64_t>({archivers, files.size(), total / kBytesPerArchiver});
  if (count < 2) return {};

  // The largest file first, each to the part with the fewest bytes so far: a
  // file larger than an even share ends up in a part of its own.
  std::vector<std::pair<std::string, std::uint64_t>> by_size(files.begin(), files.end());
  std::stable_sort(by_size.begin(), by_size.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  UnpackPlan plan;
  plan.parts.resize(count);
  std::vector<std::uint64_t> loads(count, 0);
  for (auto& [path, size] : by_size) {
    const auto lightest = std::min_element(loads.begin(), loads.end()) - loads.begin();
    loads[lightest] += size;
    plan.parts[lightest].push_back(std::move(path));
  }
  plan.rest.assign(rest.begin(), rest.end());
  return plan;
}

std::string list_file_text(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  return text;
}

}  // namespace installer
