// The window's answer to a page whose web process ended: load it again, but
// give up when it ends again soon after.

#include "shell/page/page_recovery.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace installer {
namespace {

using namespace std::chrono_literals;
using Action = PageRecovery::Action;

TEST(PageRecovery, ReloadsUnlessThePageEndedLessThanThirtySecondsBefore) {
  const struct {
    const char* name;
    std::vector<std::chrono::seconds> ends;  // since the start
    std::vector<Action> actions;
  } cases[] = {
      {"a first end", {0s}, {Action::reload}},
      {"a second end soon after", {0s, 29s}, {Action::reload, Action::give_up}},
      {"a second end 30 s after", {0s, 30s}, {Action::reload, Action::reload}},
      // Each end counts from the one before it, not from the first.
      {"ends spaced out", {0s, 40s, 80s}, {Action::reload, Action::reload, Action::reload}},
      {"soon after a later end", {0s, 40s, 60s}, {Action::reload, Action::reload, Action::give_up}},
  };
  const auto start = PageRecovery::Clock::now();
  for (const auto& c : cases) {
    PageRecovery recovery;
    std::vector<Action> actions;
    for (const auto end : c.ends) actions.push_back(recovery.on_page_ended(start + end));
    EXPECT_EQ(actions, c.actions) << c.name;
  }
}

TEST(StoppedWorkingText, IsInThePagesLanguageOrElseInEnglish) {
  EXPECT_EQ(stopped_working_text("de"), "Das Installationsprogramm funktioniert nicht mehr");
  EXPECT_EQ(stopped_working_text("ja"), "インストーラーが動作を停止しました");
  // Traditional Chinese by its tag; "hk" is a region, which the page never names a document by.
  EXPECT_EQ(stopped_working_text("zh-HK"), "安裝程式已停止運作");
  EXPECT_EQ(stopped_working_text("hk"), "The installer stopped working");
  EXPECT_EQ(stopped_working_text("en"), "The installer stopped working");
  EXPECT_EQ(stopped_working_text(""), "The installer stopped working");
  EXPECT_EQ(stopped_working_text("zz"), "The installer stopped working");
}

}  // namespace
}  // namespace installer
