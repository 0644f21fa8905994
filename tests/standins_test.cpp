// The Linux stand-ins for the macOS programs `open` and `hdiutil`, run as the
// installer runs them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "services/launch.hpp"
#include "services/process.hpp"
#include "support/env_override.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "support/tmpfs_mount.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test_support::kStandins;
using test_support::read_file;
using test_support::write_file;
using namespace std::chrono_literals;

// Polls for a file another process writes; bounded, and no test measures time.
bool wait_for_file(const fs::path& file) {
  // Waits at most 600 times 50 ms, about 30 seconds, and goes on as soon as the file exists.
  for (int attempt = 0; attempt < 600; ++attempt) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares whole lines, so looking for "START_LANG=" does not match "START_LANG=fr" and can prove
// that the value is empty.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& each : lines_of(text)) {
    if (each == line) return true;
  }
  return false;
}

// The name is inserted as it is, so a caller must escape XML characters itself. The key and its
// value stand on separate lines here, unlike the other pairs, so the reader can't depend on one
// line holding both.
std::string plist_naming(const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleName</key><string>Some Product</string>\n"
         "  <key>CFBundleExecutable</key>\n  <string>" +
         executable +
         "</string>\n"
         "  <key>CFBundlePackageType</key><string>APPL</string>\n</dict>\n</plist>\n";
}

// Builds bundles whose executable is a script that reports through files in out_. The test and the
// product synchronize by those files: "env" says that the product has started, "release" lets it
// go on, and "done" says that it has ended.
class OpenStandinTest : public ::testing::Test {
 protected:
  // The product writes where its streams go, its pid and session, then (last,
  // in one rename) its environment; it then waits for `release`, bounded.
  std::string product_script() const {
    // The streams and the session are written before the environment, and the rename makes "env"
    // appear complete, so a test that has seen it may read all three. The wait ends after 300
    // rounds of 0.1 s, so a test that fails before writing "release" doesn't leave the product
    // running for good.
    const std::string out = "'" + out_.string() + "'";
    return "#!/bin/sh\nout=" + out +
           "\n"
           "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
           "printf '%s\\n' \"$streams\" > \"$out/streams\"\n"
           "echo \"$$ $(ps -o sid= -p $$ | tr -d ' ')\" > \"$out/session\"\n"
           "env > \"$out/env.tmp\" && mv \"$out/env.tmp\" \"$out/env\"\n"
           "echo product-output; echo product-errors >&2\n"
           "i=0; while [ ! -e \"$out/release\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); "
           "done\n"
           "echo done > \"$out/done\"\n";
  }

  // A bundle whose executable is `executable`; Info.plist names it unless `plist` is given.
  fs::path make_bundle(const std::string& name, const std::string& executable,
                       std::optional<std::string> plist = std::nullopt) {
    const fs::path bundle = temp_.path() / name;
    write_file(bundle / "Contents/MacOS" / executable, product_script(), fs::perms(0755));
    // No plist given means one that names the executable, an empty string means no Info.plist at
    // all, and other text is written as it stands.
    const std::string info = plist.value_or(plist_naming(executable));
    if (!info.empty()) write_file(bundle / "Contents/Info.plist", info, fs::perms(0644));
    return bundle;
  }

  static ProcessOutcome run_open(const std::vector<std::string>& arguments) {
    auto outcome = run_process((kStandins / "open").string(), arguments, ProcessStreams::capture);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    return outcome.ok() ? outcome.value() : ProcessOutcome{};
  }

  test_support::TempFolder temp_{"standins_test"};
  // Created here because the redirections in the product script fail if the folder does not exist.
  const fs::path out_ = [this] {
    fs::create_directories(temp_.path() / "out");
    return temp_.path() / "out";
  }();
};

