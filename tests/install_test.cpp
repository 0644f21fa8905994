/*
 * Drives the installation step against folders below a temporary root, with either the real 7z or
 * small shell scripts in its place, and checks three things: the result, the lines printed, and
 * what is left on disk. The InstallTest fixture builds packages and archivers, and its install()
 * runs the step once and keeps the printed text for exact comparison. Folders that are full,
 * read-only, mounted or locked are arranged just before a run, so the attempt on the system
 * folder, the fallback to the user folder and the final error text can be followed separately.
 * Tests of two installations at once hold the archiver at a chosen point with fifos and a file
 * lock instead of sleeping. The last fixture calls the command itself, which works on the real
 * /Applications, and so runs where that folder is a private one.
 */
#include "services/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/file_descriptor.hpp"
#include "core/os_error.hpp"
#include "services/diagnostics.hpp"
#include "services/process.hpp"
#include "shell/bridge/command_table.hpp"
#include "support/call_recorder.hpp"
#include "support/env_override.hpp"
#include "support/files.hpp"
#include "support/real_archiver.hpp"
#include "support/temp_folder.hpp"
#include "support/tmpfs_mount.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::real_archiver_dir;
using test_support::TmpfsMount;
using test_support::write_file;

// The archiver unpacks beside the bundle, into the folder the installer owns there.
const std::string kStaging = "/." + std::string(kProductBundle) + ".installing";

// The line expected for one extraction. `quoted_folder` must already be escaped as the diagnostic
// prints it, while `zip` goes in as given. For "/t/p.zip" and "/t/home/Applications" the fourth
// argument becomes "-o/t/home/Applications" followed by kStaging, because the archiver is pointed
// at the staging folder and not at the final place.
std::string args_line(const std::string& zip, const std::string& quoted_folder) {
  return "args [\"x\", \"-y\", \"" + zip + "\", \"-o" + quoted_folder + kStaging +
         "\", \"-spd\"]\n";
}

// A fake archiver's work when it succeeds: the bundle in its output folder.
const std::string kUnpacksTheBundle = "mkdir -p \"$out/" + std::string(kProductBundle) + "\"";

// Gives a test its own pair of application folders plus the means to build packages and archivers.
// Tests compare the printed text as a whole, so an additional or missing extraction shows up as a
// difference even when the resulting folders look right.
class InstallTest : public ::testing::Test {
 protected:
  // Makes the system folder but leaves the user folder absent, so a test can tell whether the
  // installer created it. Without a real 7z the fatal assertion here keeps the test body from
  // running.
  void SetUp() override {
    fs::create_directories(system_);
    ASSERT_FALSE(archiver_dir_.empty()) << "7z is not on the search path";
  }

  // A zip made by the real archiver from `files` (paths relative to its top level).
  std::string make_zip(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& files) {
    // The stage folder carries the package's name, so two packages made in one test don't mix
    // their files.
    const fs::path stage = root_ / ("stage-" + name);
    for (const auto& [path, content] : files) write_file(stage / path, content);
    const std::string zip = (root_ / (name + ".zip")).string();
    // The paths travel as positional parameters ("sh" becomes $0, the stage $1, the zip $2), so
    // nothing in them is read as shell syntax. The `*` makes the stage's top-level names the top
    // level of the zip; it would pass over a top-level name starting with a dot.
    auto made =
        run_process("sh", {"-c", "cd \"$1\" && 7z a -tzip \"$2\" *", "sh", stage.string(), zip},
                    ProcessStreams::capture);
    EXPECT_TRUE(made && made.value().succeeded()) << (made ? made.value().output : made.error());
    return zip;
  }

  // A zip holding the bundle at its top level; the bundle's executable carries
  // `marker` (followed by `padding`) so a test can tell installs apart.
  std::string make_package(const std::string& marker, const std::string& padding = "") {
    const std::string bundle = kProductBundle;
    // The marker doubles as the name of the stage and the zip, so packages that must exist side by
    // side need different markers. It comes before the padding, which lets a test recognise a
    // large product by its first letters.
    return make_zip(marker, {{bundle + "/Contents/MacOS/product", marker + padding},
                             {bundle + "/Contents/Info.plist", "<plist/>"}});
  }

  // A 7z of our own that appends each extraction's arguments to a record, one
  // per line and a closing "--end--", then runs `body` with $run set to 1, 2,
  // ... and $out to the output folder. A listing ("l") prints `listing`.
  std::string fake_archiver(const std::string& body,
                            const std::string& listing = "----------\nPath = " +
                                                         std::string(kProductBundle) +
                                                         "\nFolder = +\nSize = 0\n") {
    // The folder is the same for each call: a later fake replaces the script and listing of an
    // earlier one. A fake therefore has to be made right before the run that uses it.
    const fs::path bin = root_ / "fake-bin";
    const fs::path program = bin / "7z";
    write_file(bin / "listing", listing);
    // The closing mark is written before $run is counted, so the first extraction counts one mark
    // and sees 1. $out is the fourth argument without its "-o": in `x -y ZIP -oFOLDER -spd` that
    // is FOLDER. Listings exit before the record is touched and so don't count as runs.
    write_file(program, "#!/bin/sh\nrecord='" + record_.string() +
                            "'\n"
                            "if [ \"$1\" = l ]; then cat '" +
                            (bin / "listing").string() +
                            "'; exit 0; fi\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$record\"\n"
                            "echo --end-- >> \"$record\"\n"
                            "run=$(grep -c '^--end--$' \"$record\")\n"
                            "out=${4#-o}\n" +
                            body + "\n");
    // Without the execute bit the program could not be started at all, which is a case tested
    // separately with a plain file.
    fs::permissions(program, fs::perms(0755));
    return bin.string();
  }

  // Reads the record back as one argument list per extraction. It starts with one open run, and
  // each "--end--" closes the current run and opens the next. Lines "x", "-y", "--end--" thus give
  // {x, -y} and an empty run after it.
  std::vector<std::vector<std::string>> recorded_runs() const {
    std::vector<std::vector<std::string>> runs(1);
    std::istringstream lines(read_file(record_));
    for (std::string line; std::getline(lines, line);) {
      if (line == "--end--") {
        runs.emplace_back();
      } else {
        runs.back().push_back(line);
      }
    }
    // Drops the run opened after the last mark. An empty record leaves just the initial run, so
    // the answer is then an empty list.
    runs.pop_back();
    return runs;
  }

  // Runs the installation once and replaces printed_ with what that run wrote to standard output.
  // The capture belongs to the whole process and can't be nested, so tests that run installations
  // on several threads call the installer directly instead.
  Result<std::string> install(const std::string& zip, const std::string& archiver_dir,
                              std::optional<InstallFolders> folders = std::nullopt) {
    testing::internal::CaptureStdout();
    auto result =
        install_package(zip, folders.value_or(InstallFolders{system_, user_}), archiver_dir, "7z");
    printed_ = testing::internal::GetCapturedStdout();
    return result;
  }

