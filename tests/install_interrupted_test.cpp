// The install step cut short: killed at moments spread from its call to its
// end, as a crash or a power cut would cut it, and ended normally while its
// archiver works. The installer runs as tests/helpers/install_helper; this
// process takes in whatever the helper leaves running (a child subreaper), so
// it sees every archiver that outlives it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "services/install.hpp"
#include "support/files.hpp"
#include "support/real_archiver.hpp"
#include "support/temp_folder.hpp"
#include "support/tmpfs_mount.hpp"

extern char** environ;

namespace installer {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::names_in;
using test_support::read_file;
using test_support::write_file;

// Every path inside a bundle with what it holds, compared file by file: "/" for
// a folder, else the file's size and a digest of its bytes.
using Tree = std::map<std::string, std::string>;

std::string fingerprint(std::string_view content) {
  return std::to_string(content.size()) + ":" +
         std::to_string(std::hash<std::string_view>{}(content));
}

std::string fingerprint_of(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(unreadable)";
  struct stat info {};
  std::string content;
  if (::fstat(fd, &info) == 0) content.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  for (ssize_t got = 1; got > 0 && filled < content.size(); filled += static_cast<std::size_t>(got))
    got = ::read(fd, content.data() + filled, content.size() - filled);
  ::close(fd);
  return fingerprint(content);
}

Tree tree_of(const fs::path& folder) {
  Tree found;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string path = fs::relative(entry->path(), folder).string();
    found[path] = entry->is_directory() ? "/" : fingerprint_of(entry->path());
  }
  return found;
}

// Writes `contents` (path -> bytes, "/" for a folder) below `folder` and
// answers its tree.
Tree write_tree(const fs::path& folder, const std::map<std::string, std::string>& contents) {
  Tree tree;
  for (const auto& [path, content] : contents) {
    if (content == "/") {
      fs::create_directories(folder / path);
      tree[path] = "/";
    } else {
      write_file(folder / path, content);
      tree[path] = fingerprint(content);
    }
  }
  return tree;
}

// Whether a process that lost its parent had already ended, or was on its way
// out, or was being killed: a zombie, a task the kernel marks as exiting
// (PF_EXITING in the flags of /proc/PID/stat), or one with SIGKILL pending.
bool ended_or_ending(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) return true;  // gone already
  std::istringstream fields(stat.substr(after_name + 2));
  std::string state;
  unsigned long skipped = 0;
  unsigned long flags = 0;
  fields >> state;
  for (int field = 4; field < 9; ++field) fields >> skipped;
  fields >> flags;
  constexpr unsigned long kExiting = 0x4;
  if (state == "Z" || state == "X" || (flags & kExiting) != 0) return true;
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  constexpr unsigned long long kKill = 1ull << (SIGKILL - 1);
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      if ((std::stoull(line.substr(7), nullptr, 16) & kKill) != 0) return true;
    }
  }
  return false;
}

// A child the helper forked that has not yet become the program it was to
// run: one that finds its parent gone never does, and ends itself.
bool not_yet_a_program(pid_t pid) {
  std::error_code error;
  const fs::path image = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return !error && image == fs::canonical(INSTALL_HELPER);
}

struct Ended {
  int status = 0;
  int outlived = 0;  // processes it left that went on after it, of their own accord
};

class InstallInterrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(archiver_dir_.empty()) << "7z is not on the search path";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // On a tmpfs where that can be had: the many runs then cost no disk.
    volume_ = test_support::TmpfsMount::create(root_.string(), false, "2g");
    fs::create_directories(system_);
  }

  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // A stored package large enough that unpacking it takes a while.
  std::string make_package(int parts, std::size_t part_size) {
    const std::string bundle = kProductBundle;
    std::map<std::string, std::string> contents{{"Contents", "/"},
                                                {"Contents/MacOS", "/"},
                                                {"Contents/MacOS/product", "new"},
                                                {"Contents/Resources", "/"}};
    for (int part = 0; part < parts; ++part) {
      std::string content(part_size, static_cast<char>('a' + part % 26));
      content.replace(0, 16, "part " + std::to_string(part) + " of new  ");
      contents["Contents/Resources/part-" + std::to_string(part)] = std::move(content);
    }
    const fs::path stage = root_ / "package";
    new_ = write_tree(stage / bundle, contents);
    const std::string zip = (root_ / "package.zip").string();
    const std::string command =
        "cd '" + stage.string() + "' && 7z a -tzip -mx0 '" + zip + "' '" + bundle + "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    fs::remove_all(stage);
    return zip;
  }

  void put_earlier_copy() {
    fs::remove_all(bundle_);
    earlier_ = write_tree(bundle_, {{"Contents", "/"},
                                    {"Contents/MacOS", "/"},
                                    {"Contents/MacOS/product", "earlier"},
                                    {"Contents/Resources", "/"},
                                    {"Contents/Resources/only-in-earlier", "earlier"}});
  }

  pid_t start(const std::vector<std::string>& arguments) {
    std::vector<char*> argv{const_cast<char*>(INSTALL_HELPER)};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, INSTALL_HELPER, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  std::vector<std::string> install_arguments(const std::string& zip) const {
    return {zip, system_.string(), user_.string(), archiver_dir_};
  }

  // Waits for `helper`, then takes in everything it left behind. Once the
  // helper has ended, a program tied to it has ended or is being killed; one
  // that still runs of its own accord outlived it, and is cut off as a power
  // cut would cut it.
  Ended wait_for(pid_t helper) {
    Ended ended;
    while (::waitpid(helper, &ended.status, 0) < 0) {
      if (errno != EINTR) ADD_FAILURE() << "waitpid: " << errno;
    }
    std::istringstream left(
        read_file("/proc/self/task/" + std::to_string(::gettid()) + "/children"));
    for (pid_t pid = 0; left >> pid;) {
      if (ended_or_ending(pid) || not_yet_a_program(pid)) continue;
      ++ended.outlived;
      ADD_FAILURE() << "process " << pid << " went on after the installer";
      ::kill(pid, SIGKILL);
    }
    for (int status = 0; ::waitpid(-1, &status, 0) > 0 || errno == EINTR;) {
    }
    return ended;
  }

  test_support::TempFolder temp_{"install_interrupted_test"};
  const fs::path root_ = temp_.path();
  std::unique_ptr<test_support::TmpfsMount> volume_;
  const fs::path system_ = root_ / "Applications";
  const fs::path bundle_ = system_ / kProductBundle;
  const fs::path user_ = root_ / "home/Applications";
  const std::string output_ = (root_ / "helper-output").string();
  const std::string archiver_dir_ = test_support::real_archiver_dir();
  Tree earlier_;
  Tree new_;
};

