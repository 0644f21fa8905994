/*
 * Checks fs_mkdir, fs_remove and fs_exists against real files, folders and links, comparing
 * failures with the text os_error_text gives for an errno value. Tests build a starting tree
 * through path(), make the call, then look at the disk as well as at the returned result, because
 * a right answer with the wrong side effect must fail too. The permission test needs a caller
 * without root's rights, so it goes through a helper that can use a child process.
 */
#include "services/launch_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/os_error.hpp"
#include "support/child_answer.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Each test works inside a fresh folder of its own, deleted afterwards.
class LaunchFsTest : public ::testing::Test {
 protected:
  // Joined with the / operator, so `relative` must not start with a slash: an absolute right-hand
  // side would replace root_ and lead outside the test's folder.
  std::string path(const std::string& relative) const { return (root_ / relative).string(); }

  test_support::TempFolder temp_{"launch_fs_test"};
  // Taken from temp_, so it has to stay declared after it: members are initialised in order of
  // declaration.
  const fs::path& root_ = temp_.path();
};

TEST_F(LaunchFsTest, MkdirRecursiveCreatesEveryLevel) {
  const Status status = fs_mkdir(path("a/b/c"), true);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(fs::is_directory(path("a")));
  EXPECT_TRUE(fs::is_directory(path("a/b")));
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
}

TEST_F(LaunchFsTest, MkdirRecursiveToleratesTrailingAndDoubledSlashes) {
  const Status status = fs_mkdir(path("x//y/z/"), true);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(fs::is_directory(path("x/y/z")));
}

TEST_F(LaunchFsTest, MkdirWithoutRecursiveNeedsTheParent) {
  // Error 2 is ENOENT: `a` is missing, so `a/b/c` has no parent. The last check makes sure the
  // failed call did not create `a` on the way.
  const Status status = fs_mkdir(path("a/b/c"), false);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), os_error_text(2));
  EXPECT_TRUE(status.error().ends_with("(os error 2)")) << status.error();
  EXPECT_FALSE(fs::exists(path("a")));
}

TEST_F(LaunchFsTest, MkdirWithoutRecursiveCreatesTheLastComponent) {
  ASSERT_TRUE(fs_mkdir(path("one"), false).ok());
  EXPECT_TRUE(fs::is_directory(path("one")));
}

TEST_F(LaunchFsTest, MkdirAppliesModeMinusUmask) {
  // The mask is process-wide, so it is put back before the assertions, one of which can leave the
  // test early. With 022 masked out, a mode of 0777 becomes 0755, both for the intermediate folder
  // and for the last one.
  const mode_t old_mask = ::umask(022);
  const Status status = fs_mkdir(path("p/q"), true);
  ::umask(old_mask);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(fs::status(path("p")).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(path("p/q")).permissions(), fs::perms(0755));
}

TEST_F(LaunchFsTest, MkdirOnAnExistingFileSucceedsAndLeavesItAlone) {
  write_file(path("file"), "keep me");
  for (bool recursive : {false, true}) {
    const Status status = fs_mkdir(path("file"), recursive);
    EXPECT_TRUE(status.ok()) << status.error();
    EXPECT_TRUE(fs::is_regular_file(path("file")));
    EXPECT_EQ(read_file(path("file")), "keep me");
  }
}

TEST_F(LaunchFsTest, MkdirOnAnExistingFolderSucceeds) {
  fs::create_directory(path("d"));
  EXPECT_TRUE(fs_mkdir(path("d"), false).ok());
  EXPECT_TRUE(fs_mkdir(path("d"), true).ok());
}

TEST_F(LaunchFsTest, MkdirBelowARegularFileFailsWithNotADirectory) {
  write_file(path("file"), "x");
  const Status status = fs_mkdir(path("file/sub/deeper"), true);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), os_error_text(ENOTDIR));
}

// The link's name is taken but following it finds nothing, so unlike an existing file or folder
// this does not count as success.
TEST_F(LaunchFsTest, MkdirOnADanglingLinkFailsWithFileExists) {
  fs::create_symlink(path("nowhere"), path("dangling"));
  const Status status = fs_mkdir(path("dangling"), true);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), os_error_text(EEXIST));
}

TEST_F(LaunchFsTest, RemoveOfAMissingFolderSucceeds) {
  const Status status = fs_remove(path("missing"));
  EXPECT_TRUE(status.ok()) << status.error();
}

TEST_F(LaunchFsTest, RemoveOfARegularFileFailsAndKeepsIt) {
  write_file(path("file"), "content");
  const Status status = fs_remove(path("file"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), os_error_text(20));
  EXPECT_TRUE(status.error().ends_with("(os error 20)")) << status.error();
  EXPECT_EQ(read_file(path("file")), "content");
}

