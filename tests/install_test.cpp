#include "services/install.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "services/os_error.hpp"
#include "services/process.hpp"
#include "shell/command_table.hpp"
#include "support/call_recorder.hpp"
#include "support/env_override.hpp"
#include "support/temp_folder.hpp"
#include "support/tmpfs_mount.hpp"
#include "support/files.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using test_support::TmpfsMount;

// The folder that holds the real archiver, found like a shell would.
std::string real_archiver_dir() {
  auto found = run_process("sh", {"-c", "command -v 7z"}, ProcessStreams::capture);
  if (!found || !found.value().succeeded()) return "";
  std::string path = found.value().output;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return fs::path(path).parent_path().string();
}

std::string args_line(const std::string& zip, const std::string& quoted_folder) {
  return "args [\"x\", \"-y\", \"" + zip + "\", \"-o" + quoted_folder + "\"]\n";
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(system_);
    ASSERT_FALSE(archiver_dir_.empty()) << "7z is not on the search path";
  }

  // A zip made by the real archiver, holding the bundle at its top level; the
  // bundle's executable carries `marker` so a test can tell installs apart.
  std::string make_package(const std::string& marker) {
    const fs::path stage = root_ / ("stage-" + marker);
    write_file(stage / kProductBundle / "Contents/MacOS/product", marker);
    write_file(stage / kProductBundle / "Contents/Info.plist", "<plist/>");
    const std::string zip = (root_ / (marker + ".zip")).string();
    auto made = run_process(
        "sh",
        {"-c", "cd \"$1\" && 7z a -tzip \"$2\" \"$3\"", "sh", stage.string(), zip, kProductBundle},
        ProcessStreams::capture);
    EXPECT_TRUE(made && made.value().succeeded()) << (made ? made.value().output : made.error());
    return zip;
  }

  // A 7z of our own that appends each run's arguments to a record, one per line
  // and a closing "--end--", then runs `body` with $run set to 1, 2, ...
  std::string fake_archiver(const std::string& body) {
    const fs::path bin = root_ / "fake-bin";
    const fs::path program = bin / "7z";
    write_file(program, "#!/bin/sh\nrecord='" + record_.string() +
                            "'\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$record\"\n"
                            "echo --end-- >> \"$record\"\n"
                            "run=$(grep -c '^--end--$' \"$record\")\n" +
                            body + "\n");
    fs::permissions(program, fs::perms(0755));
    return bin.string();
  }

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
    runs.pop_back();
    return runs;
  }

  Result<std::string> install(const std::string& zip, const std::string& archiver_dir,
                              std::optional<InstallFolders> folders = std::nullopt) {
    testing::internal::CaptureStdout();
    auto result =
        install_package(zip, folders.value_or(InstallFolders{system_, user_}), archiver_dir);
    printed_ = testing::internal::GetCapturedStdout();
    return result;
  }

  std::string product_in(const std::string& bundle) const {
    return read_file(fs::path(bundle) / "Contents/MacOS/product");
  }

  test_support::TempFolder temp_{"install_test"};
  const fs::path root_ = temp_.path();
  // A quote in the name shows that the diagnostic lines escape it.
  const std::string system_ = (root_ / "system \"apps\"").string();
  const std::string system_quoted_ = root_.string() + "/system \\\"apps\\\"";
  const std::string user_ = (root_ / "home/Applications").string();
  const std::string system_target_ = system_ + "/" + kProductBundle;
  const std::string user_target_ = user_ + "/" + kProductBundle;
  const fs::path record_ = root_ / "archiver-runs";
  const std::string archiver_dir_ = real_archiver_dir();
  std::string printed_;
};

TEST_F(InstallTest, UnpacksIntoTheSystemFolderWhenNothingIsThereYet) {
  const std::string zip = make_package("fresh");
  const auto result = install(zip, archiver_dir_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), system_target_);
  EXPECT_EQ(product_in(system_target_), "fresh");
  EXPECT_FALSE(fs::exists(user_)) << "the user folder is only for the second attempt";
  EXPECT_EQ(printed_, args_line(zip, system_quoted_));
}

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
  std::function<bool(const fs::path& folder, std::unique_ptr<TmpfsMount>& mount)> apply;
};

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
  EXPECT_EQ(printed_, args_line(zip, system_quoted_) + args_line(zip, user_));
}

INSTANTIATE_TEST_SUITE_P(Blockers, UnwritableSystemFolder, ::testing::ValuesIn(kBlockers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallTest, FallsBackWhenTheSystemFolderCannotExist) {
  // Below a regular file no folder can be made, whoever runs the test.
  write_file(root_ / "plain-file", "x");
  const InstallFolders folders{(root_ / "plain-file/Applications").string(), user_};
  const std::string zip = make_package("fallback");

  const auto result = install(zip, archiver_dir_, folders);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), user_target_);
  EXPECT_EQ(product_in(user_target_), "fallback");
  EXPECT_EQ(printed_, args_line(zip, folders.system) + args_line(zip, user_));
}