TEST_F(OpenStandinTest, StartsTheBundleExecutableDetachedWithTheVariables) {
  // The plist escapes the ampersand the way XML must.
  const fs::path bundle =
      make_bundle("Some Product.app", "Tune & Forge", plist_naming("Tune &amp; Forge"));
  // These are executable too, but the plist names the product, so neither may be started in its
  // place.
  for (const char* helper : {"open", "7z"}) {
    write_file(bundle / "Contents/MacOS" / helper, "#!/bin/sh\nexit 3\n", fs::perms(0755));
  }

  // Only the first "=" separates name from value, so EXTRA must arrive as "a b=c", with its space
  // and second "=".
  const ProcessOutcome outcome =
      run_open({"-n", bundle.string(), "--env", "START_LANG=fr", "--env", "EXTRA=a b=c"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.errors;
  // Returned with nothing of the product's on our pipes although it still runs.
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.errors, "");
  ASSERT_TRUE(wait_for_file(out_ / "env")) << "the product never started";
  // The product can't have finished yet because "release" has not been written, so a "done" file
  // would mean that the call had blocked until the end.
  EXPECT_FALSE(fs::exists(out_ / "done")) << "open waited for the product";

  const std::string env = read_file(out_ / "env");
  EXPECT_TRUE(has_line(env, "START_LANG=fr")) << env;
  EXPECT_TRUE(has_line(env, "EXTRA=a b=c")) << env;
  EXPECT_EQ(read_file(out_ / "streams"), "/dev/null\n/dev/null\n/dev/null\n");
  std::istringstream session(read_file(out_ / "session"));
  std::string pid, sid;
  session >> pid >> sid;
  EXPECT_FALSE(pid.empty());
  // A session id equal to the process id marks the session leader, so the product is cut loose
  // from the session of the installer.
  EXPECT_EQ(sid, pid) << "the product leads a session of its own";

  write_file(out_ / "release", "", fs::perms(0644));
  // Waiting for the end keeps the product from writing into the temporary folder while it is being
  // removed.
  EXPECT_TRUE(wait_for_file(out_ / "done"));
}

TEST_F(OpenStandinTest, WithoutANameInInfoPlistTakesTheOnlyOtherExecutable) {
  const struct {
    const char* name;
    std::string plist;
  } cases[] = {
      {"no Info.plist", ""},
      {"Info.plist without CFBundleExecutable", "<plist><dict></dict></plist>\n"},
  };
  for (const auto& c : cases) {
    // Files left by the previous round would end the waits below at once. "release" is written in
    // advance, so the product finishes without pausing.
    fs::remove_all(out_);
    fs::create_directories(out_);
    write_file(out_ / "release", "", fs::perms(0644));
    const fs::path bundle = make_bundle(std::string(c.name) + ".app", "Product", c.plist);
    // The programs the installer's own bundle carries are never the product.
    for (const char* helper : {"open", "hdiutil", "ioreg", "system_profiler", "7z"}) {
      write_file(bundle / "Contents/MacOS" / helper, "#!/bin/sh\nexit 3\n", fs::perms(0755));
    }
    // Has no execute permission and so must not count as a second candidate.
    write_file(bundle / "Contents/MacOS/notes.txt", "not a program", fs::perms(0644));

    const ProcessOutcome outcome = run_open({"-n", bundle.string(), "--env", "START_LANG=it"});
    EXPECT_EQ(outcome.exit_code, 0) << c.name << ": " << outcome.errors;
    ASSERT_TRUE(wait_for_file(out_ / "env")) << c.name;
    EXPECT_TRUE(has_line(read_file(out_ / "env"), "START_LANG=it")) << c.name;
    EXPECT_TRUE(wait_for_file(out_ / "done")) << c.name;
  }
}

TEST_F(OpenStandinTest, RefusesWhatItCannotStartWithAMessage) {
  const std::string good = make_bundle("Good.app", "Product").string();
  // The plist names a file that isn't there. The executable that does exist must not be taken
  // instead, since a name that is given is binding.
  const std::string missing_exe =
      make_bundle("Missing.app", "Product", plist_naming("Other")).string();
  const std::string plain = make_bundle("Plain.app", "Product").string();
  fs::permissions(fs::path(plain) / "Contents/MacOS/Product", fs::perms(0644));
  // Without a plist there are two equal candidates, and choosing either would be a guess.
  const std::string two = make_bundle("Two.app", "Product", "").string();
  write_file(fs::path(two) / "Contents/MacOS/Second", "#!/bin/sh\n", fs::perms(0755));

  // Tells a wrong command line (2) from a bundle that can't be started (1).
  constexpr int kUsage = 2, kNoProgram = 1;
  // Most of the usage rows pass a bundle that would start, so the command line alone is at fault.
  // Variable names follow the shell's rule: letters, digits and underscores, with no digit first.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int code;
  } cases[] = {
      {"no arguments", {}, kUsage},
      {"only -n", {"-n"}, kUsage},
      {"bundle without -n", {good}, kUsage},
      {"another option", {"-a", good}, kUsage},
      {"--env without a value", {"-n", good, "--env"}, kUsage},
      {"variable without =", {"-n", good, "--env", "START_LANG"}, kUsage},
      {"variable name with a digit first", {"-n", good, "--env", "1X=2"}, kUsage},
      {"variable name with a dash", {"-n", good, "--env", "A-B=2"}, kUsage},
      {"empty variable name", {"-n", good, "--env", "=x"}, kUsage},
      {"a second bundle", {"-n", good, good}, kUsage},
      {"missing bundle", {"-n", (temp_.path() / "Nowhere.app").string()}, kNoProgram},
      {"Info.plist names a missing file", {"-n", missing_exe}, kNoProgram},
      {"executable without execute permission", {"-n", plain}, kNoProgram},
      {"two candidates and no Info.plist", {"-n", two}, kNoProgram},
  };
  for (const auto& c : cases) {
    const ProcessOutcome outcome = run_open(c.arguments);
    EXPECT_EQ(outcome.exit_code, c.code) << c.name;
    // The message goes to the error stream with the program's name in front, and standard output
    // stays empty.
    EXPECT_TRUE(outcome.errors.starts_with("open: ")) << c.name << ": " << outcome.errors;
    EXPECT_EQ(outcome.output, "") << c.name;
  }
}

