#pragma once
// Path text as the host composes it, the same for the page's path helpers and
// for the commands that build paths of their own.

#include <string>
#include <vector>

namespace installer {

// The non-empty parts joined with "/", then normalised.
std::string path_join(const std::vector<std::string>& parts);
// Lexically normal: "." and ".." resolved, no repeated or trailing "/"; "." for "".
std::string path_normalize(const std::string& path);
// "a/b/" names the same thing as "a/b"; a lone "/" stays.
std::string without_trailing_slashes(std::string path);

}  // namespace installer