  // Takes the path of a bundle, not of the folder holding it, so the path an installation answers
  // can be passed straight in.
  std::string product_in(const std::string& bundle) const {
    return read_file(fs::path(bundle) / "Contents/MacOS/product");
  }

  // Declared first because the paths below are built from it: members are initialised in the order
  // of their declaration and destroyed in the reverse order.
  test_support::TempFolder temp_{"install_test"};
  const fs::path root_ = temp_.path();
  // A quote in the name shows that the diagnostic lines escape it.
  const std::string system_ = (root_ / "system \"apps\"").string();
  // The same folder as system_, spelled as the printed lines show it. The two have to change
  // together, and only the quotes in the last part are escaped here, so the root's own path must
  // need no escaping.
  const std::string system_quoted_ = root_.string() + "/system \\\"apps\\\"";
  const std::string user_ = (root_ / "home/Applications").string();
  // The bundle's final path in either folder, which is also the text a successful installation
  // answers.
  const std::string system_target_ = system_ + "/" + kProductBundle;
  const std::string user_target_ = user_ + "/" + kProductBundle;
  const fs::path record_ = root_ / "archiver-runs";
  const std::string archiver_dir_ = real_archiver_dir();
  std::string printed_;
};

// The plain case: one extraction, into the system folder. The exact match on printed_ also rules
// out a second attempt or a removal line.
TEST_F(InstallTest, UnpacksIntoTheSystemFolderWhenNothingIsThereYet) {
  const std::string zip = make_package("fresh");
  const auto result = install(zip, archiver_dir_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), system_target_);
  EXPECT_EQ(product_in(system_target_), "fresh");
  EXPECT_FALSE(fs::exists(user_)) << "the user folder is only for the second attempt";
  EXPECT_EQ(printed_, args_line(zip, system_quoted_));
}

// The system copy must be replaced whole, not merged: a file that exists in the old bundle alone
// has to be gone afterwards. The user folder's old copy goes as well, although the new one was
// installed elsewhere.
TEST_F(InstallTest, RemovesEarlierCopiesFromBothFoldersFirst) {
  write_file(fs::path(system_target_) / "Contents/MacOS/product", "old");
  write_file(fs::path(system_target_) / "Contents/Resources/only-in-old", "old");
  write_file(fs::path(user_target_) / "Contents/MacOS/product", "old user copy");
  const std::string zip = make_package("new");

  const auto result = install(zip, archiver_dir_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), system_target_);
  EXPECT_EQ(product_in(system_target_), "new");
  EXPECT_FALSE(fs::exists(fs::path(system_target_) / "Contents/Resources/only-in-old"));
  EXPECT_FALSE(fs::exists(user_target_));
  EXPECT_TRUE(fs::is_directory(user_)) << "only the bundle goes, not the folder holding it";
  EXPECT_EQ(printed_, args_line(zip, system_quoted_));
}

// Ways to make a folder the real archiver cannot write into. Each answers false
// when it cannot be built here (chmod does not stop root; mounting needs root).
struct Blocker {
  const char* name;
  // `mount` is handed back to the test, which has to keep it for as long as the folder should stay
  // blocked. A blocker that works through permissions leaves it empty.
  std::function<bool(const fs::path& folder, std::unique_ptr<TmpfsMount>& mount)> apply;
};

// The two blockers complement each other: permissions stop an ordinary user, and a read-only mount
// stops root too, so either kind of user can run at least one where mounting is possible for root.
const Blocker kBlockers[] = {
    {"NoWritePermission",
     [](const fs::path& folder, std::unique_ptr<TmpfsMount>&) {
       if (::geteuid() == 0) return false;
       fs::permissions(folder, fs::perms(0555));
       return true;
     }},
    {"ReadOnlyFileSystem",
     [](const fs::path& folder, std::unique_ptr<TmpfsMount>& mount) {
       mount = TmpfsMount::create(folder.string(), true);
       return mount != nullptr;
     }},
};

class UnwritableSystemFolder : public InstallTest, public ::testing::WithParamInterface<Blocker> {};

// The package is built before the folder is blocked, and the folder is opened again before the
// first assertion, because a fatal assertion returns at once and would leave a folder that can't
// be cleaned up.
TEST_P(UnwritableSystemFolder, FallsBackToTheUserFolder) {
  const std::string zip = make_package("fallback");
  std::unique_ptr<TmpfsMount> mount;
  if (!GetParam().apply(system_, mount)) GTEST_SKIP() << "cannot be arranged for this user";

  const auto result = install(zip, archiver_dir_);
  std::error_code ignored;  // lets the folder be cleaned up; a mount has no need
  fs::permissions(system_, fs::perms(0755), ignored);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), user_target_);
  EXPECT_EQ(product_in(user_target_), "fallback");
  EXPECT_FALSE(fs::exists(system_target_));
  // Two lines in this order show that the system folder was really tried and failed during
  // extraction, and was not skipped beforehand.
  EXPECT_EQ(printed_, args_line(zip, system_quoted_) + args_line(zip, user_));
}

// The name becomes part of the test's name, for which GoogleTest accepts letters, digits and
// underscores. That is why the table's names are written without spaces.
INSTANTIATE_TEST_SUITE_P(Blockers, UnwritableSystemFolder, ::testing::ValuesIn(kBlockers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallTest, FallsBackWhenTheSystemFolderCannotExist) {
  // Below a regular file no folder can be made, whoever runs the test.
  write_file(root_ / "plain-file", "x");
  // This path holds no quote, so it can be used unescaped in the expected line below.
  const InstallFolders folders{(root_ / "plain-file/Applications").string(), user_};
  const std::string zip = make_package("fallback");

  const auto result = install(zip, archiver_dir_, folders);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), user_target_);
  EXPECT_EQ(product_in(user_target_), "fallback");
  EXPECT_EQ(printed_, args_line(zip, folders.system) + args_line(zip, user_));
}

// Earlier copies that are hard to replace or to remove; `make` answers false
// when the case cannot be arranged here.
struct StuckCopy {
  const char* name;
  std::function<bool(const fs::path& copy, std::unique_ptr<TmpfsMount>& mount)> make;
  std::optional<int> error;  // of the "remove applications" line, when there is one
  bool installed_in_system;  // else it could not leave its place and the user folder got it
};