TEST_F(OpenStandinTest, CarriesTheLanguageFromMacOpenApp) {
  write_file(out_ / "release", "", fs::perms(0644));
  const fs::path bundle = make_bundle("Brindle Tune Forge.app", "brindle-tune-forge");
  const char* path = std::getenv("PATH");
  const test_support::EnvOverride search("PATH", kStandins.string() + ":" + (path ? path : ""));

  // Captured and thrown away just to keep the test log short.
  testing::internal::CaptureStdout();
  const Status status = mac_open_app(bundle.string(), "");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(status.ok()) << status.error();
  ASSERT_TRUE(wait_for_file(out_ / "env"));
  // An empty language is still passed on, so the product sees a variable that is set and empty
  // rather than none.
  EXPECT_TRUE(has_line(read_file(out_ / "env"), "START_LANG=")) << "set, and empty";
  EXPECT_TRUE(wait_for_file(out_ / "done"));
}

// The stand-ins are found by their folder, not through the search path: the
// product they start sees the installer's own environment.
TEST_F(OpenStandinTest, TheProductGetsTheInstallersEnvironmentAndNotTheStandins) {
  write_file(out_ / "release", "", fs::perms(0644));
  const fs::path bundle = make_bundle("Brindle Tune Forge.app", "brindle-tune-forge");
  const std::string search = "/usr/local/bin:/usr/bin:/bin";
  const test_support::EnvOverride path("PATH", search);
  find_bundled_programs_in(kStandins.string());
  // That folder is a process-wide setting. Clearing it in a destructor also covers the early
  // return of a failed assertion, which would otherwise carry the setting into later tests.
  struct Reset {
    ~Reset() { find_bundled_programs_in(""); }
  } reset;

  testing::internal::CaptureStdout();
  const Status status = mac_open_app(bundle.string(), "fr");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(status.ok()) << status.error();
  ASSERT_TRUE(wait_for_file(out_ / "env"));
  const std::string environment = read_file(out_ / "env");
  // The folder must not leak into what the product inherits: its PATH has to equal the
  // installer's, character for character.
  EXPECT_TRUE(has_line(environment, "PATH=" + search)) << environment;
  EXPECT_TRUE(has_line(environment, "START_LANG=fr"));
  EXPECT_TRUE(wait_for_file(out_ / "done"));

  // A command line run by a shell still finds them, as the machine description's does.
  const auto found = run_process("sh", {"-c", "command -v system_profiler; command -v ioreg"},
                                 ProcessStreams::capture);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found.value().output, (kStandins / "system_profiler").string() + "\n" +
                                      (kStandins / "ioreg").string() + "\n");
}