// Earlier copies that cannot be removed; each answers the errno of the failure.
struct StuckCopy {
  const char* name;
  std::function<std::optional<int>(const fs::path& copy, std::unique_ptr<TmpfsMount>& mount)> make;
  bool archiver_overwrites;  // else it is in the archiver's way and the user folder gets it
};

const StuckCopy kStuckCopies[] = {
    {"FileInTheBundlesPlace",
     [](const fs::path& copy, std::unique_ptr<TmpfsMount>&) -> std::optional<int> {
       write_file(copy, "not a folder");
       return ENOTDIR;
     },
     false},
    {"MountPointInside",
     [](const fs::path& copy, std::unique_ptr<TmpfsMount>& mount) -> std::optional<int> {
       fs::create_directories(copy / "Contents");
       mount = TmpfsMount::create((copy / "Contents").string(), true);
       if (!mount) return std::nullopt;
       return EBUSY;
     },
     false},
    {"MemberWithoutDeletePermission",
     [](const fs::path& copy, std::unique_ptr<TmpfsMount>&) -> std::optional<int> {
       if (::geteuid() == 0) return std::nullopt;
       write_file(copy / "Contents/MacOS/product", "old");
       fs::permissions(copy / "Contents", fs::perms(0555));
       return EACCES;
     },
     // The owner's archiver restores the folder's mode from the package and writes on.
     true},
};

class UnremovableEarlierCopy : public InstallTest,
                               public ::testing::WithParamInterface<StuckCopy> {};

TEST_P(UnremovableEarlierCopy, IsReportedAndTheInstallationGoesOn) {
  const std::string zip = make_package("after");
  std::unique_ptr<TmpfsMount> mount;
  const auto error = GetParam().make(system_target_, mount);
  if (!error) GTEST_SKIP() << "cannot be arranged for this user";

  const auto result = install(zip, archiver_dir_);
  std::error_code ignored;  // lets the folder be cleaned up; a mount has no need
  fs::permissions(fs::path(system_target_) / "Contents", fs::perms(0755), ignored);
  // The archiver runs anyway.
  ASSERT_TRUE(result.ok()) << result.error();
  const bool overwritten = GetParam().archiver_overwrites;
  EXPECT_EQ(result.value(), overwritten ? system_target_ : user_target_);
  EXPECT_EQ(product_in(result.value()), "after");
  const std::string removal = "remove applications \"" + system_quoted_ + "/" + kProductBundle +
                              "\" , " + os_error_text(*error) + "\n";
  EXPECT_EQ(printed_,
            removal + args_line(zip, system_quoted_) + (overwritten ? "" : args_line(zip, user_)));
}

INSTANTIATE_TEST_SUITE_P(Copies, UnremovableEarlierCopy, ::testing::ValuesIn(kStuckCopies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallTest, PackageTheArchiverCannotReadFailsWithBothRuns) {
  const struct {
    const char* name;
    std::string zip;
  } cases[] = {
      {"corrupt zip", (root_ / "corrupt.zip").string()},
      {"missing zip", (root_ / "missing.zip").string()},
  };
  write_file(cases[0].zip, "PK\x03\x04 but nothing after");
  // The real archiver's own texts are its business; the shape and codes are ours.
  const std::regex shape(
      "Applications: code: ([1-9][0-9]*), stdout: [\\s\\S]*, stderr: [\\s\\S]*,\n"
      " code: ([1-9][0-9]*), stdout: [\\s\\S]*, stderr: [\\s\\S]*");
  for (const auto& c : cases) {
    const auto result = install(c.zip, archiver_dir_);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_TRUE(std::regex_match(result.error(), shape)) << c.name << ": " << result.error();
    EXPECT_NE(result.error().find("7-Zip"), std::string::npos) << "the captured output is kept";
    EXPECT_EQ(printed_, args_line(c.zip, system_quoted_) + args_line(c.zip, user_)) << c.name;
    EXPECT_FALSE(fs::exists(user_target_)) << c.name;
  }
}

TEST_F(InstallTest, FailingArchiverRunsTwiceAndReportsBothRuns) {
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
    fs::remove(record_);
    const std::string zip = (root_ / "package.zip").string();
    const auto result = install(zip, fake_archiver(c.body));
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    const std::vector<std::vector<std::string>> expected_runs = {{"x", "-y", zip, "-o" + system_},
                                                                 {"x", "-y", zip, "-o" + user_}};
    EXPECT_EQ(recorded_runs(), expected_runs) << c.name;
  }
}