// The cases differ in what the kernel refuses. A mount point can't be renamed, so the copy keeps
// its place and the new bundle goes to the user folder. A folder with a mount inside can be
// renamed, but removing it later meets EBUSY. With Contents at 0555, its entries can't be
// unlinked, which gives EACCES. A plain file in the bundle's place is simply replaced.
const StuckCopy kStuckCopies[] = {
    {"FileInTheBundlesPlace",
     [](const fs::path& copy, std::unique_ptr<TmpfsMount>&) {
       write_file(copy, "not a folder");
       return true;
     },
     std::nullopt, true},
    {"MountPoint",
     [](const fs::path& copy, std::unique_ptr<TmpfsMount>& mount) {
       fs::create_directories(copy);
       mount = TmpfsMount::create(copy.string(), true);
       return mount != nullptr;
     },
     std::nullopt, false},
    {"MountPointInside",
     [](const fs::path& copy, std::unique_ptr<TmpfsMount>& mount) {
       fs::create_directories(copy / "Contents");
       mount = TmpfsMount::create((copy / "Contents").string(), true);
       return mount != nullptr;
     },
     EBUSY, true},
    {"MemberWithoutDeletePermission",
     [](const fs::path& copy, std::unique_ptr<TmpfsMount>&) {
       if (::geteuid() == 0) return false;
       write_file(copy / "Contents/MacOS/product", "old");
       fs::permissions(copy / "Contents", fs::perms(0555));
       return true;
     },
     EACCES, true},
};

class UnremovableEarlierCopy : public InstallTest,
                               public ::testing::WithParamInterface<StuckCopy> {};

// An earlier copy that can't be deleted must not turn a finished installation into a failure: the
// result is still a success, and the trouble appears as one printed line at most.
TEST_P(UnremovableEarlierCopy, IsReportedAndTheInstallationGoesOn) {
  const std::string zip = make_package("after");
  std::unique_ptr<TmpfsMount> mount;
  if (!GetParam().make(system_target_, mount)) GTEST_SKIP() << "cannot be arranged for this user";

  const auto result = install(zip, archiver_dir_);
  // Lets the folders be cleaned up: the copy may have moved aside with its mount.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    std::error_code ignored;
    // Tried on each entry named Contents, mounted or not; the result is ignored because it fails
    // harmlessly where nothing is mounted. It comes before the permissions change so that the
    // change reaches the folder underneath, not the read-only volume.
    if (entry.path().filename() == "Contents") ::umount2(entry.path().c_str(), MNT_DETACH);
    if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms(0755), ignored);
  }
  ASSERT_TRUE(result.ok()) << result.error();
  const StuckCopy& c = GetParam();
  EXPECT_EQ(result.value(), c.installed_in_system ? system_target_ : user_target_);
  EXPECT_EQ(product_in(result.value()), "after");
  const std::string removal = c.error
                                  ? "remove applications \"" + system_quoted_ + "/" +
                                        kProductBundle + "\" , " + os_error_text(*c.error) + "\n"
                                  : "";
  const std::string runs =
      args_line(zip, system_quoted_) + (c.installed_in_system ? "" : args_line(zip, user_));
  // The removal line is expected after the extraction lines: the earlier copy is deleted once the
  // new bundle has been unpacked.
  EXPECT_EQ(printed_, runs + removal);
}

INSTANTIATE_TEST_SUITE_P(Copies, UnremovableEarlierCopy, ::testing::ValuesIn(kStuckCopies),
                         [](const auto& info) { return std::string(info.param.name); });

// Every path below `folder` with what it holds, so two moments can be compared.
std::map<std::string, std::string> tree(const fs::path& folder) {
  // Keys are paths relative to `folder` and values are whole file contents, so a changed byte
  // counts as a difference. An absent folder answers {"": "(absent)"}, while an empty one answers
  // an empty map. That keeps apart a folder that was not there and one that was created and left
  // behind empty.
  std::map<std::string, std::string> found;
  std::error_code error;
  if (!fs::exists(folder, error)) return {{"", "(absent)"}};
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string path = fs::relative(entry.path(), folder).string();
    found[path] = entry.is_directory() ? "(folder)" : read_file(entry.path());
  }
  return found;
}

