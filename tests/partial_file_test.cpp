#include "services/partial_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace installer {
namespace {

// A partial answer continues the file at 600 only when its Content-Range runs
// from 600 to the last byte of a whole of known size.
TEST(ContinuedSize, TakesOnlyTheExactRestOfAKnownWhole) {
  const struct {
    const char* content_range;
    std::optional<std::uint64_t> whole;
  } cases[] = {
      {"bytes 600-999/1000", 1000},
      {"  Bytes 600-999/1000 ", 1000},
      {"bytes 600-600/601", 601},
      {"bytes 599-999/1000", std::nullopt},   // starts early
      {"bytes 601-999/1000", std::nullopt},   // starts late
      {"bytes 600-998/1000", std::nullopt},   // ends short
      {"bytes 600-1000/1000", std::nullopt},  // runs past the end
      {"bytes 600-999/*", std::nullopt},      // a whole of unknown size
      {"bytes 600-599/599", std::nullopt},
      // The last byte at the top of the range: one more wraps to 0.
      {"bytes 600-18446744073709551615/0", std::nullopt},
      {"bytes 600-18446744073709551615/18446744073709551615", std::nullopt},
      {"bytes 600-18446744073709551616/0", std::nullopt},  // beyond 64 bits
      {"bytes */1000", std::nullopt},
      {"items 600-999/1000", std::nullopt},
      {"bytes 600-999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(continued_size(c.content_range, 600), c.whole) << c.content_range;
  }
}

}  // namespace
}  // namespace installer
