/*
 * Checks the functions that join, normalise, resolve and take apart POSIX paths, where a part that
 * does not exist, such as the folder name of "/", comes back as a failed result rather than an
 * empty string.
 */
#include "shell/facilities/path_operations.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace installer {
namespace {

TEST(PathOperations, JoinAndNormalize) {
  EXPECT_EQ(path_join({"/home/u/.cache", "com.example.app", "brindle-tune-forge-installer"}),
            "/home/u/.cache/com.example.app/brindle-tune-forge-installer");
  // Empty parts add nothing and the closing slash is dropped; in the next case an absolute part
  // discards what came before it.
  EXPECT_EQ(path_join({"/a/", "b", "", "c/"}), "/a/b/c");
  EXPECT_EQ(path_join({"a", "/abs"}), "/abs");
  EXPECT_EQ(path_join({"a", "..", "b"}), "b");
  EXPECT_EQ(path_normalize("/a/./b/../c/"), "/a/c");
  EXPECT_EQ(path_normalize(""), ".");
  EXPECT_EQ(path_normalize("a/.."), ".");
  EXPECT_EQ(path_normalize("/"), "/");
  EXPECT_EQ(path_resolve({"/x", "y", "../z"}), "/x/z");
  EXPECT_EQ(path_resolve({"rel"}), (std::filesystem::current_path() / "rel").string());
}

TEST(PathOperations, NameParts) {
  EXPECT_EQ(path_dirname("/a/b/c.zip").value(), "/a/b");
  // A closing slash does not count as an empty last name: "b" is the name here.
  EXPECT_EQ(path_dirname("/a/b/").value(), "/a");
  EXPECT_FALSE(path_dirname("/").ok());
  EXPECT_FALSE(path_dirname("file").ok());
  EXPECT_EQ(path_extname("/a/installer-2.8.5.zip").value(), "zip");
  EXPECT_FALSE(path_extname("/a/README").ok());
  EXPECT_FALSE(path_extname("/a/.profile").ok());
  EXPECT_EQ(path_basename("/a/b/c.zip", std::nullopt).value(), "c.zip");
  EXPECT_EQ(path_basename("/a/b/c.zip", ".zip").value(), "c");
  EXPECT_EQ(path_basename("/a/b/", std::nullopt).value(), "b");
  EXPECT_EQ(path_basename("/a/.zip", ".zip").value(), ".zip");
  EXPECT_FALSE(path_basename("/", std::nullopt).ok());
  EXPECT_TRUE(path_is_absolute("/a"));
  EXPECT_FALSE(path_is_absolute("a/b"));
}

}  // namespace
}  // namespace installer