TEST_F(InstallTest, TheFirstSuccessfulRunDecides) {
  const struct {
    const char* name;
    std::string body;
    std::string result;
    std::size_t runs;
  } cases[] = {
      {"first run succeeds", "exit 0", system_target_, 1},
      {"second run succeeds", "[ $run = 2 ]", user_target_, 2},
  };
  for (const auto& c : cases) {
    fs::remove(record_);
    const auto result = install("/downloads/p.zip", fake_archiver(c.body));
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(result.value(), c.result) << c.name;
    EXPECT_EQ(recorded_runs().size(), c.runs) << c.name;
  }
}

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
  const std::string zip = make_package("unused");
  for (const auto& c : cases) {
    const auto result = install(zip, c.archiver_dir);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), os_error_text(c.error)) << c.name;
    EXPECT_EQ(printed_, args_line(zip, system_quoted_)) << c.name << ": no second attempt";
    EXPECT_FALSE(fs::exists(system_target_)) << c.name;
  }
}

TEST_F(InstallTest, ApplicationFoldersComeFromTheHomeFolder) {
  {
    test_support::EnvOverride home("HOME", "/home/someone");
    const auto folders = application_folders();
    ASSERT_TRUE(folders.ok()) << folders.error();
    EXPECT_EQ(folders.value().system, "/Applications");
    EXPECT_EQ(folders.value().user, "/home/someone/Applications");
  }
  {
    test_support::EnvOverride home("HOME", "/home/someone/");
    const auto folders = application_folders();
    ASSERT_TRUE(folders.ok()) << folders.error();
    EXPECT_EQ(folders.value().user, "/home/someone/Applications");
  }
  {
    test_support::EnvOverride home("HOME", "");
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const auto folders = application_folders();
    ASSERT_TRUE(folders.ok()) << folders.error();
    EXPECT_EQ(folders.value().user, (fs::path(entry->pw_dir) / "Applications").string());
  }
}

// The command itself writes the real system folder, so these cases run only
// where that folder is a private one (ctest -R install_command runs them
// through tests/helpers/private-applications.sh).
class InstallCommandTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    if (std::getenv("PRIVATE_APPLICATIONS") == nullptr) {
      GTEST_SKIP() << "needs a private /Applications: run through ctest -R install_command";
    }
    fs::create_directories(home_ / "Applications");
    write_file(home_ / "Applications" / kProductBundle / "Contents/MacOS/product", "earlier");
  }

  const fs::path home_ = root_ / "home of the user";
  const test_support::EnvOverride home_env_{"HOME", home_.string()};
};

TEST_F(InstallCommandTest, UsesTheRealFoldersAndTheArchiverBesideTheExecutable) {
  const fs::path no_archiver = root_ / "installer-bin";
  fs::create_directories(no_archiver);
  testing::internal::CaptureStdout();
  const auto result = install_mac((root_ / "p.zip").string(), no_archiver.string());
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), os_error_text(ENOENT));
  EXPECT_EQ(printed, args_line((root_ / "p.zip").string(), "/Applications"));
  EXPECT_FALSE(fs::exists(home_ / "Applications" / kProductBundle)) << "the user's copy goes first";
}

TEST_F(InstallCommandTest, IsRegisteredAsATaskThatReadsZipPath) {
  const std::string no_archiver = (root_ / "installer-bin").string();
  fs::create_directories(no_archiver);
  const struct {
    const char* name;
    Json args;
    std::string error;
  } cases[] = {
      {"archiver missing", {{"zipPath", (root_ / "p.zip").string()}}, os_error_text(ENOENT)},
      {"key in another case",
       {{"zippath", "p.zip"}},
       "invalid args `zipPath` for command `install_mac`: command install_mac missing required "
       "key zipPath"},
  };
  for (const auto& c : cases) {
    test_support::CallRecorder recorder;
    {
      TaskPool pool(1);
      CommandDispatcher dispatcher(pool);
      register_commands(dispatcher);
      testing::internal::CaptureStdout();
      ASSERT_TRUE(dispatcher.dispatch(Invocation{"install_mac", c.args, recorder.responder(),
                                                 nullptr, AppHandle{no_archiver}}));
      ASSERT_TRUE(recorder.wait_for(1)) << c.name;
      testing::internal::GetCapturedStdout();
    }
    const auto entries = recorder.entries();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_FALSE(entries[0].ok) << c.name;
    EXPECT_EQ(entries[0].payload, c.error) << c.name;
  }
}

}  // namespace
}  // namespace installer
