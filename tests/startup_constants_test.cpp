// The fixed texts and decisions of start-up.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "shell/page/page_globals.hpp"
#include "shell/startup/legacy_system.hpp"

namespace installer {
namespace {

// The expected text is put together from its indents and lines, so a slip in white space fails as
// surely as a slip in the code. It opens with an empty line and ends in twelve spaces without a
// newline, which is why six lines hold five newlines.
TEST(PageGlobals, ScriptIsTheExactSixLines) {
  const std::string expected =
      std::string("") + "\n" + std::string(16, ' ') + "window.os = \"mac\";\n" +
      std::string(16, ' ') + "window.byOs = function byOs(win, mac) {\n" + std::string(20, ' ') +
      "return mac;\n" + std::string(16, ' ') + "}\n" + std::string(12, ' ');
  EXPECT_EQ(std::string(kPageGlobalsScript), expected);
  EXPECT_EQ(kPageGlobalsScript.size(), 154u);
  EXPECT_EQ(std::count(kPageGlobalsScript.begin(), kPageGlobalsScript.end(), '\n'), 5);
  EXPECT_EQ(kPageGlobalsScript.find('\t'), std::string_view::npos);
}

// The cases pin a match on the leading characters "10", not on a number: 100.1 warns, while 1,
// 9.10, a version behind a space and an absent one do not.
TEST(LegacySystem, OnlyTenDotVersionsWarn) {
  const struct {
    std::optional<std::string> version;
    bool warns;
  } cases[] = {
      {"10.15.7", true},  {"10.13", true},       {"10", true},      {"100.1", true},
      {"11.7.10", false}, {"13.0", false},       {"14.2.1", false}, {"1", false},
      {"", false},        {std::nullopt, false}, {"9.10", false},   {" 10.15", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_legacy_system(c.version), c.warns) << c.version.value_or("<none>");
  }
  EXPECT_STREQ(kLegacyWarningTitle, "WARNING");
  EXPECT_STREQ(kLegacyWarningText, "The system version is too low, please upgrade the system.");
}

}  // namespace
}  // namespace installer
