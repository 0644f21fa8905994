/*
 * Runs mac_open_app against a shell script named `open` that the fixture places first on PATH.
 * use_open writes the script, open_app makes the call and collects standard output, and
 * recorded_arguments reads back what the script was given, so use_open has to come first. The last
 * test reaches the command through the dispatcher, to check how arguments are decoded and answers
 * encoded.
 */
#include "services/launch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/os_error.hpp"
#include "shell/bridge/command_table.hpp"
#include "support/call_recorder.hpp"
#include "support/env_override.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

std::string search_path() {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const char* path = std::getenv("PATH");
  return path == nullptr ? "" : path;
}

// An `open` of our own, first on the search path: it records its arguments one
// per line, says something on standard output, and then runs `body`.
class MacOpenAppTest : public ::testing::Test {
 protected:
  void use_open(const std::string& body) {
    const fs::path program = bin_ / "open";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is run. Quoting "$@" keeps an argument with spaces on one line. A later call
    // overwrites the earlier script.
    std::ofstream(program) << "#!/bin/sh\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                           << record_.string() << "'\necho open-was-here\n"
                           << body << "\n";
    fs::permissions(program, fs::perms(0755));
  }

  std::vector<std::string> recorded_arguments() const {
    std::vector<std::string> arguments;
    std::istringstream lines(read_file(record_));
    for (std::string line; std::getline(lines, line);) arguments.push_back(line);
    return arguments;
  }

  Status open_app(const std::string& path, const std::string& lang) {
    // The capture works on the file descriptor, so it also holds what the child process writes.
    testing::internal::CaptureStdout();
    Status status = mac_open_app(path, lang);
    printed_ = testing::internal::GetCapturedStdout();
    return status;
  }

  test_support::TempFolder temp_{"launch_test"};
  // The order of these members matters: bin_ needs temp_, and path_ needs bin_.
  const fs::path bin_ = [this] {
    fs::create_directories(temp_.path() / "bin");
    return temp_.path() / "bin";
  }();
  const fs::path record_ = temp_.path() / "open-arguments";
  const test_support::EnvOverride path_{"PATH", bin_.string() + ":" + search_path()};
  std::string printed_;
};

TEST_F(MacOpenAppTest, RunsOpenWithTheBundleAndTheLanguage) {
  use_open("exit 0");
  // The third path holds quotes, a dollar sign and a star, which a shell could rewrite; it has to
  // arrive unchanged. An empty language still gives the argument START_LANG= with nothing after
  // it.
  const struct {
    std::string path;
    std::string lang;
  } cases[] = {
      {"/Applications/Brindle Tune Forge.app", "de"},
      {"/Users/me/Applications/Brindle Tune Forge.app", ""},
      {"/odd \"name\" $HOME *.app", "zh-CN"},
  };
  for (const auto& c : cases) {
    const Status status = open_app(c.path, c.lang);
    ASSERT_TRUE(status.ok()) << status.error();
    const std::vector<std::string> expected = {"-n", c.path, "--env", "START_LANG=" + c.lang};
    EXPECT_EQ(recorded_arguments(), expected);
    // The diagnostic line first, then what `open` itself wrote to our standard output.
    EXPECT_EQ(printed_, c.lang + "-----" + c.path + "\nopen-was-here\n");
  }
}

TEST_F(MacOpenAppTest, FailureOfOpenBecomesTheRejectionText) {
  // The number in Some is the exit code. A process ended by a signal has none, hence None; `$$` is
  // the script's own process id.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"exit 1", "open fail Some(1)"},
      {"exit 7", "open fail Some(7)"},
      {"kill -KILL $$", "open fail None"},
      {"kill -TERM $$", "open fail None"},
  };
  for (const auto& c : cases) {
    use_open(c.body);
    const Status status = open_app("/Applications/Brindle Tune Forge.app", "fr");
    ASSERT_FALSE(status.ok()) << c.body;
    EXPECT_EQ(status.error(), c.error) << c.body;
  }
}

TEST_F(MacOpenAppTest, OpenThatCannotStartGivesTheSystemText) {
  use_open("exit 0");
  const fs::path empty = temp_.path() / "empty";
  fs::create_directories(empty);
  // The explicit length of 21 is 19 characters of path, the NUL and the y; without it the string
  // would stop at the NUL. search_path() already includes bin_ here, so in that case a working
  // `open` can be found and the absent record shows that it was not started.
  const struct {
    const char* name;
    std::string search_path;
    std::string path;
    int error;
  } cases[] = {
      {"no open on the search path", empty.string(), "/Applications/x.app", ENOENT},
      // Otherwise `open` would be given only the part before the NUL: another bundle.
      {"a NUL in the path", search_path(), std::string("/Applications/x.app\0y", 21), EINVAL},
  };
  for (const auto& c : cases) {
    const test_support::EnvOverride search("PATH", c.search_path);
    const Status status = open_app(c.path, "en");
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error(), os_error_text(c.error)) << c.name;
    EXPECT_FALSE(fs::exists(record_)) << c.name;
  }
}

TEST_F(MacOpenAppTest, IsRegisteredWithPathThenLang) {
  use_open("exit 0");
  const struct {
    const char* name;
    Json args;
    bool ok;
    std::string payload;
  } cases[] = {
      {"both given", {{"path", "/Applications/A.app"}, {"lang", "ja"}}, true, "null"},
      {"lang missing",
       {{"path", "/Applications/A.app"}},
       false,
       "invalid args `lang` for command `mac_open_app`: command mac_open_app missing required key "
       "lang"},
      {"path of the wrong type",
       {{"path", true}, {"lang", "ja"}},
       false,
       "invalid args `path` for command `mac_open_app`: invalid type: a boolean, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    // The first case leaves a record, which would make the failing cases look as if `open` had
    // run.
    fs::remove(record_);
    TaskPool pool(1);
    CommandDispatcher dispatcher(pool);
    register_commands(dispatcher);
    test_support::CallRecorder recorder;
    testing::internal::CaptureStdout();
    // Runs on this thread: answered before dispatch returns.
    ASSERT_TRUE(dispatcher.dispatch(
        Invocation{"mac_open_app", c.args, recorder.responder(), nullptr, AppHandle{}}));
    testing::internal::GetCapturedStdout();
    const auto entries = recorder.entries();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].ok, c.ok) << c.name;
    EXPECT_EQ(entries[0].payload, c.payload) << c.name;
    EXPECT_EQ(fs::exists(record_), c.ok) << c.name << ": open runs only with good arguments";
  }
}

}  // namespace
}  // namespace installer