// Bytes that no archiver can pack smaller, so the package needs their room.
std::string incompressible(std::size_t size) {
  // The fixed seed yields the same bytes on each run, so package sizes, and with them the outcome
  // on small volumes, don't vary between runs.
  std::mt19937 random(12);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

const std::string kNoRoom = os_error_text(ENOSPC);
// The same text as a pattern: its parentheses are meant literally.
const std::string kNoRoomPattern = std::regex_replace(kNoRoom, std::regex(R"([()])"), R"(\$&)");

// Reading the package comes first: an unreadable one fails before any folder is changed, so no
// extraction line is printed and the earlier copy in the user folder stays.
TEST_F(InstallTest, PackageTheArchiverCannotReadIsRefusedBeforeAnythingIsWritten) {
  write_file(fs::path(user_target_) / "Contents/MacOS/product", "earlier");
  const struct {
    const char* name;
    std::string zip;
  } cases[] = {
      {"corrupt zip", (root_ / "corrupt.zip").string()},
      {"missing zip", (root_ / "missing.zip").string()},
  };
  // Begins like a zip's first header and then breaks off. The second path is deliberately not
  // created.
  write_file(cases[0].zip, "PK\x03\x04 but nothing after");
  // The real archiver's own texts are its business; the shape and code are ours.
  const std::regex shape(
      "the package cannot be read: code: ([1-9][0-9]*), stdout: [\\s\\S]*, stderr: [\\s\\S]*");
  for (const auto& c : cases) {
    const auto result = install(c.zip, archiver_dir_);
    ASSERT_FALSE(result.ok()) << c.name;
    // The pattern uses [\s\S]* because a dot doesn't match line breaks in this regex syntax, and
    // the captured output runs over several lines.
    EXPECT_TRUE(std::regex_match(result.error(), shape)) << c.name << ": " << result.error();
    EXPECT_NE(result.error().find("7-Zip"), std::string::npos) << "the captured output is kept";
    EXPECT_EQ(printed_, "") << c.name << ": no extraction was started";
    EXPECT_EQ(product_in(user_target_), "earlier") << c.name;
  }
}

// Each case fails in both folders or is refused outright, and afterwards both folders must hold
// exactly what they held before. The expected text tells which stage failed: an empty `printed`
// means the refusal came before any extraction, and one line means that just the system folder got
// as far as unpacking.
TEST_F(InstallTest, AFailedInstallationLeavesBothFoldersAsItFoundThem) {
  const std::string bundle = kProductBundle;
  const std::string big = make_package("big", incompressible(2 << 20));
  std::string corrupt = read_file(make_package("corrupt", incompressible(64 << 10)));
  corrupt[corrupt.size() / 2] ^= 0x55;  // inside the product's data; the listing stays readable
  write_file(root_ / "corrupt.zip", corrupt);
  const std::string corrupt_zip = (root_ / "corrupt.zip").string();
  const std::string stray = make_zip("stray", {{bundle + "/Contents/MacOS/product", "new"},
                                               {"Extras/read-me.txt", "beside the bundle"}});
  const std::string without = make_zip("without", {{"something-else.txt", "not the product"}});
  // No such file is made: the fakes print a prepared listing and don't open the package.
  const std::string listed_zip = (root_ / "listed.zip").string();  // read only by fakes

  const std::string failed_run = "code: [1-9][0-9]*, stdout: [\\s\\S]*, stderr: [\\s\\S]*";
  const auto real = [this] { return archiver_dir_; };
  // Keeps the volumes mounted while a case runs. It is emptied at the start of the next one,
  // before the folders are deleted.
  std::vector<std::unique_ptr<TmpfsMount>> mounts;
  // Small volumes for both folders, each already holding an earlier copy.
  auto small_volumes = [&](const std::string& system_size) {
    // A volume needs an existing folder to be mounted on, and the user folder isn't there by
    // default.
    fs::create_directories(user_);
    for (const auto& [folder, size] :
         {std::pair{system_, system_size}, std::pair{user_, std::string("1m")}}) {
      // The system folder's volume goes in first. The read-only case relies on that when it takes
      // mounts.front().
      mounts.push_back(TmpfsMount::create(folder, false, size));
      if (!mounts.back()) return false;
    }
    return true;
  };
  // Has to be called after the volumes are mounted; files written earlier would be hidden beneath
  // them. It returns nothing, so the cases follow it with a comma and true to report that the
  // arrangement worked.
  auto earlier_copies = [&](bool system, bool user) {
    if (system) write_file(fs::path(system_target_) / "Contents/MacOS/product", "earlier system");
    if (user) write_file(fs::path(user_target_) / "Contents/MacOS/product", "earlier user");
  };

  const struct {
    const char* name;
    std::function<bool()> arrange;  // false: cannot be arranged for this user
    std::string zip;
    std::function<std::string()> archiver;  // made when the case runs: the fakes share a folder
    std::string printed;
    std::string error;  // a pattern
  } cases[] = {
      {"no room in either folder",
       [&] { return small_volumes("1m") && (earlier_copies(true, true), true); }, big, real, "",
       "Applications: " + kNoRoomPattern + ",\n " + kNoRoomPattern},
      {"the volumes fill up during extraction",
       [&] { return small_volumes("1m") && (earlier_copies(true, true), true); }, listed_zip,
       // Another program takes the room while the archiver writes.
       [&] {
         // The listing promises 524288 bytes, which fits a 1 MiB volume, so the check before
         // unpacking passes and extraction starts. The script then writes up to 2097152 bytes next
         // to the staging folder and uses up the room. It ends with code 2, yet the expected error
         // is the missing room and not the archiver's exit code.
         return fake_archiver(
             "mkdir -p \"$out\" && head -c 2097152 /dev/zero > \"$out/../.another-program\"\n"
             "mkdir -p \"$out/" +
                 bundle + "\" && echo half > \"$out/" + bundle + "/product\"; exit 2",
             "----------\nPath = " + bundle + "\nFolder = +\nSize = 0\n\nPath = " + bundle +
                 "/product\nFolder = -\nSize = 524288\n");
       },
       args_line(listed_zip, system_quoted_) + args_line(listed_zip, user_),
       "Applications: " + kNoRoomPattern + ",\n " + kNoRoomPattern},
      {"corrupt archive, earlier copy in the system folder only",
       [&] { return earlier_copies(true, false), true; }, corrupt_zip, real,
       args_line(corrupt_zip, system_quoted_) + args_line(corrupt_zip, user_),
       "Applications: " + failed_run + ",\n " + failed_run},
      {"corrupt archive, earlier copy in the user folder only",
       [&] { return earlier_copies(false, true), true; }, corrupt_zip, real,
       args_line(corrupt_zip, system_quoted_) + args_line(corrupt_zip, user_),
       "Applications: " + failed_run + ",\n " + failed_run},
      {"read-only system folder and no room in the user folder",
       [&] {
         // 8 MiB leaves room for the 2 MiB package, so the system folder fails for being read-only
         // and not for lack of space. The user volume stays at 1 MiB, too small for the package,
         // and is refused without an extraction line.
         if (!small_volumes("8m")) return false;
         earlier_copies(true, true);
         // Comes after the earlier copies are written, since nothing can be added to the volume
         // from here on.
         return mounts.front()->make_read_only();
       },
       big, real, args_line(big, system_quoted_),
       "Applications: " + failed_run + ",\n " + kNoRoomPattern},
      {"package without the bundle", [&] { return earlier_copies(true, true), true; }, without,
       real, "", "the package holds \"something-else.txt\" outside \"" + bundle + "\""},
      {"stray entry beside the bundle", [&] { return earlier_copies(true, true), true; }, stray,
       real, "", "the package holds \"Extras\" outside \"" + bundle + "\""},
      {"entry climbing out of the bundle", [&] { return earlier_copies(true, true), true; },
       listed_zip,
       [&] {
         // The path begins with the bundle's name, so comparing the beginning would accept it; the
         // ".." has to be noticed. The "Path = listed.zip" above the dashed line describes the
         // archive itself and must not be taken for an entry, or the error would name it instead.
         return fake_archiver("exit 0", "--\nPath = listed.zip\n----------\nPath = " + bundle +
                                            "/../evil\nFolder = -\nSize = 1\n");
       },
       "", "the package holds \"" + bundle + "/../evil\" outside \"" + bundle + "\""},
  };
  for (const auto& c : cases) {
    // The volumes have to go before the folders, because a mount point can't be removed. Deleting
    // the record makes $run start at 1 again, and creating just the system folder restores the
    // state SetUp leaves.
    mounts.clear();
    fs::remove_all(system_);
    fs::remove_all(user_);
    fs::remove(record_);
    fs::create_directories(system_);
    // Moves on to the next case instead of skipping the test, so the cases that need no mount
    // still run for an ordinary user.
    if (!c.arrange()) {
      std::cout << "skipped, cannot be arranged for this user: " << c.name << "\n";
      continue;
    }
    const auto system_before = tree(system_);
    // Taken after the arrangement and right before the run. Where a case has no user copy and no
    // volumes, this is the "(absent)" tree, so a user folder made for the second attempt must be
    // removed again.
    const auto user_before = tree(user_);

    const auto result = install(c.zip, c.archiver());
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_TRUE(std::regex_match(result.error(), std::regex(c.error)))
        << c.name << ": " << result.error();
    EXPECT_EQ(printed_, c.printed) << c.name;
    std::error_code ignored;
    // The other program's file belongs to neither the installer nor the earlier state, so it is
    // taken away before the comparison. In cases without it there is nothing to remove.
    for (const auto& folder : {system_, user_})
      fs::remove(fs::path(folder) / ".another-program", ignored);
    EXPECT_EQ(tree(system_), system_before) << c.name;
    EXPECT_EQ(tree(user_), user_before) << c.name;
  }
}

// Checks the choice made from the free room. Two copies side by side are preferred; if they don't
// fit but one does, the earlier copy is removed before unpacking; if even that is not enough, the
// system copy stays and the user folder is used.
TEST_F(InstallTest, ANearlyFullVolumeTakesTheNewCopyBesideOrInsteadOfTheEarlierOne) {
  constexpr std::size_t kMiB = 1 << 20;
  const struct {
    const char* name;
    std::string volume;  // a tmpfs over the system folder
    std::size_t earlier;
    std::size_t package;
    bool earlier_goes_first;
    // In numbers: 3 + 3 MiB fit into 16; 5 + 5 MiB don't fit into 9, but 5 alone do; 5 MiB don't
    // fit into 4 even with the earlier 2 gone.
    bool in_system;  // else the user folder gets it and the system copy stays
  } cases[] = {
      {"room for both copies", "16m", 3 * kMiB, 3 * kMiB, false, true},
      {"room for the new copy once the earlier one is gone", "9m", 5 * kMiB, 5 * kMiB, true, true},
      {"no room for the new copy at all", "4m", 2 * kMiB, 5 * kMiB, false, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(user_);
    // Belongs to one pass of the loop, so each case starts on a fresh, empty volume of its own
    // size.
    const auto volume = TmpfsMount::create(system_, false, c.volume);
    if (!volume) GTEST_SKIP() << "mounting needs privileges";
    write_file(fs::path(system_target_) / "Contents/MacOS/product",
               "earlier" + incompressible(c.earlier));
    // The size in the marker keeps the three packages apart on disk, while the product still
    // begins with "new".
    const std::string zip = make_package("new" + c.volume, incompressible(c.package));

    const auto result = install(zip, archiver_dir_);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(result.value(), c.in_system ? system_target_ : user_target_) << c.name;
    EXPECT_EQ(product_in(result.value()).substr(0, 3), "new") << c.name;
    // The contents are megabytes long, so three letters stand for them: "new" for the package and
    // "ear" for the earlier copy.
    EXPECT_EQ(product_in(system_target_).substr(0, 3), c.in_system ? "new" : "ear") << c.name;
    const std::string removal_first = "no room for two copies in \"" + system_quoted_ +
                                      "\": the earlier copy goes before unpacking\n";
    // When the package can't fit at all, no extraction into the system folder is expected, so the
    // output holds the user folder's line alone.
    EXPECT_EQ(printed_, c.in_system ? (c.earlier_goes_first ? removal_first : "") +
                                          args_line(zip, system_quoted_)
                                    : args_line(zip, user_))
        << c.name;
  }
}

// The first run leaves a partial bundle and fails; the second, into the user folder, succeeds.
// Whole trees are compared, so a forgotten staging folder or set-aside copy would show in either
// place.
TEST_F(InstallTest, WhatAFailedFirstAttemptWroteGoesAndTheSystemCopyStays) {
  const std::string bundle = kProductBundle;
  write_file(fs::path(system_target_) / "Contents/MacOS/product", "earlier system");
  write_file(fs::path(user_target_) / "Contents/MacOS/product", "earlier user");
  const auto archiver = fake_archiver("mkdir -p \"$out/" + bundle +
                                      "/Contents/MacOS\"\n"
                                      "if [ $run = 1 ]; then echo half > \"$out/" +
                                      bundle +
                                      "/Contents/half\"; exit 2; fi\n"
                                      "echo new > \"$out/" +
                                      bundle + "/Contents/MacOS/product\"");
  // The path names no file. The fake neither opens nor checks it, so the test depends on the
  // archiver's answers alone.
  const auto result = install("/downloads/p.zip", archiver);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), user_target_);
  EXPECT_EQ(product_in(user_target_), "new\n");
  // The half-written bundle goes; the system folder keeps the user's copy, and
  // the user folder holds the new one alone.
  EXPECT_EQ(tree(system_), (std::map<std::string, std::string>{
                               {bundle, "(folder)"},
                               {bundle + "/Contents", "(folder)"},
                               {bundle + "/Contents/MacOS", "(folder)"},
                               {bundle + "/Contents/MacOS/product", "earlier system"}}));
  EXPECT_EQ(tree(user_),
            (std::map<std::string, std::string>{{bundle, "(folder)"},
                                                {bundle + "/Contents", "(folder)"},
                                                {bundle + "/Contents/MacOS", "(folder)"},
                                                {bundle + "/Contents/MacOS/product", "new\n"}}));
}

