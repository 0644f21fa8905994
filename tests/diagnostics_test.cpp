/*
 * Pins the exact text of the diagnostics helpers: how a string is quoted and escaped, how a list
 * of strings is bracketed, and what a printed line puts on standard output.
 */
#include "services/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace installer {
namespace {

TEST(Diagnostics, QuotedEscapesWhatWouldBreakTheLine) {
  const struct {
    // Held as std::string because one case has a NUL inside: it is built with length 7, where a
    // plain char pointer would end after three characters.
    std::string text;
    std::string expected;
  } cases[] = {
      {"/Applications/Brindle Tune Forge.app", "\"/Applications/Brindle Tune Forge.app\""},
      {"", "\"\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"\x01", R"("\u{1}")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // letters stay as they are
      {"next\xc2\x85line", R"("next\u{85}line")"},                   // a C1 control
      {"bad\xff", R"("bad\xff")"},
      {"cut\xe6\x97", R"("cut\xe6\x97")"},          // a sequence without its last byte
      {"over\xc0\xaf", R"("over\xc0\xaf")"},        // an overlong '/'
      {"sur\xed\xa0\x80", R"("sur\xed\xa0\x80")"},  // a UTF-16 surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.expected) << c.expected;
}

TEST(Diagnostics, QuotedListSeparatesElements) {
  EXPECT_EQ(quote_list({}), "[]");
  EXPECT_EQ(quote_list({"x", "-y", "a \"b\".zip", "-o/Applications"}),
            R"(["x", "-y", "a \"b\".zip", "-o/Applications"])");
}

TEST(Diagnostics, PrintLineWritesOneLineToStandardOutput) {
  // Capturing starts before the calls; the empty line still adds its newline, giving two in a row.
  testing::internal::CaptureStdout();
  print_line("first");
  print_line("");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "first\n\n");
}

}  // namespace
}  // namespace installer
