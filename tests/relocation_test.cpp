// The disk-image check over a temporary tree standing in for the mounted
// image, with recording programs standing in for `open` and `hdiutil`.

#include "shell/startup/relocation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "support/tmpfs_mount.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;
using test_support::write_program;

// Used both as the name of the mounted volume and as the end of the prefix that the check looks
// for.
constexpr const char* kImageName = "Brindle Tune Forge Installer";
constexpr const char* kBundleName = "Brindle Tune Forge Installer.app";
constexpr const char* kFolderName = "brindle-tune-forge";
// Short enough to keep the tests quick, yet long enough to be told from no wait at all when the
// elapsed time is compared with it.
constexpr auto kDetachDelay = 200ms;

// getline drops the line feed, so a final one adds no empty entry: "a\nb\n" gives "a" and "b", and
// empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Puts the path between quotes without escaping anything, matching how the check prints paths.
std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// Each test gets a fresh fixture and so a fresh tree: root_ holds the pretended volumes, temp_dir_
// receives the copy, bin_ the recording programs and record_ what they were called with. Cases
// looping inside one test share that tree and must clear what they leave behind.
class RelocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist and be empty, as one test checks that it stays so. Both programs
    // succeed unless a test replaces them.
    fs::create_directories(temp_dir_);
    use_program("open", "exit 0");
    use_program("hdiutil", "exit 0");
  }

  // A program that records its arguments, one per line, then runs `body`.
  void use_program(const std::string& name, const std::string& body) {
    // The redirection creates the record even when there are no arguments, so its existence proves
    // that the program ran. Each run overwrites it. The arguments are written before the body, so
    // they are kept even when the body fails or kills its own shell.
    write_program(bin_ / name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                   (record_ / name).string() + "'\n" + body + "\n");
  }

  // nullopt means that the program never ran, while an empty list means that it ran without
  // arguments.
  std::optional<std::vector<std::string>> arguments_of(const std::string& program) const {
    if (!fs::exists(record_ / program)) return std::nullopt;
    return lines_of(read_file(record_ / program));
  }

  // An installer bundle in `folder`; answers its executable. The large file
  // spans several copy pieces.
  fs::path make_bundle(const fs::path& folder) {
    const fs::path bundle = folder / kBundleName;
    // The executable lies three levels below the bundle folder, a depth the check relies on when
    // it climbs from the executable to the bundle.
    const fs::path executable = bundle / "Contents/MacOS/brindle-tune-forge-installer";
    write_file(executable, "#!/bin/sh\n", fs::perms(0755));
    write_file(bundle / "Contents/Info.plist", "<plist/>", fs::perms(0644));
    write_file(bundle / "Contents/Resources/page.bin", big_content_);
    // The link target is relative, so a test can tell whether the link was copied as a link or
    // replaced by what it points to.
    fs::create_directory_symlink("Resources", bundle / "Contents/Current");
    return executable;
  }

  fs::path image_executable(const std::string& volume_name = kImageName) {
    return make_bundle(root_ / "Volumes" / volume_name);
  }

  RelocationSetup setup(std::optional<fs::path> executable,
                        std::optional<std::string> detach_volume = std::nullopt) const {
    // Everything the check would take from the system is passed in: paths, delay and the way
    // programs are started. The launcher puts bin_ before the program name, so the real ones are
    // never reached. It captures a copy of that path instead of the fixture, since the detach
    // thread uses it too.
    return {
        .executable_path =
            executable ? std::optional<std::string>(executable->string()) : std::nullopt,
        .volume_prefix = (root_ / "Volumes" / kImageName).string(),
        .temp_dir = temp_dir_.string(),
        .folder_name = kFolderName,
        .detach_volume = std::move(detach_volume),
        .detach_delay = kDetachDelay,
        .run_program =
            [bin = bin_](const std::string& program, const std::vector<std::string>& arguments,
                         ProcessStreams streams) {
              return run_process((bin / program).string(), arguments, streams);
            },
    };
  }

  // Runs the check and waits for its detach thread; answers the printed lines.
  std::vector<std::string> check(const RelocationSetup& setup) {
    // Output is captured until after the join; otherwise the lines printed by the detach thread
    // could be lost.
    testing::internal::CaptureStdout();
    const auto started = std::chrono::steady_clock::now();
    RelocationOutcome outcome = check_disk_image(setup);
    // Read before joining, because a joined thread is no longer joinable.
    detached_ = outcome.detach.joinable();
    if (detached_) outcome.detach.join();
    took_ = std::chrono::steady_clock::now() - started;
    relaunched_ = outcome.relaunched;
    return lines_of(testing::internal::GetCapturedStdout());
  }

  // The line printed first for an executable: its path, its third ancestor and the volume prefix,
  // the last without quotes. For "/x/A.app/Contents/MacOS/run" the ancestor is "/x/A.app".
  std::string first_line(const fs::path& executable) const {
    return quoted(executable) + ", " +
           quoted(executable.parent_path().parent_path().parent_path()) + ", " +
           (root_ / "Volumes" / kImageName).string();
  }

  // Must stay the first member, since the paths below are built from it in order of declaration.
  test_support::TempFolder temp_{"relocation_test"};
  const fs::path root_ = temp_.path() / "root";
  const fs::path temp_dir_ = temp_.path() / "tmp";
  const fs::path relocated_ = temp_dir_ / kFolderName / kBundleName;
  // The folder is created while the member is initialized, so SetUp can already write programs
  // into it.
  const fs::path bin_ = [this] {
    fs::create_directories(temp_.path() / "bin");
    return temp_.path() / "bin";
  }();
  const fs::path record_ = [this] {
    fs::create_directories(temp_.path() / "record");
    return temp_.path() / "record";
  }();
  // Counts upwards until it holds at least 150000 bytes. As the numbers keep changing, a lost,
  // doubled or swapped piece of the copy would show in the comparison.
  const std::string big_content_ = [] {
    std::string content;
    for (int i = 0; content.size() < 150000; ++i) content += std::to_string(i) + ",";
    return content;
  }();
  // Results of the latest check(), overwritten by the next one.
  bool relaunched_ = false;
  bool detached_ = false;
  std::chrono::steady_clock::duration took_{};
};