// 7z takes a leading "-" as a switch and a leading "@" as a list of files. Both are avoided by
// passing a relative name with "./" in front.
TEST_F(InstallTest, APathThatLooksLikeASwitchStaysAPath) {
  const std::string zip = make_package("dash");
  const fs::path cwd = fs::current_path();
  fs::rename(zip, root_ / "-h.zip");
  // The name has to be relative to begin with a dash, hence the change of folder. It applies to
  // the whole process and is undone before the assertions, which could return early.
  fs::current_path(root_);
  const auto result = install("-h.zip", archiver_dir_);
  fs::current_path(cwd);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(product_in(result.value()), "dash");
  EXPECT_EQ(printed_, args_line("./-h.zip", system_quoted_));

  // The fake's record shows the exact arguments, so no file called "@list" is needed.
  const auto listed = install("@list", fake_archiver(kUnpacksTheBundle));
  ASSERT_TRUE(listed.ok()) << listed.error();
  const std::vector<std::vector<std::string>> expected_runs = {
      {"x", "-y", "./@list", "-o" + system_ + kStaging, "-spd"}};
  EXPECT_EQ(recorded_runs(), expected_runs);
}

// With pattern matching on, "p*.zip" and "p?.zip" would both match px.zip as well. The -spd switch
// turns wildcards off, so the bundle must come from the package named, without the file that
// exists in the other one alone.
TEST_F(InstallTest, APackageNameWithWildcardsNamesOnlyItself) {
  // Another package the name would match as a pattern lies beside it.
  const std::string bundle = kProductBundle;
  const std::string ours = make_zip("ours", {{bundle + "/Contents/MacOS/product", "ours"}});
  const std::string other = make_zip("other", {{bundle + "/Contents/MacOS/product", "other"},
                                               {bundle + "/Contents/only-in-other", "other"}});
  for (const std::string name : {"p*.zip", "p?.zip"}) {
    SCOPED_TRACE(name);
    fs::copy_file(ours, root_ / name, fs::copy_options::overwrite_existing);
    fs::copy_file(other, root_ / "px.zip", fs::copy_options::overwrite_existing);
    const auto result = install((root_ / name).string(), archiver_dir_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(product_in(result.value()), "ours");
    EXPECT_FALSE(fs::exists(fs::path(result.value()) / "Contents/only-in-other"));
  }
}

// When both attempts fail, the error joins the two reports, the system folder's first. Output is
// kept as it came, line breaks included, and a death by signal is reported as code -1.
TEST_F(InstallTest, FailingArchiverRunsTwiceAndReportsBothRuns) {
  // The byte \351 on its own is not valid UTF-8, so that stream is replaced by a fixed text, while
  // \303\251 is a valid pair and passes through. The streams are judged separately: a bad stdout
  // doesn't cost the stderr beside it.
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"exit codes and output", "echo \"out-$run\"; echo \"err-$run\" >&2; exit $((run + 2))",
       "Applications: code: 3, stdout: out-1\n, stderr: err-1\n,\n"
       " code: 4, stdout: out-2\n, stderr: err-2\n"},
      {"killed by a signal", "kill -KILL $$",
       "Applications: code: -1, stdout: , stderr: ,\n code: -1, stdout: , stderr: "},
      {"output that is not UTF-8",
       "if [ $run = 1 ]; then printf 'caf\\351'; else printf 'd\\303\\251j\\303\\240'; fi;"
       " printf 'e' >&2; exit 2",
       "Applications: code: 2, stdout: unzip error stdout to utf8, stderr: e,\n"
       " code: 2, stdout: d\xc3\xa9j\xc3\xa0, stderr: e"},
      {"errors that are not UTF-8", "if [ $run = 2 ]; then printf '\\377' >&2; fi; exit 1",
       "Applications: code: 1, stdout: , stderr: ,\n"
       " code: 1, stdout: , stderr: unzip error stderr to utf8"},
  };
  for (const auto& c : cases) {
    // The scripts count their runs from this record. Left in place, the second case's runs would
    // be numbered 3 and 4 and the comparison of recorded runs would find four.
    fs::remove(record_);
    const std::string zip = (root_ / "package.zip").string();
    const auto result = install(zip, fake_archiver(c.body));
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    const std::vector<std::vector<std::string>> expected_runs = {
        {"x", "-y", zip, "-o" + system_ + kStaging, "-spd"},
        {"x", "-y", zip, "-o" + user_ + kStaging, "-spd"}};
    EXPECT_EQ(recorded_runs(), expected_runs) << c.name;
  }
}