TEST_F(InstallInterrupted, AKillAtAnyMomentLeavesTheEarlierOrTheNewBundleAndNoArchiver) {
  const std::string zip = make_package(20, 10 << 20);

  // One whole run tells how long the step takes here.
  put_earlier_copy();
  const auto began = Clock::now();
  const Ended whole = wait_for(start(install_arguments(zip)));
  const auto duration = Clock::now() - began;
  ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0) << read_file(output_);
  ASSERT_EQ(tree_of(bundle_), new_);

  constexpr int kKills = 20;
  int half_installed = 0;
  int outlived = 0;
  int left_over = 0;
  for (int kill = 1; kill <= kKills; ++kill) {
    put_earlier_copy();
    const auto moment = duration * kill / (kKills + 1);
    const pid_t helper = start(install_arguments(zip));
    std::this_thread::sleep_until(Clock::now() + moment);
    ::kill(helper, SIGKILL);
    outlived += wait_for(helper).outlived;
    const Tree after_kill = tree_of(bundle_);
    if (after_kill != earlier_ && after_kill != new_) {
      ++half_installed;
      ADD_FAILURE() << "killed after " << std::chrono::duration<double>(moment).count()
                    << " s: the bundle holds " << after_kill.size() << " entries, neither tree";
    }

    // The next installation finds what the killed one left, and leaves nothing
    // but the bundle.
    const Ended next = wait_for(start(install_arguments(zip)));
    EXPECT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << read_file(output_);
    EXPECT_EQ(tree_of(bundle_), new_) << "kill " << kill;
    const auto beside = names_in(system_);
    const auto in_user_folder = names_in(user_);
    if (beside != std::vector<std::string>{kProductBundle} || !in_user_folder.empty()) {
      ++left_over;
      ADD_FAILURE() << "kill " << kill << ": " << beside.size() << " names in the system folder, "
                    << in_user_folder.size() << " in the user folder";
    }
  }
  std::cout << kKills << " kills over " << std::chrono::duration<double>(duration).count()
            << " s: " << half_installed << " half-installed bundles, " << outlived
            << " archivers outlived the installer, " << left_over
            << " installations left something beside the bundle\n";
  EXPECT_EQ(half_installed, 0);
  EXPECT_EQ(outlived, 0);
  EXPECT_EQ(left_over, 0);
}

TEST_F(InstallInterrupted, AnInstallerThatEndsNormallyTakesItsArchiverAlong) {
  // An archiver that says it has started, then works for longer than the test.
  const fs::path bin = root_ / "bin";
  const fs::path started = root_ / "started";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  const std::string bundle = kProductBundle;
  test_support::write_program(bin / "7z",
                              "if [ \"$1\" = l ]; then printf -- '----------\\nPath = " + bundle +
                                  "\\nFolder = +\\n'; exit 0; fi\n"
                                  "echo started > '" +
                                  started.string() + "'\nexec sleep 30\n");
  put_earlier_copy();
  const pid_t helper = start({"--exit-on", started.string(), (root_ / "p.zip").string(),
                              system_.string(), user_.string(), bin.string()});
  const Ended ended = wait_for(helper);
  EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0);
  EXPECT_EQ(ended.outlived, 0) << "the archiver went on after the installer";
  EXPECT_EQ(tree_of(bundle_), earlier_);
}

}  // namespace
}  // namespace installer