TEST_F(RelocationTest, FromTheImageCopiesTheBundleOutStartsTheCopyAndEnds) {
  // macOS adds a number to the volume name when the name is already taken, so the volume has to be
  // recognized by prefix and the printed and passed paths must carry the real name.
  for (const std::string volume_name : {kImageName, "Brindle Tune Forge Installer 1"}) {
    SCOPED_TRACE(volume_name);
    const fs::path executable = image_executable(volume_name);
    const fs::path bundle = executable.parent_path().parent_path().parent_path();
    const fs::path volume = root_ / "Volumes" / volume_name;
    // A copy left by an earlier run goes entirely.
    write_file(relocated_ / "Contents/stale.txt", "old");

    // The variable only matters to the copy, never to the image's own process.
    const auto printed = check(setup(executable, "/Volumes/Elsewhere"));

    EXPECT_TRUE(relaunched_);
    EXPECT_FALSE(detached_);
    EXPECT_EQ(printed, (std::vector<std::string>{
                           first_line(executable),
                           "current volumes " + quoted(volume),
                           "copy to " + quoted(temp_dir_ / kFolderName),
                           "open temp app from " + quoted(relocated_),
                           "success exit current",
                       }));
    // The copy learns which volume to detach through this variable. It must be the volume the
    // bundle was found on, not the value given to this process.
    EXPECT_EQ(arguments_of("open"), (std::vector<std::string>{"-n", relocated_.string(), "--env",
                                                              "DETACH_VOLUME=" + volume.string()}));
    EXPECT_FALSE(arguments_of("hdiutil"));
    EXPECT_FALSE(fs::exists(relocated_ / "Contents/stale.txt"));
    const fs::path copied = relocated_ / "Contents/MacOS/brindle-tune-forge-installer";
    EXPECT_EQ(read_file(copied), "#!/bin/sh\n");
    // Without the execute bits the copy could not be started.
    EXPECT_EQ(fs::status(copied).permissions(), fs::perms(0755));
    EXPECT_EQ(read_file(relocated_ / "Contents/Resources/page.bin"), big_content_);
    EXPECT_EQ(read_file(relocated_ / "Contents/Info.plist"), "<plist/>");
    EXPECT_EQ(fs::read_symlink(relocated_ / "Contents/Current"), "Resources");
    fs::remove_all(bundle);
    // The old record would otherwise satisfy the next round even if the program were not run.
    fs::remove(record_ / "open");
  }
}

