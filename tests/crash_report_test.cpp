// The crash hook: the report's form, and a failing process (tests/helpers/
// crash_helper) reporting itself to a feedback server on loopback.

#include "shell/crash/crash_report.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "services/process.hpp"
#include "services/system_info.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/silent_port.hpp"
#include "support/temp_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A position as the failing code would have it, defined at the end of this file.
std::source_location position_in_lib_rs_line_7();

TEST(CrashText, CarriesAFixedMessageAndThePositionButNeverAComposedMessage) {
  const std::source_location where = position_in_lib_rs_line_7();
  const std::string location = "location src/lib.rs:7:" + std::to_string(where.column());
  const struct {
    PanicInfo info;
    std::string text;
  } cases[] = {
      {{"boom", true, where}, "running the application failed\npayload boom \n" + location},
      {{"boom 42", false, where},
       "running the application failed\npayload unknown panic \n" + location},
  };
  for (const auto& c : cases) EXPECT_EQ(crash_text(c.info), c.text) << c.info.message;
}

TEST(MachineText, IsTheTimeAndTheDescriptionCompactWithEveryObjectSorted) {
  Json info = Json::object();
  info["zeta"] = 1;
  info["alpha"] = Json::object();
  info["alpha"]["list"] = Json::array({Json::object({{"d", 1}, {"c", "x y"}})});
  info["alpha"]["beta"] = nullptr;
  EXPECT_EQ(machine_text(1700000000, info),
            "[1700000000] SYSTEM INFO \n\n"
            R"({"alpha":{"beta":null,"list":[{"c":"x y","d":1}]},"zeta":1})");
}

TEST(CrashReportBody, HasExactlyTheEightStringMembersInAlphabeticalOrder) {
  EXPECT_EQ(
      crash_report_body("header\npayload boom \nlocation a.cpp:1:2", "[5] SYSTEM INFO ", "abc-123"),
      R"({"attachment":"[]","content":"header\npayload boom \nlocation a.cpp:1:2",)"
      R"("event":"installer","file":"[5] SYSTEM INFO ","os":"mac",)"
      R"("product":"Brindle Tune Forge","user":"abc-123","version":"2.8.5"})");
}

struct Received {
  std::string path;
  std::string content_type;
  std::string body;
};

// A feedback server that records every request.
class FeedbackServer {
 public:
  FeedbackServer()
      : server_([this](httplib::Server& routes) {
          routes.Post(R"(.*)", [this](const httplib::Request& request, httplib::Response&) {
            std::lock_guard lock(mutex_);
            received_.push_back(
                {request.path, request.get_header_value("Content-Type"), request.body});
          });
        }) {}

  std::string url() const { return server_.base_url(); }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  test_support::LoopbackServer server_;
};

constexpr const char* kUuidLine = R"(  "IOPlatformUUID" = "4C4C4544-0042-3510-8048-B4C04F565931")";
constexpr const char* kMachineId = "4c4c4544-0042-3510-8048-b4c04f565931";
constexpr const char* kModel = "MacBookPro18,3";

// The helper's source as a report names it: relative to the repository.
constexpr const char* kHelperSource = "tests/helpers/crash_helper.cpp";

// The number of the first line of the helper's source that holds `text`.
unsigned helper_line_with(const std::string& text) {
  std::istringstream source(test_support::read_file(fs::path(SOURCE_DIR) / kHelperSource));
  unsigned number = 0;
  for (std::string line; std::getline(source, line);) {
    ++number;
    if (line.find(text) != std::string::npos) return number;
  }
  return 0;
}

// Runs the helper with stand-ins for `ioreg` and `system_profiler` first on
// its search path, the way the bundle's own programs are.
class CrashHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_ioreg("echo '" + std::string(kUuidLine) + "'");
    test_support::write_program(
        bin_ / "system_profiler",
        "echo 'Hardware:'; echo '  Model Identifier: " + std::string(kModel) + "'\n");
  }

  void use_ioreg(const std::string& body) {
    test_support::write_program(bin_ / "ioreg", body + "\n");
  }

  // The arguments of `env` that run the helper.
  std::vector<std::string> helper_command(const std::string& how, const std::string& server) const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + bin_.string() + ":" + (path ? path : ""), CRASH_HELPER, how, server};
  }

  ProcessOutcome crash(const std::string& how, const std::string& server) {
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run_process("env", helper_command(how, server), ProcessStreams::capture);
    took_ = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    return outcome.ok() ? outcome.value() : ProcessOutcome{};
  }

  test_support::TempFolder temp_{"crash_report_test"};
  const fs::path bin_ = temp_.path() / "bin";
  std::chrono::steady_clock::duration took_{};
};

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The single report the server received, checked for the members every report
// has; null (and a failure) when there was not exactly one.
Json the_one_report(const FeedbackServer& server) {
  const auto received = server.received();
  EXPECT_EQ(received.size(), 1u);
  if (received.size() != 1) return nullptr;
  EXPECT_EQ(received[0].path, "/feedback/software");
  EXPECT_EQ(received[0].content_type, "application/json");
  const Json report = Json::parse(received[0].body);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"attachment", "content", "event", "file",
                                                       "os", "product", "user", "version"}));
  for (const auto& [key, value] : report.items()) EXPECT_TRUE(value.is_string()) << key;
  EXPECT_EQ(report["attachment"], "[]");
  EXPECT_EQ(report["event"], "installer");
  EXPECT_EQ(report["os"], "mac");
  EXPECT_EQ(report["product"], "Brindle Tune Forge");
  EXPECT_EQ(report["user"], kMachineId);
  EXPECT_EQ(report["version"], "2.8.5");
  return report;
}