ProcessOutcome run_hdiutil(const std::vector<std::string>& arguments) {
  auto outcome = run_process((kStandins / "hdiutil").string(), arguments, ProcessStreams::capture);
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  return outcome.ok() ? outcome.value() : ProcessOutcome{};
}

// A mounted file system has another device number than the folder holding it, so the two numbers
// differ exactly at such a mount. If either path can't be examined, the answer is false.
bool is_mount_point(const fs::path& folder) {
  struct stat own {
  }, parent{};
  return ::stat(folder.c_str(), &own) == 0 && ::stat(folder.parent_path().c_str(), &parent) == 0 &&
         own.st_dev != parent.st_dev;
}

TEST(HdiutilStandin, DetachUnmountsTheVolume) {
  test_support::TempFolder temp("standins_test");
  const fs::path volume = temp.path() / "Brindle Tune Forge Installer";
  fs::create_directories(volume);
  const auto mount = test_support::TmpfsMount::create(volume.string(), false);
  if (!mount) GTEST_SKIP() << "mounting needs privileges this user lacks";
  // Makes sure that the mount is visible to the helper first; otherwise the later check that it is
  // gone would prove nothing.
  ASSERT_TRUE(is_mount_point(volume));

  const ProcessOutcome outcome = run_hdiutil({"detach", volume.string()});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.errors;
  EXPECT_FALSE(is_mount_point(volume));

  // The folder still exists but is no longer a mount, so a second detach has to fail with a
  // reason.
  const ProcessOutcome again = run_hdiutil({"detach", volume.string()});
  EXPECT_NE(again.exit_code, 0);
  EXPECT_NE(again.errors, "") << "a message says why";
}

TEST(HdiutilStandin, RefusesWhatIsNotAMountedVolume) {
  test_support::TempFolder temp("standins_test");
  const std::string folder = temp.path().string();
  // Each row must be refused without side effects. The folder is an ordinary one, so even the
  // well-formed call has nothing to detach.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"no arguments", {}},
      {"detach without a path", {"detach"}},
      {"another verb", {"attach", folder}},
      {"an option", {"-detach", folder}},
      {"two paths", {"detach", folder, folder}},
      {"a folder that is not mounted", {"detach", folder}},
      {"a missing path", {"detach", folder + "/missing"}},
  };
  for (const auto& c : cases) {
    const ProcessOutcome outcome = run_hdiutil(c.arguments);
    // A process killed by a signal has no exit code, and the next line dereferences it.
    ASSERT_TRUE(outcome.exit_code.has_value()) << c.name;
    EXPECT_NE(*outcome.exit_code, 0) << c.name;
    EXPECT_NE(outcome.errors, "") << c.name;
    // A refusal must leave the folder in place.
    EXPECT_TRUE(fs::is_directory(folder)) << c.name;
  }
}

}  // namespace
}  // namespace installer