TEST_F(RelocationTest, AwayFromTheImageNothingHappens) {
  // "/a/b" has just two ancestors, "/a" and "/", so no bundle can be derived and nothing is
  // printed. The row with another case shows that the prefix is compared exactly.
  const struct {
    const char* name;
    std::optional<fs::path> executable;
    bool prints_first_line;
  } cases[] = {
      {"another volume", make_bundle(root_ / "Volumes/Other Name"), true},
      {"a differently cased volume", make_bundle(root_ / "Volumes/brindle tune forge installer"),
       true},
      {"the applications folder", make_bundle(root_ / "Applications"), true},
      {"a home folder", make_bundle(root_ / "home/me/Downloads"), true},
      {"fewer than three ancestors", fs::path("/a/b"), false},
      {"executable unknown", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto printed = check(setup(c.executable));
    // The executable is dereferenced only for rows that print a line, and those all have one.
    const std::vector<std::string> expected =
        c.prints_first_line ? std::vector<std::string>{first_line(*c.executable)}
                            : std::vector<std::string>{};
    EXPECT_EQ(printed, expected) << c.name;
    EXPECT_FALSE(relaunched_) << c.name;
    EXPECT_FALSE(detached_) << c.name;
    EXPECT_FALSE(arguments_of("open")) << c.name;
    // Proves that no copy was even begun, as the destination folder would be left here.
    EXPECT_TRUE(fs::is_empty(temp_dir_)) << c.name;
  }
}

TEST_F(RelocationTest, EveryFailureLeavesTheInstallerRunningFromTheImage) {
  const fs::path executable = image_executable();
  const fs::path bundle = executable.parent_path().parent_path().parent_path();
  // No folder can be created below a regular file, which makes this fail for every user, root
  // included.
  const fs::path file_as_temp = temp_.path() / "a-file";
  write_file(file_as_temp, "");
  const fs::path read_only = temp_.path() / "read-only";
  fs::create_directories(read_only);
  // Permission bits don't stop root from writing, but a read-only mount does. Where mounting isn't
  // allowed there is no mount, and the loop skips that row.
  const auto read_only_mount = test_support::TmpfsMount::create(read_only.string(), true);

  const struct {
    const char* name;
    fs::path temp_dir;
    std::string open_body;
    bool with_pipe;
    // Only the start is compared, as the rest holds paths. When the destination can't be made, the
    // line naming it is the last one printed.
    std::string last_line;  // a prefix of it
  } cases[] = {
      {"temporary folder is a file", file_as_temp, "exit 0", false, "copy to "},
      {"temporary folder is read-only", read_only, "exit 0", false, "copy to "},
      {"a pipe in the bundle", temp_dir_, "exit 0", true, "copy err "},
      {"open fails", temp_dir_, "exit 1", false, "status code Some(1)"},
      {"open is killed", temp_dir_, "kill -9 $$", false, "status code None"},
      {"open is missing", temp_dir_, "", false, "open tmp No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    if (c.temp_dir == read_only && !read_only_mount) {
      std::cout << "skipped \"" << c.name << "\": mounting needs privileges\n";
      continue;
    }
    SCOPED_TRACE(c.name);
    // An empty body stands for a program that does not exist, so the file written by an earlier
    // round is removed.
    if (c.open_body.empty()) {
      fs::remove(bin_ / "open");
    } else {
      use_program("open", c.open_body);
    }
    const fs::path pipe = bundle / "Contents/pipe";
    if (c.with_pipe) {
      // A pipe is neither file, folder nor link. Opening it for reading without a writer would
      // block, so the copy has to refuse it by its type.
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    }
    // Taken from the common setup and then changed in one field, so the rest is the same as in the
    // successful run.
    RelocationSetup relocation = setup(executable);
    relocation.temp_dir = c.temp_dir.string();

    const auto printed = check(relocation);

    // The caller learns from this that it must carry on in the current process.
    EXPECT_FALSE(relaunched_);
    ASSERT_FALSE(printed.empty());
    EXPECT_TRUE(printed.back().starts_with(c.last_line)) << printed.back();
    if (c.with_pipe) {
      // The message must name the entry that stopped the copy, and a partial copy must not be
      // started.
      EXPECT_NE(printed.back().find(pipe.string()), std::string::npos) << printed.back();
      EXPECT_FALSE(arguments_of("open"));
      // Left in place, the pipe would make the following rows fail for the wrong reason.
      fs::remove(pipe);
    }
    fs::remove(record_ / "open");
  }
}

TEST_F(RelocationTest, InASharedTemporaryFolderUsesOnlyAPrivateFolderOfTheUser) {
  const fs::path executable = image_executable();
  // World-writable with the sticky bit, the mode of a typical /tmp, where other users may create
  // names first.
  fs::permissions(temp_dir_, fs::perms(01777));
  // The user id is part of the name, so two users don't collide: for id 1000 the folder is
  // "brindle-tune-forge-1000".
  const fs::path own = temp_dir_ / (std::string(kFolderName) + "-" + std::to_string(::geteuid()));
  const fs::path elsewhere = temp_.path() / "elsewhere";
  fs::create_directories(elsewhere);

  const auto printed = check(setup(executable));
  EXPECT_TRUE(relaunched_);
  // Guards the access to the third line below.
  ASSERT_GE(printed.size(), 3u);
  EXPECT_EQ(printed[2], "copy to " + quoted(own));
  EXPECT_EQ(fs::status(own).permissions(), fs::perms(0700));
  EXPECT_TRUE(fs::exists(own / kBundleName / "Contents/Info.plist"));
  // The planted entries need this name to be free.
  fs::remove_all(own);

  // Each answers whether it could set the scene up.
  const struct {
    const char* name;
    bool (*plant)(const fs::path& own, const fs::path& elsewhere);
  } planted[] = {
      {"a link to another folder",
       [](const fs::path& own, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, own);
         return true;
       }},
      {"another user's folder",
       [](const fs::path& own, const fs::path&) {
         fs::create_directory(own);
         // Giving a folder away normally needs root; when it fails, the row is skipped instead of
         // testing a folder that is still the user's own.
         return ::chown(own.c_str(), ::geteuid() + 1, ::getegid()) == 0;
       }},
      {"a folder others may write to",
       [](const fs::path& own, const fs::path&) {
         fs::create_directory(own);
         // Set explicitly because the mode of a newly created folder is reduced by the umask.
         fs::permissions(own, fs::perms(0777));
         return true;
       }},
  };
  for (const auto& c : planted) {
    SCOPED_TRACE(c.name);
    if (!c.plant(own, elsewhere)) {
      std::cout << "skipped \"" << c.name << "\": giving a folder away needs privileges\n";
      fs::remove_all(own);
      continue;
    }
    const auto lines = check(setup(executable));
    EXPECT_FALSE(relaunched_);
    EXPECT_EQ(lines.back(), "copy to " + quoted(own));
    // Shows that nothing was written through the planted link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(own / kBundleName));
    // For a link this removes the link itself and leaves its target alone.
    fs::remove_all(own);
  }
}