// The parts of the report's crash text that `location`'s groups capture; none
// (and a failure) when the text is not the header, `payload` and a location.
std::vector<std::string> crash_text_parts(const Json& report, const std::string& payload,
                                          const std::string& location) {
  const std::string text = report["content"];
  std::smatch parts;
  const bool matched = std::regex_match(
      text, parts,
      std::regex("running the application failed\npayload " + payload + " \nlocation " + location));
  EXPECT_TRUE(matched) << text;
  if (!matched) return {};
  return {std::next(parts.begin()), parts.end()};
}

TEST_F(CrashHookTest, ReportsTheFailureOnceAndAborts) {
  const std::string helper_source = kHelperSource;
  const struct {
    const char* how;
    std::string printed;  // the diagnostic keeps the message as it was
    std::string payload;  // the report only a fixed one
    bool known_position;
  } cases[] = {
      {"fixed", "boom", "boom", true},
      {"composed", "boom 3", "unknown panic", false},
      {"exception", "uncaught exception: boom", "unknown panic", false},
      {"worker", "boom on a worker", "boom on a worker", false},
  };
  const Json system_info = get_system_info().value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    FeedbackServer server;
    const std::int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    const ProcessOutcome outcome = crash(c.how, server.url());
    const std::int64_t after = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();

    EXPECT_EQ(outcome.signal, SIGABRT) << outcome.errors;
    const std::regex printed("panic hook panicked at .+:[0-9]+:[0-9]+: " + c.printed + "\n");
    EXPECT_TRUE(std::regex_match(outcome.output, printed)) << outcome.output;

    const Json report = the_one_report(server);
    if (report.is_null()) continue;

    const auto content = crash_text_parts(report, c.payload, "(.+):([0-9]+):[0-9]+");
    if (content.empty()) continue;
    // No report names a folder of the machine the program was built on.
    EXPECT_EQ(content[0].find(SOURCE_DIR), std::string::npos) << content[0];
    EXPECT_FALSE(content[0].starts_with('/')) << content[0];
    if (c.known_position) {
      EXPECT_EQ(content[0], helper_source);
      EXPECT_EQ(content[1], std::to_string(helper_line_with(R"(panic("boom");)")));
    }

    std::smatch file;
    const std::string file_text = report["file"];
    ASSERT_TRUE(
        std::regex_match(file_text, file, std::regex(R"(\[([0-9]+)\] SYSTEM INFO \n\n(.+))")))
        << file_text;
    EXPECT_GE(std::stoll(file[1]), before);
    EXPECT_LE(std::stoll(file[1]), after);
    const std::string described = file[2];
    const nlohmann::json machine = nlohmann::json::parse(described);
    // Dumping a sorted document gives back the same text only when it was
    // compact and sorted at every depth.
    EXPECT_EQ(machine.dump(), described);
    EXPECT_EQ(machine["name"], kModel);
    for (const auto& [key, value] : system_info.items()) EXPECT_TRUE(machine.contains(key)) << key;
    EXPECT_EQ(machine.size(), system_info.size());
  }
}