TEST_F(LaunchFsTest, RemoveDeletesANestedTreeButNotWhatALinkPointsAt) {
  fs::create_directories(path("outside/kept"));
  write_file(path("outside/kept/target.txt"), "untouched");
  fs::create_directories(path("tree/a/b/c"));
  fs::create_directories(path("tree/empty"));
  write_file(path("tree/top.txt"), "1");
  write_file(path("tree/a/b/c/deep.txt"), "2");
  // The three links cover a folder outside, a file outside and a target that never exists. A
  // removal that followed the first would delete target.txt; one that needed a target would stop
  // at `dangling`.
  fs::create_directory_symlink(path("outside/kept"), path("tree/a/link_to_outside"));
  fs::create_symlink(path("outside/kept/target.txt"), path("tree/a/b/file_link"));
  fs::create_symlink(path("tree/gone"), path("tree/dangling"));

  const Status status = fs_remove(path("tree"));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("tree"))));
  EXPECT_TRUE(fs::is_directory(path("outside/kept")));
  EXPECT_EQ(read_file(path("outside/kept/target.txt")), "untouched");
}

TEST_F(LaunchFsTest, RemoveOfALinkToAFolderRemovesOnlyTheLink) {
  fs::create_directories(path("real"));
  write_file(path("real/file"), "stay");
  fs::create_directory_symlink(path("real"), path("link"));
  ASSERT_TRUE(fs_remove(path("link")).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("link"))));
  EXPECT_EQ(read_file(path("real/file")), "stay");
}

TEST_F(LaunchFsTest, RemoveHandlesADeepTree) {
  std::string deep = "tree";
  for (int i = 0; i < 200; ++i) deep += "/d";
  fs::create_directories(path(deep));
  ASSERT_TRUE(fs_remove(path("tree")).ok());
  EXPECT_FALSE(fs::exists(path("tree")));
}

// Runs fs_remove as an ordinary user: in a child process that drops to `nobody`
// when the test runs as root (root ignores folder permissions), else in-process.
Status remove_as_ordinary_user(const std::string& dir, const fs::path& owned_root) {
  if (::geteuid() != 0) return fs_remove(dir);
  constexpr uid_t kNobody = 65534;
  // The iterator does not descend into linked folders and lchown changes a link rather than its
  // target, so ownership changes stay within this tree. It does not yield owned_root itself, hence
  // the separate chown.
  for (const auto& entry : fs::recursive_directory_iterator(owned_root)) {
    if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return fail("lchown failed");
  }
  if (::chown(owned_root.c_str(), kNobody, kNobody) != 0) return fail("chown failed");
  const auto answer = test_support::answer_from_child([&]() -> std::string {
    // The group goes first, since after setuid the process may no longer change it. Only the child
    // gives up its rights; the test process stays root for the checks that follow.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return "setuid failed";
    const Status status = fs_remove(dir);
    return status.ok() ? "ok" : status.error();
  });
  if (!answer) return fail("no child process");
  if (*answer == "ok") return done();
  // The child's error text becomes a Status again, so the caller compares the same text whichever
  // way the removal ran. A setup failure has different text and fails that comparison.
  return fail(*answer);
}

TEST_F(LaunchFsTest, RemoveStopsAtTheFirstFailureAndKeepsWhatWasDeleted) {
  // tree/locked cannot be written, so its member `inner` cannot be deleted; but
  // inner itself is writable, so its contents go before the failure.
  fs::create_directories(path("tree/locked/inner/sub"));
  write_file(path("tree/locked/inner/a.txt"), "a");
  write_file(path("tree/locked/inner/sub/b.txt"), "b");
  // 0500 lets the owner list and enter the folder but not remove entries from it.
  fs::permissions(path("tree/locked"), fs::perms(0500));
  const Status status = remove_as_ordinary_user(path("tree"), root_);
  // Given back before the assertions, so that an early exit from the test does not leave a folder
  // its owner cannot empty.
  fs::permissions(path("tree/locked"), fs::perms(0700));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), os_error_text(EACCES));
  EXPECT_TRUE(fs::is_directory(path("tree/locked/inner")));
  EXPECT_TRUE(fs::is_empty(path("tree/locked/inner")));
}

TEST_F(LaunchFsTest, ExistsFollowsLinksAndAnswersFalseForAnyError) {
  write_file(path("file"), "x");
  fs::create_directory(path("folder"));
  fs::create_symlink(path("nowhere"), path("dangling"));
  fs::create_symlink(path("file"), path("good_link"));
  EXPECT_TRUE(fs_exists(path("file")));
  EXPECT_TRUE(fs_exists(path("folder")));
  EXPECT_TRUE(fs_exists(path("good_link")));
  EXPECT_FALSE(fs_exists(path("missing")));
  EXPECT_FALSE(fs_exists(path("dangling")));
  EXPECT_FALSE(fs_exists(path("file/below_a_file")));
  EXPECT_FALSE(fs_exists(""));
}

}  // namespace
}  // namespace installer
