#pragma once
// What the window does when the page's web process ends under it (a crash,
// or the system ending it for its memory): the page is loaded again in a new
// one, unless the last one ended only a short while before, when the
// installer gives up with an error dialog rather than crash over and over.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace installer {

enum class PageEnd { crashed, memory_limit };

// The report's message for each end: a fixed text.
const char* page_end_message(PageEnd end);

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  // A page that ends again sooner than this after the last end is not loaded again.
  static constexpr std::chrono::seconds kSteadyTime{30};
  enum class Action { reload, give_up };

  Action on_page_ended(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_end_;
};

// "The installer stopped working" in the language of the page's document
// language tag, in English for a tag it has no text for (or none).
std::string stopped_working_text(std::string_view language);

}  // namespace installer