TEST_F(CrashHookTest, ReportsAFatalSignalOnceWithTheSignalAndTheLineThatFailed) {
  const std::string helper_source = kHelperSource;
  const struct {
    const char* how;
    int signal;
    std::string payload;  // a pattern
    // The lines the location may name: the failing statement, or for a stack
    // overflow anywhere in the function that overflowed.
    unsigned first_line;
    unsigned last_line;
  } cases[] = {
      {"bad-pointer", SIGSEGV, "SIGSEGV at 0x10", helper_line_with("fails: bad-pointer"),
       helper_line_with("fails: bad-pointer")},
      {"bad-pointer-on-worker", SIGSEGV, "SIGSEGV at 0x10", helper_line_with("fails: bad-pointer"),
       helper_line_with("fails: bad-pointer")},
      {"abort", SIGABRT, "SIGABRT", helper_line_with("fails: abort"),
       helper_line_with("fails: abort")},
      {"division", SIGFPE, "SIGFPE at 0x[0-9a-f]+", helper_line_with("fails: division"),
       helper_line_with("fails: division")},
      {"recursion", SIGSEGV, "SIGSEGV at 0x[0-9a-f]+",
       helper_line_with("fails: recursion (first line)"),
       helper_line_with("fails: recursion (last line)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_NE(c.first_line, 0u);
    FeedbackServer server;
    const ProcessOutcome outcome = crash(c.how, server.url());

    EXPECT_EQ(outcome.signal, c.signal) << outcome.errors;
    const std::string location = helper_source + ":([0-9]+):[0-9]+";
    EXPECT_TRUE(std::regex_match(
        outcome.output, std::regex("panic hook panicked at " + location + ": " + c.payload + "\n")))
        << outcome.output;

    const Json report = the_one_report(server);
    if (report.is_null()) continue;
    const auto content = crash_text_parts(report, c.payload, location);
    if (content.empty()) continue;
    EXPECT_GE(std::stoul(content[0]), c.first_line);
    EXPECT_LE(std::stoul(content[0]), c.last_line);
    EXPECT_TRUE(std::regex_match(report["file"].get<std::string>(),
                                 std::regex(R"(\[[0-9]+\] SYSTEM INFO \n\n\{.+\})")));
  }
}

TEST_F(CrashHookTest, SendsTheUnknownMachineWhenTheIdentifierCannotBeRead) {
  const struct {
    const char* name;
    std::string ioreg;
  } cases[] = {
      {"no uuid line", "echo '+-o Root'"},
      {"ioreg fails", "exit 1"},
  };
  for (const auto& c : cases) {
    use_ioreg(c.ioreg);
    FeedbackServer server;
    const ProcessOutcome outcome = crash("fixed", server.url());
    EXPECT_EQ(outcome.signal, SIGABRT) << c.name;
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u) << c.name;
    EXPECT_EQ(Json::parse(received[0].body)["user"], "0000-0000-0000-0000") << c.name;
  }
}

TEST_F(CrashHookTest, EndsWithinTheTimeLimitWhenNoServerAnswers) {
  // A port that was just free refuses the connection; a silent one holds the
  // request until the report's time limit ends it.
  const std::string refused = [] {
    test_support::SilentPort port;
    return port.url();
  }();
  test_support::SilentPort silent;
  const struct {
    const char* name;
    std::string server;
    std::chrono::seconds at_least;
  } cases[] = {
      {"nothing listening", refused, 0s},
      {"server never answers", silent.url(), 2s},
  };
  for (const auto& c : cases) {
    const ProcessOutcome outcome = crash("fixed", c.server);
    EXPECT_EQ(outcome.signal, SIGABRT) << c.name;
    // Generous: the machine is shared; the limit itself is 3 seconds.
    EXPECT_LT(took_, 10s) << c.name;
    EXPECT_GE(took_, c.at_least) << c.name;
  }
}

TEST_F(CrashHookTest, AFailureWhileReportingEndsTheProcessWithoutAReport) {
  // The machine description cannot carry a mount point that is not UTF-8. The
  // volume is mounted in a mount namespace of the helper's own, so nobody else
  // sees it.
  const fs::path odd_volume = temp_.path() / "volume-\xff";
  fs::create_directories(odd_volume);
  FeedbackServer server;
  std::vector<std::string> command = {
      "--mount", "--propagation",
      "private", "sh",
      "-c",      "mount -t tmpfs none \"$1\" || exit 1; shift; exec env \"$@\"",
      "sh",      odd_volume.string()};
  for (auto& argument : helper_command("fixed", server.url())) command.push_back(argument);

  const auto outcome = run_process("unshare", command, ProcessStreams::capture);

  ASSERT_TRUE(outcome.ok()) << outcome.error();
  if (outcome.value().exit_code) {
    GTEST_SKIP() << "mounting needs privileges (exit " << *outcome.value().exit_code << ": "
                 << outcome.value().errors << ")";
  }
  EXPECT_EQ(outcome.value().signal, SIGABRT);
  EXPECT_NE(outcome.value().output.find("panic hook panicked at "), std::string::npos);
  EXPECT_TRUE(server.received().empty());
}

}  // namespace
}  // namespace installer

// Kept last: the line directive renumbers everything after it.
namespace installer {
namespace {
#line 7 "src/lib.rs"
std::source_location position_in_lib_rs_line_7() { return std::source_location::current(); }
}  // namespace
}  // namespace installer