// A success in the system folder must end the matter; a second extraction happens after a failure
// alone.
TEST_F(InstallTest, TheFirstSuccessfulRunDecides) {
  const struct {
    const char* name;
    std::string body;
    std::string result;
    std::size_t runs;
  } cases[] = {
      {"first run succeeds", kUnpacksTheBundle, system_target_, 1},
      {"second run succeeds", "[ $run = 2 ] && " + kUnpacksTheBundle, user_target_, 2},
  };
  for (const auto& c : cases) {
    fs::remove(record_);
    const auto result = install("/downloads/p.zip", fake_archiver(c.body));
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(result.value(), c.result) << c.name;
    EXPECT_EQ(recorded_runs().size(), c.runs) << c.name;
  }
}

// A program that can't be started would fail the same way for the user folder, so the error comes
// back at once as the bare system text, without the "Applications:" heading that two failed
// attempts get.
TEST_F(InstallTest, ArchiverThatCannotStartEndsTheCommandAtOnce) {
  const fs::path empty = root_ / "empty-bin";
  fs::create_directories(empty);
  const fs::path plain = root_ / "plain-bin";
  write_file(plain / "7z", "#!/bin/sh\nexit 0\n");
  fs::permissions(plain / "7z", fs::perms(0644));
  const struct {
    const char* name;
    std::string archiver_dir;
    int error;
  } cases[] = {
      {"no 7z beside the executable", empty.string(), ENOENT},
      {"7z not executable", plain.string(), EACCES},
      {"executable's folder unknown", "", ENOENT},
  };
  // A valid package, so the archiver is the one thing that can fail here.
  const std::string zip = make_package("unused");
  for (const auto& c : cases) {
    const auto result = install(zip, c.archiver_dir);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), os_error_text(c.error)) << c.name;
    EXPECT_EQ(printed_, "") << c.name << ": no extraction at all";
    EXPECT_FALSE(fs::exists(system_target_)) << c.name;
  }
}

// Another installation's hold on a folder, as the test's own: the folder's
// lock, taken the way every installation takes it.
class HeldFolder {
 public:
  // A flock belongs to the opened file, not to the process, so this hold also conflicts with the
  // installer's own attempt in the same process. LOCK_NB makes a lock that is already taken fail
  // the test instead of blocking it. A folder that can't be opened fails here too.
  explicit HeldFolder(const std::string& folder)
      : descriptor_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(::flock(descriptor_.get(), LOCK_EX | LOCK_NB), 0) << folder;
  }

 private:
  // The lock lasts as long as this descriptor stays open, so the object's scope is the length of
  // the hold.
  FileDescriptor descriptor_;
};

// A hold on either folder is enough to stop the installation. With just the user folder held, the
// staging folder in the free system folder still has to stay, so nothing may be cleared before
// both holds are obtained.
TEST_F(InstallTest, AnotherInstallationsFolderIsLeftAloneAndTheWaitEndsWithAClearText) {
  fs::create_directories(user_);
  write_file(fs::path(system_target_) / "Contents/MacOS/product", "earlier");
  // What the other installation is unpacking: clearing it as a dead run's
  // leftover would mix its bundle with ours.
  const fs::path others_staging = system_ + kStaging;
  write_file(others_staging / kProductBundle / "Contents/MacOS/product", "the other's");
  const std::string zip = make_package("ours");
  for (const std::string& held : {system_, user_}) {
    const HeldFolder other(held);
    // The third value limits how long the installer waits for the other one; 200 ms keeps the test
    // short.
    InstallFolders folders{system_, user_, std::chrono::milliseconds(200)};
    const auto result = install(zip, archiver_dir_, folders);
    ASSERT_FALSE(result.ok()) << held;
    EXPECT_EQ(result.error(), "another installation is under way in " + quote(held));
    EXPECT_EQ(printed_, "") << held << ": nothing unpacked";
    EXPECT_EQ(product_in(system_target_), "earlier") << held;
    EXPECT_EQ(product_in((others_staging / kProductBundle).string()), "the other's") << held;
  }
}