TEST_F(RelocationTest, TheCopyDetachesTheVolumeInTheBackgroundAfterAWait) {
  // The bundle already lies where the copy goes, so the check sees an executable away from the
  // image and takes the detach branch.
  const fs::path executable = make_bundle(temp_dir_ / kFolderName);
  const std::string volume = "/Volumes/Brindle Tune Forge Installer 1";
  const struct {
    const char* name;
    std::string hdiutil;  // empty: there is no hdiutil
    std::vector<std::string> lines_after;
  } cases[] = {
      {"detached", "exit 0", {}},
      {"hdiutil fails", "exit 1", {"detach fail non-zero exit status for detach"}},
      {"hdiutil is missing", "", {"detach fail No such file or directory (os error 2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hdiutil.empty()) {
      fs::remove(bin_ / "hdiutil");
    } else {
      use_program("hdiutil", c.hdiutil);
    }
    const auto printed = check(setup(executable, volume));

    EXPECT_FALSE(relaunched_);
    EXPECT_TRUE(detached_);
    std::vector<std::string> expected = {first_line(executable), "detach volume " + volume};
    expected.insert(expected.end(), c.lines_after.begin(), c.lines_after.end());
    EXPECT_EQ(printed, expected);
    if (!c.hdiutil.empty()) {
      // The volume name contains spaces and must still arrive as a single argument.
      EXPECT_EQ(arguments_of("hdiutil"), (std::vector<std::string>{"detach", volume}));
    }
    // The measured time includes the join, so it can't be shorter than the delay if the thread
    // waited before detaching.
    EXPECT_GE(took_, kDetachDelay);
    EXPECT_FALSE(arguments_of("open"));
  }
}

TEST_F(RelocationTest, TheRealStandInReportsAVolumeThatIsNotMounted) {
  const fs::path executable = make_bundle(temp_dir_ / kFolderName);
  const fs::path not_mounted = temp_.path() / "not-mounted";
  fs::create_directories(not_mounted);
  // Replaces the recording program from SetUp, hence the overwrite; no arguments are recorded in
  // this test.
  fs::copy_file(test_support::kStandins / "hdiutil", bin_ / "hdiutil",
                fs::copy_options::overwrite_existing);

  const auto printed = check(setup(executable, not_mounted.string()));

  EXPECT_EQ(printed.back(), "detach fail non-zero exit status for detach");
  EXPECT_TRUE(fs::exists(not_mounted));
}

TEST_F(RelocationTest, ADetachVolumeThatIsNotTextIsIgnored) {
  const fs::path executable = make_bundle(temp_dir_ / kFolderName);
  // The bytes ff and fe never occur in UTF-8. Such a value starts no thread and prints no line.
  const auto printed = check(setup(executable, "/Volumes/\xff\xfe"));
  EXPECT_EQ(printed, std::vector<std::string>{first_line(executable)});
  EXPECT_FALSE(detached_);
  EXPECT_FALSE(arguments_of("hdiutil"));
}

}  // namespace
}  // namespace installer
