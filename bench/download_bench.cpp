// The two halves of bench/download.
//
//   download_bench serve FILE      serves FILE at /file on 127.0.0.1, printing the port
//   download_bench fetch URL PATH  runs the download command as the page does
//
// `fetch` goes through the command dispatcher with a channel that counts every
// progress message, then prints the count and the process's peak resident
// memory, and exits 0 when the download resolved.

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/bridge/command_dispatcher.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/bridge/task_pool.hpp"

namespace {

constexpr std::size_t kServeBlock = 1024 * 1024;
// Far beyond any download the script asks for; the command's own stall limit
// ends a stuck transfer well before it.
constexpr auto kAnswerLimit = std::chrono::minutes(30);

int serve(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  httplib::Server server;
  server.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        size, "application/octet-stream",
        [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::vector<char> block(std::min(length, kServeBlock));
          const ssize_t got = ::pread(fd, block.data(), block.size(), static_cast<off_t>(offset));
          return got > 0 && sink.write(block.data(), static_cast<std::size_t>(got));
        });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) return 1;
  std::cout << port << std::endl;
  server.listen_after_bind();
  return 0;
}

// VmHWM of /proc/self/status, in KiB.
std::string peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::to_string(std::stoull(line.substr(6)));
  }
  return "unknown";
}

int fetch(const std::string& url, const std::string& path) {
  using namespace installer;
  std::atomic<std::uint64_t> messages{0};
  std::mutex mutex;
  std::condition_variable answered;
  bool settled = false;
  bool ok = false;
  std::string answer;

  TaskPool pool(kWorkerThreads);
  CommandDispatcher dispatcher(pool);
  register_commands(dispatcher);
  auto responder = std::make_shared<Responder>([&](bool success, std::string payload) {
    std::lock_guard lock(mutex);
    settled = true;
    ok = success;
    answer = std::move(payload);
    answered.notify_all();
  });
  ChannelFactory channels = [&messages](std::uint32_t id) {
    return Channel(id, [&messages](std::uint32_t, std::string message) {
      if (!message.empty()) ++messages;
    });
  };
  const Json args = {{"id", 1},
                     {"url", url},
                     {"filePath", path},
                     {"headers", Json::object()},
                     {"onProgress", {{kChannelKey, 1}}}};
  dispatcher.dispatch(Invocation{"download", args, std::move(responder), channels, AppHandle{}});
  {
    std::unique_lock lock(mutex);
    if (!answered.wait_for(lock, kAnswerLimit, [&] { return settled; })) {
      std::cerr << "download was not answered\n";
      std::_Exit(1);  // the pool would wait for the stuck task
    }
  }
  std::cout << "messages " << messages.load() << "\npeak_kib " << peak_memory_kib() << "\n";
  if (!ok) std::cerr << "download failed: " << answer << "\n";
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "serve") return serve(args[1]);
  if (args.size() == 3 && args[0] == "fetch") return fetch(args[1], args[2]);
  std::cerr << "usage: download_bench serve FILE | download_bench fetch URL PATH\n";
  return 2;
}