// A 7z that runs the real one, and lets the test see and hold it: with
// `signal_on` ("l" or "x"), its first run of that kind writes a line to the
// fifo `signal`; each extraction waits while the test holds `gate` (flock).
std::string gated_archiver(const fs::path& bin, const std::string& signal_on,
                           const fs::path& signal, const fs::path& gate) {
  // mkdir succeeds just once for a given name, so it picks the first run of the chosen kind even
  // if runs overlap. An extraction signals before it waits for the gate, so the test learns that
  // it has begun; a listing signals after the real archiver has finished successfully. Writing to
  // the fifo blocks until the test opens it for reading, so a signal can't be missed.
  write_file(
      bin / "7z",
      "#!/bin/sh\nreal='" + real_archiver_dir() + "/7z'\n" + "if [ \"$1\" = " + signal_on +
          " ] && mkdir '" + (bin / "signalled").string() + "' 2>/dev/null; then signal=1; fi\n" +
          "if [ \"$1\" = x ]; then [ -z \"$signal\" ] || echo > '" + signal.string() +
          "'; flock '" + gate.string() + "' true; exec \"$real\" \"$@\"; fi\n" +
          "\"$real\" \"$@\" || exit $?\n[ -z \"$signal\" ] || echo > '" + signal.string() + "'\n");
  fs::permissions(bin / "7z", fs::perms(0755));
  return bin.string();
}

// The second installation is started while the first is held in the middle of unpacking. It has to
// wait its turn, then replace the first bundle completely, and must not take the busy system
// folder as a reason to fall back.
TEST_F(InstallTest, TwoInstallationsAtOnceRunOneAfterTheOther) {
  const std::string bundle = kProductBundle;
  const auto versioned = [&](const std::string& version) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int file = 0; file < 40; ++file)
      files.emplace_back(bundle + "/Contents/Resources/file-" + std::to_string(file), version);
    files.emplace_back(bundle + "/Contents/MacOS/product", version);
    return make_zip(version, files);
  };
  const std::string first_zip = versioned("first"), second_zip = versioned("second");
  const fs::path first_unpacking = root_ / "first-unpacking",
                 second_listed = root_ / "second-listed";
  ASSERT_EQ(::mkfifo(first_unpacking.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(second_listed.c_str(), 0600), 0);
  const fs::path gate = root_ / "gate";
  write_file(gate, "");
  FileDescriptor gate_held(::open(gate.c_str(), O_RDONLY | O_CLOEXEC));
  // Held before either installation starts, so neither extraction can run ahead of the test.
  ASSERT_EQ(::flock(gate_held.get(), LOCK_EX), 0);

  // Copies `zip` and `bin` into the task, which goes on after this call has returned and its
  // arguments are gone.
  const auto run = [&](const std::string& zip, const std::string& bin) {
    return std::async(std::launch::async, [&, zip, bin] {
      return install_package(zip, {system_, user_}, bin, "7z");
    });
  };
  auto first = run(first_zip, gated_archiver(root_ / "first-bin", "x", first_unpacking, gate));
  // The first is unpacking and waits on the gate when the second starts.
  std::ifstream(first_unpacking).get();
  // Started after the fifo's line has been read, which proves that the first installation is
  // already extracting.
  auto second = run(second_zip, gated_archiver(root_ / "second-bin", "l", second_listed, gate));
  // Opening the fifo blocks until the second archiver has listed its package. The listing must
  // therefore take place without waiting for the first installation, which can't finish before the
  // gate opens below.
  std::ifstream(second_listed).get();
  ::flock(gate_held.get(), LOCK_UN);

  // Both results are collected before any assertion, so a failure of one doesn't leave the other
  // unexamined.
  const auto first_result = first.get(), second_result = second.get();
  ASSERT_TRUE(first_result.ok()) << first_result.error();
  ASSERT_TRUE(second_result.ok()) << second_result.error();
  EXPECT_EQ(first_result.value(), system_target_);
  EXPECT_EQ(second_result.value(), system_target_);
  // The second went after the first, whole.
  std::map<std::string, std::string> installed;
  for (const auto& entry : fs::recursive_directory_iterator(system_target_))
    if (entry.is_regular_file()) installed[entry.path().filename()] = read_file(entry.path());
  // 40 resource files and the product. Names are unique within the bundle, so the file name alone
  // serves as the key; a mixture of the two installations would show as "first" among the
  // contents.
  EXPECT_EQ(installed.size(), 41u);
  for (const auto& [name, content] : installed) EXPECT_EQ(content, "second") << name;
  EXPECT_FALSE(fs::exists(user_target_));
}

