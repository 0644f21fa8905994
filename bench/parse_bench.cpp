// Time the host takes to take in one wide page message (as many keys in its
// argument object as the host's size limit lets through), from JSON text to
// the command's answer, beside a plain parse of the same text into a sorted
// JSON object, in one run. Prints both medians and their ratio, and the time
// to refuse a message nested 100,000 levels deep.
//
//   parse_bench [RUNS]     (default 7; one uncounted run of each first)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "shell/bridge/call_router.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using installer::IncomingJson;

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct WideMessage {
  std::string text;
  std::size_t keys;
};

// The widest message of this shape the host takes.
WideMessage wide_message() {
  const std::string end = R"("path":"/"}})";
  WideMessage message{R"({"cmd":"fs_exists","args":{)", 0};
  for (;;) {
    const std::string key = "\"key" + std::to_string(message.keys) + "\":\"value\",";
    if (message.text.size() + key.size() + end.size() > installer::kMaxCallBytes) break;
    message.text += key;
    ++message.keys;
  }
  message.text += end;
  return message;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  if (runs < 1) {
    std::fprintf(stderr, "usage: parse_bench [RUNS]\n");
    return 2;
  }
  installer::TaskPool pool(1);
  installer::CommandDispatcher commands(pool);
  installer::CommandDispatcher facilities(pool);
  commands.add("fs_exists", installer::Runs::immediately,
               [](const installer::ArgumentReader& args,
                  const installer::AppHandle&) -> installer::Result<installer::Json> {
                 return installer::Json(args.string("path"));
               });
  const installer::CallRouter router(
      commands, facilities, [](std::uint32_t id) { return installer::Channel(id, nullptr); },
      installer::AppHandle{});

  const WideMessage wide = wide_message();
  const std::string& message = wide.text;
  std::string answer;
  auto routed = [&](const std::string& text) {
    router.route(text, std::make_shared<installer::Responder>(
                           [&answer](bool, std::string payload) { answer = std::move(payload); }));
  };
  std::size_t plain_keys = 0;
  auto plain = [&] { plain_keys = IncomingJson::parse(message)["args"].size(); };

  std::vector<double> host_times;
  std::vector<double> plain_times;
  for (int run = -1; run < runs; ++run) {
    // Alternating which goes first, so neither always finds the other's memory freed.
    double host = 0;
    double reference = 0;
    if (run % 2 == 0) {
      host = seconds_of([&] { routed(message); });
      reference = seconds_of(plain);
    } else {
      reference = seconds_of(plain);
      host = seconds_of([&] { routed(message); });
    }
    if (answer != R"("/")" || plain_keys != wide.keys + 1) {
      std::fprintf(stderr, "parse_bench: unexpected answer %s\n", answer.substr(0, 200).c_str());
      return 1;
    }
    if (run < 0) continue;
    host_times.push_back(host);
    plain_times.push_back(reference);
  }
  const double host = median(host_times);
  const double reference = median(plain_times);
  std::printf("message: %zu keys, %zu bytes, %d runs each\n", wide.keys, message.size(), runs);
  std::printf("host, text to answer: %8.1f ms\n", host * 1000);
  std::printf("plain JSON parse:     %8.1f ms\n", reference * 1000);
  std::printf("ratio host/plain:     %8.2f\n", host / reference);

  const std::string deep = R"({"cmd":"fs_exists","args":{"path":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}}";
  const double refused = seconds_of([&] { routed(deep); });
  std::printf("100,000 levels deep:  %8.1f ms, answered %s\n", refused * 1000, answer.c_str());
  return 0;
}
