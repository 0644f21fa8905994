// Download, verification and installation of one package while the page's
// requests stall, against the same with no page request at all.
//
//   lanes_bench PACKAGE SHA512 ARCHIVER_DIR RUNS
//
// Serves PACKAGE on 127.0.0.1, and for each run starts the page's requests
// (16, or none, alternating) against a loopback port that never answers, then
// times `download` and `verify_file` through the command dispatcher and the
// installation of the downloaded package into folders of its own, each step
// waiting for the one before as the page's controller does. Prints the median
// of each and their ratio.

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "services/install.hpp"
#include "shell/bridge/command_dispatcher.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/bridge/task_pool.hpp"
#include "shell/facilities/facilities.hpp"
#include "tests/support/silent_port.hpp"

namespace {

using namespace installer;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStalledRequests = 16;
constexpr auto kAnswerLimit = std::chrono::minutes(10);

// The window is not there; the page's requests need none of it.
class NoWindow : public WindowHost {
 public:
  void request_close() override {}
  void destroy() override {}
  void hide() override {}
  void start_dragging() override {}
  void toggle_maximize() override {}
  WindowState state() const override { return {}; }
  void show_dialog(const DialogRequest&, std::function<void(Json)>) override {}
  void write_clipboard_text(const std::string&) override {}
  Status open_in_browser(const std::string&) override { return done(); }
  std::string user_directory(UserDirectory) const override { return "/tmp"; }
  std::string shell_version() const override { return "bench"; }
};

// One answer of the dispatcher, awaited.
class Answer {
 public:
  std::shared_ptr<Responder> responder() {
    return std::make_shared<Responder>([this](bool ok, std::string payload) {
      std::lock_guard lock(mutex_);
      settled_ = true;
      ok_ = ok;
      payload_ = std::move(payload);
      changed_.notify_all();
    });
  }
  std::string wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kAnswerLimit, [this] { return settled_; })) {
      std::cerr << "no answer\n";
      std::_Exit(1);
    }
    if (!ok_) {
      std::cerr << "failed: " << payload_ << "\n";
      std::_Exit(1);
    }
    return payload_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool settled_ = false;
  bool ok_ = false;
  std::string payload_;
};

double one_run(const std::string& url, const std::string& sha512, const std::string& archiver_dir,
               int stalled, const fs::path& scratch) {
  fs::remove_all(scratch);
  fs::create_directories(scratch / "system");
  const std::string file = (scratch / "package.zip").string();
  const InstallFolders folders{(scratch / "system").string(), (scratch / "user").string()};
  const auto quiet = [](std::uint32_t id) {
    return Channel(id, [](std::uint32_t, std::string) {});
  };

  test_support::SilentPort silent;
  // The page's requests live until the process ends: the silent port never
  // lets them finish, and a lane is never torn down in the installer either.
  auto* lanes = new TaskLanes;
  auto* window = new NoWindow;
  auto* record = new ApplicationRecord;
  auto* page = new CommandDispatcher(lanes->page);
  register_facilities(*page, *window, *record);
  CommandDispatcher commands(lanes->commands);
  register_commands(commands);
  for (int i = 0; i < stalled; ++i) {
    page->dispatch(Invocation{"http.fetch",
                              {{"method", "POST"},
                               {"url", silent.url("/parse/error/")},
                               {"body", "{}"},
                               {"onBody", {{"__channel", 1}}}},
                              std::make_shared<Responder>([](bool, std::string) {}),
                              quiet,
                              AppHandle{}});
  }

  const auto start = Clock::now();
  Answer downloaded;
  commands.dispatch(Invocation{"download",
                               {{"url", url},
                                {"filePath", file},
                                {"headers", Json::object()},
                                {"onProgress", {{kChannelKey, 1}}}},
                               downloaded.responder(),
                               quiet,
                               AppHandle{}});
  downloaded.wait();
  Answer verified;
  commands.dispatch(Invocation{"verify_file",
                               {{"filepath", file}, {"sha512", sha512}},
                               verified.responder(),
                               quiet,
                               AppHandle{}});
  if (verified.wait() != "true") {
    std::cerr << "the package does not match its digest\n";
    std::_Exit(1);
  }
  Answer installed;
  auto responder = installed.responder();
  lanes->commands.post([&, responder] {
    auto result = install_package(file, folders, archiver_dir, record->archiver);
    if (result) {
      responder->resolve(Json(result.value()));
    } else {
      responder->reject(result.error());
    }
  });
  installed.wait();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: lanes_bench PACKAGE SHA512 ARCHIVER_DIR RUNS\n";
    return 2;
  }
  const std::string package_path = argv[1];
  const std::string sha512 = argv[2];
  const std::string archiver_dir = argv[3];
  const int runs = std::max(1, std::atoi(argv[4]));

  std::ifstream in(package_path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string package = content.str();
  httplib::Server server;
  server.Get("/package.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/zip");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) return 1;
  std::thread serving([&] { server.listen_after_bind(); });
  // Bound and listening already: a request made now waits for the accept loop.
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/package.zip";
  const fs::path scratch =
      fs::temp_directory_path() / ("lanes-bench-" + std::to_string(::getpid()));

  std::vector<double> quiet_runs, stalled_runs;
  std::cout.setf(std::ios::fixed);
  std::cout.precision(3);
  for (int run = 0; run < runs; ++run) {
    // The installer's output lines are not what is measured.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    std::freopen("/dev/null", "w", stdout);
    const double quiet = one_run(url, sha512, archiver_dir, 0, scratch);
    const double stalled = one_run(url, sha512, archiver_dir, kStalledRequests, scratch);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    quiet_runs.push_back(quiet);
    stalled_runs.push_back(stalled);
    std::cerr << "run " << run + 1 << ": none " << quiet << " s, " << kStalledRequests
              << " stalled " << stalled << " s\n";
  }
  fs::remove_all(scratch);
  const double none = median(quiet_runs);
  const double with = median(stalled_runs);
  std::cerr << "median, no page request:        " << none << " s\n"
            << "median, " << kStalledRequests << " stalled page requests: " << with << " s\n"
            << "ratio stalled / none:           " << with / none << "\n";
  std::_Exit(0);  // the stalled requests' workers are still waiting
}