// Within one process a second call doesn't wait, as a separate installation would, but is turned
// away at once with its own text. The archiver here can't read the package, so no call gets as far
// as unpacking.
TEST_F(InstallTest, ASecondInstallationInTheSameProcessIsRefusedWhileTheFirstRuns) {
  const fs::path listing = root_ / "listing";
  ASSERT_EQ(::mkfifo(listing.c_str(), 0600), 0);
  const fs::path gate = root_ / "gate";
  write_file(gate, "");
  FileDescriptor gate_held(::open(gate.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(gate_held.get(), LOCK_EX), 0);
  // An archiver that cannot read the package; its first run answers once the
  // test lets it.
  const fs::path bin = root_ / "blocking-bin";
  // The first run reports itself through the fifo and waits for the gate; later runs find the
  // folder "signalled" and end with code 2 straight away.
  write_file(bin / "7z", "#!/bin/sh\nif mkdir '" + (bin / "signalled").string() +
                             "' 2>/dev/null; then echo > '" + listing.string() + "'; flock '" +
                             gate.string() + "' true; fi\nexit 2\n");
  fs::permissions(bin / "7z", fs::perms(0755));
  const std::string zip = (root_ / "p.zip").string();

  auto first = std::async(std::launch::async, [&] { return install_mac(zip, bin.string(), "7z"); });
  std::ifstream(listing).get();
  // Called on the test's own thread while the gate is still closed. If it waited for the first
  // installation, neither would ever end.
  const auto meanwhile = install_mac(zip, bin.string(), "7z");
  ::flock(gate_held.get(), LOCK_UN);
  const auto first_result = first.get();
  // Shows that the refusal ends with the first installation, even one that failed: this call
  // reaches the archiver again and gets its error.
  const auto afterwards = install_mac(zip, bin.string(), "7z");

  ASSERT_FALSE(meanwhile.ok());
  EXPECT_EQ(meanwhile.error(), kInstallationRunning);
  for (const auto& ended : {first_result, afterwards}) {
    ASSERT_FALSE(ended.ok());
    EXPECT_TRUE(ended.error().starts_with("the package cannot be read: code: 2")) << ended.error();
  }
}

TEST_F(InstallTest, ApplicationFoldersComeFromTheHomeFolder) {
  {
    // Each block overrides HOME for its own scope, so the cases don't influence one another. The
    // system folder is fixed and doesn't depend on HOME.
    test_support::EnvOverride home("HOME", "/home/someone");
    const auto folders = application_folders();
    ASSERT_TRUE(folders.ok()) << folders.error();
    EXPECT_EQ(folders.value().system, "/Applications");
    EXPECT_EQ(folders.value().user, "/home/someone/Applications");
  }
  {
    // A slash at the end must not lead to a doubled one in the result.
    test_support::EnvOverride home("HOME", "/home/someone/");
    const auto folders = application_folders();
    ASSERT_TRUE(folders.ok()) << folders.error();
    EXPECT_EQ(folders.value().user, "/home/someone/Applications");
  }
  {
    // An empty HOME counts as not set, and the home folder comes from the user's password entry
    // instead.
    test_support::EnvOverride home("HOME", "");
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const auto folders = application_folders();
    ASSERT_TRUE(folders.ok()) << folders.error();
    EXPECT_EQ(folders.value().user, (fs::path(entry->pw_dir) / "Applications").string());
  }
}

// The command itself writes the real system folder, so these cases run only
// where that folder is a private one (ctest -R system_folders runs them
// through tests/helpers/private-system.sh).
class InstallCommandTest : public InstallTest {
 protected:
  // The skip comes after the base class has set up its folders and before anything is written for
  // the command; skipping here also keeps the test body from running.
  void SetUp() override {
    InstallTest::SetUp();
    if (std::getenv("PRIVATE_APPLICATIONS") == nullptr) {
      GTEST_SKIP() << "needs a private /Applications: run through ctest -R system_folders";
    }
    fs::create_directories(home_ / "Applications");
    write_file(home_ / "Applications" / kProductBundle / "Contents/MacOS/product", "earlier");
  }

  const fs::path home_ = root_ / "home of the user";
  // Declared after home_, from which it takes its value, and kept for the whole test, because the
  // command works out the user folder from HOME itself.
  const test_support::EnvOverride home_env_{"HOME", home_.string()};
};

// Both folders are left as an interrupted run would leave them, and recovery alone, without a new
// installation, has to restore them. The system folder also holds a staging folder with old
// content, which must be cleared away.
TEST_F(InstallCommandTest, EveryStartPutsBackABundleADeadInstallationHadMovedAside) {
  // Where two renames stand in for the exchange, a run that dies between them
  // leaves the complete earlier copy beside an empty bundle path.
  const std::string moved_aside = "." + std::string(kProductBundle) + ".earlier";
  const fs::path user = home_ / "Applications";
  fs::rename(user / kProductBundle, user / moved_aside);
  write_file(fs::path("/Applications") / moved_aside / "Contents/MacOS/product", "system");
  write_file(fs::path("/Applications") / ("." + std::string(kProductBundle) + ".installing") /
                 "part-1.list",
             "a dead run's");

  // Captured just to keep whatever recovery prints out of the test's output; the text isn't
  // checked.
  testing::internal::CaptureStdout();
  recover_application_folders();
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(product_in((user / kProductBundle).string()), "earlier");
  EXPECT_EQ(product_in("/Applications/" + std::string(kProductBundle)), "system");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator("/Applications"))
    left.push_back(entry.path().filename());
  // Compares the whole list of names, so neither the set-aside copy nor the staging folder may
  // remain beside the bundle.
  EXPECT_EQ(left, std::vector<std::string>{kProductBundle});
  // This folder lies outside the temporary root and isn't cleaned up with it, so the test removes
  // its bundle for those that follow.
  fs::remove_all("/Applications/" + std::string(kProductBundle));
}

// The archiver's folder is empty, so the command fails with ENOENT at its first step, reading the
// package. The package itself doesn't exist either, but the missing program is met first.
TEST_F(InstallCommandTest, UsesTheRealFoldersAndTheArchiverBesideTheExecutable) {
  const fs::path no_archiver = root_ / "installer-bin";
  fs::create_directories(no_archiver);
  testing::internal::CaptureStdout();
  const auto result = install_mac((root_ / "p.zip").string(), no_archiver.string(), "7z");
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), os_error_text(ENOENT));
  EXPECT_EQ(printed, "") << "the package is read before any extraction";
  EXPECT_EQ(read_file(home_ / "Applications" / kProductBundle / "Contents/MacOS/product"),
            "earlier")
      << "a failed installation keeps the user's copy";
}

TEST_F(InstallCommandTest, IsRegisteredAsATaskThatReadsZipPath) {
  const std::string no_archiver = (root_ / "installer-bin").string();
  fs::create_directories(no_archiver);
  const struct {
    const char* name;
    Json args;
    std::string archiver_dir;
    std::string error;  // the whole text, or its start when the archiver words the rest
  } cases[] = {
      {"archiver missing",
       {{"zipPath", (root_ / "p.zip").string()}},
       no_archiver,
       os_error_text(ENOENT)},
      {"key in another case",
       {{"zippath", "p.zip"}},
       no_archiver,
       "invalid args `zipPath` for command `install_mac`: command install_mac missing required "
       "key zipPath"},
      // Read as a switch, "-h" would print the archiver's help and succeed.
      {"a path that looks like a switch",
       {{"zipPath", "-h"}},
       archiver_dir_,
       "the package cannot be read: code: 2, stdout: "},
  };
  // Goes through the dispatcher as a caller of the command would, so the name, the reading of the
  // arguments and the reply are tested together. The key is case-sensitive: "zippath" counts as
  // missing.
  for (const auto& c : cases) {
    test_support::CallRecorder recorder;
    std::string printed;
    {
      TaskPool pool(1);
      CommandDispatcher dispatcher(pool);
      register_commands(dispatcher);
      testing::internal::CaptureStdout();
      ASSERT_TRUE(
          dispatcher.dispatch(Invocation{"install_mac", c.args, recorder.responder(), nullptr,
                                         AppHandle{c.archiver_dir, {}, {}, "7z"}}));
      // The task runs on the pool's thread, so the capture may end only once its reply has
      // arrived; otherwise part of the output could escape the check below.
      ASSERT_TRUE(recorder.wait_for(1)) << c.name;
      printed = testing::internal::GetCapturedStdout();
    }
    const auto entries = recorder.entries();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_FALSE(entries[0].ok) << c.name;
    // Compares as many characters as the expectation has, which leaves the archiver's own wording
    // after "stdout: " open.
    EXPECT_EQ(entries[0].payload.substr(0, c.error.size()), c.error) << c.name;
    EXPECT_EQ(printed, "") << c.name << ": nothing was extracted";
    EXPECT_TRUE(fs::exists(home_ / "Applications" / kProductBundle)) << c.name;
  }
}

}  // namespace
}  // namespace installer
