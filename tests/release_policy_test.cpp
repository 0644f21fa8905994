#include "services/release_policy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/signing_key.hpp"

namespace installer {
namespace {

constexpr const char* kDigest =
    "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==";

const test_support::SigningKey& maker_key() {
  static const test_support::SigningKey key;
  return key;
}

std::chrono::sys_seconds at(const char* utc) { return parse_utc_time(utc).value(); }

TEST(ReleasePolicyTest, VersionsAreOrderedAsSemanticVersions) {
  const struct {
    const char* a;
    const char* b;
    std::optional<int> order;  // the sign of a compared with b; nothing: not comparable
  } cases[] = {
      {"1.0.0", "1.0.0", 0},
      {"1.0.0", "2.0.0", -1},
      {"2.0.10", "2.0.9", 1},  // by number, not by text
      {"1.10", "1.9.9", 1},
      {"2", "2.0.0", 0},  // a missing number counts as 0
      {"2.0.0.1", "2.0.0", 1},
      {"2.0.0-beta.1", "2.0.0", -1},  // a pre-release comes before its release
      {"2.0.0-beta.1", "1.9.9", 1},
      {"2.0.0-alpha", "2.0.0-beta", -1},
      {"2.0.0-beta.2", "2.0.0-beta.11", -1},
      {"2.0.0-beta", "2.0.0-beta.1", -1},
      {"2.0.0-1", "2.0.0-alpha", -1},  // numbers before words
      {"2.0.0+build.7", "2.0.0", 0},
      {"", "1.0.0", std::nullopt},
      {"v2.0.0", "1.0.0", std::nullopt},
      {"2..0", "1.0.0", std::nullopt},
      {"2.0.0-", "1.0.0", std::nullopt},
      {"2.0.0-beta..1", "1.0.0", std::nullopt},
      {"2.0.x", "1.0.0", std::nullopt},
      {"99999999999999999999.0", "1.0.0", std::nullopt},  // more digits than a number holds
  };
  for (const auto& c : cases) {
    const auto order = compare_versions(c.a, c.b);
    ASSERT_EQ(order.has_value(), c.order.has_value()) << c.a << " vs " << c.b;
    if (order) {
      EXPECT_EQ((*order > 0) - (*order < 0), *c.order) << c.a << " vs " << c.b;
    }
  }
}

TEST(ReleasePolicyTest, ReadsOnlyWholeUtcTimes) {
  const struct {
    const char* text;
    std::optional<long long> seconds;  // since 1970
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2027-01-31T12:00:00Z", 1801396800},
      {"2028-02-29T23:59:59Z", 1835481599},    // a leap day
      {"9999-12-31T23:59:59Z", 253402300799},  // past the clock's nanoseconds
      {"2027-02-29T00:00:00Z", std::nullopt},
      {"2027-13-01T00:00:00Z", std::nullopt},
      {"2027-01-31T24:00:00Z", std::nullopt},
      {"2027-01-31 12:00:00Z", std::nullopt},
      {"2027-01-31T12:00:00", std::nullopt},        // no zone: local to whom?
      {"2027-01-31T12:00:00+01:00", std::nullopt},  // only UTC
      {"2027-01-31T12:00:00.000Z", std::nullopt},
      {"2027-01-31", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto time = parse_utc_time(c.text);
    ASSERT_EQ(time.has_value(), c.seconds.has_value()) << c.text;
    if (!time) continue;
    EXPECT_EQ(time->time_since_epoch().count(), *c.seconds) << c.text;
    EXPECT_EQ(utc_time_text(*time), c.text);
  }
}

TEST(ReleasePolicyTest, AcceptsOnlyASignedReleaseNotOlderThanTheFloorAndNotExpired) {
  const ReleaseTrust trust{{maker_key().public_key()}, "2.0.0"};
  const auto signed_claim = [](std::string version, std::string expires) {
    ReleaseClaim claim{std::move(version), kDigest, std::move(expires)};
    return std::pair{claim, maker_key().sign(release_statement(claim))};
  };
  const auto now = at("2026-12-17T00:00:00Z");
  const char* floor_refusal =
      "The release 1.9.9 is older than 2.0.0, the oldest release this installer accepts";
  const struct {
    const char* name;
    ReleaseTrust trust;
    std::pair<ReleaseClaim, std::string> release;
    std::string error;  // empty: accepted
  } cases[] = {
      {"the floor itself", trust, signed_claim("2.0.0", ""), ""},
      {"newer than the floor", trust, signed_claim("2.0.1", ""), ""},
      {"older than the floor, validly signed", trust, signed_claim("1.9.9", ""), floor_refusal},
      {"a pre-release of the floor", trust, signed_claim("2.0.0-rc.1", ""),
       "The release 2.0.0-rc.1 is older than 2.0.0, the oldest release this installer accepts"},
      {"a version that cannot be compared", trust, signed_claim("2.0.0.beta", ""),
       "The release version \"2.0.0.beta\" cannot be compared with the oldest release this "
       "installer accepts"},
      {"no floor takes any signed version", {trust.keys, ""}, signed_claim("0.1", ""), ""},
      {"expires later", trust, signed_claim("2.0.0", "2026-12-17T00:00:01Z"), ""},
      {"expires after the clock's nanoseconds end", trust,
       signed_claim("2.0.0", "2262-04-11T23:47:17Z"), ""},
      {"expires in the last year written", trust, signed_claim("2.0.0", "9999-12-31T23:59:59Z"),
       ""},
      {"expired at this very second", trust, signed_claim("2.0.0", "2026-12-17T00:00:00Z"),
       "The release manifest expired at 2026-12-17T00:00:00Z; this computer's clock reads "
       "2026-12-17T00:00:00Z"},
      {"expired long ago", trust, signed_claim("2.0.0", "2020-01-01T00:00:00Z"),
       "The release manifest expired at 2020-01-01T00:00:00Z; this computer's clock reads "
       "2026-12-17T00:00:00Z"},
      {"an expiry in another form, signed", trust, signed_claim("2.0.0", "2027-01-31"),
       "The release manifest's expiry \"2027-01-31\" is not a UTC time such as "
       "2027-01-31T12:00:00Z"},
      // A forgery is told as one, whatever else is wrong with it.
      {"older and not signed", trust, {{"1.9.9", kDigest, ""}, ""}, "The release is not signed"},
  };
  for (const auto& c : cases) {
    const Status outcome = accept_release(c.trust, c.release.first, c.release.second, now);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.ok()) << c.name << ": " << (outcome.ok() ? "" : outcome.error());
    } else {
      ASSERT_FALSE(outcome.ok()) << c.name;
      EXPECT_EQ(outcome.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace installer
