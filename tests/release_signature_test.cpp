/*
 * Checks that a release is accepted only with a signature from a key the build carries. A test key
 * signs a version, a digest and perhaps an expiry; verify_release then gets the claim, the key
 * list and the signature text, and must accept it or answer one exact error. The tables start from
 * a good signature and alter the claim, the keys or the text. The test keys are made once and
 * shared, so a public key and a signature fetched in separate calls belong together. Further tests
 * cover the key setting, Base64 decoding and the command that wraps the check.
 */
#include "services/release_signature.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "services/base64.hpp"
#include "services/process.hpp"
#include "support/immediate_call.hpp"
#include "support/signing_key.hpp"
#include "support/temp_folder.hpp"

namespace installer {
namespace {

// Two different digests of equal length, so swapping one for the other changes only the signed
// content and never the shape of the claim.
constexpr const char* kDigest =
    "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==";
constexpr const char* kOtherDigest =
    "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==";

using test_support::SigningKey;

// The static is built on the first call and kept for the whole run. Returning a fresh key each
// time would break the tests, which call this once to sign and again for the public key.
const SigningKey& maker_key() {
  static const SigningKey key;
  return key;
}
// Has a static of its own and therefore another key than maker_key(). It plays the key that a
// rotation adds.
const SigningKey& next_key() {
  static const SigningKey key;
  return key;
}
// This key must never be put in a key list, as the case that uses it expects a well-formed
// signature to match nothing.
const SigningKey& stranger_key() {
  static const SigningKey key;
  return key;
}

// The messages are spelled out here instead of being taken from the checked code, so a change of
// wording there fails these tests.
constexpr const char* kUnsigned = "The release is not signed";
constexpr const char* kMalformed = "The release signature is malformed";
constexpr const char* kNoMatch =
    "The release signature does not match this release or any release key";

TEST(ReleaseSignatureTest, AcceptsOnlyWhatAKeyOfTheBuildSigned) {
  // One good signature serves most rows. It covers version 1.2.3 together with kDigest, so a row
  // that changes either value must fail without the signature itself being touched.
  const std::string good = maker_key().sign_release("1.2.3", kDigest);
  const std::vector<std::string> maker = {maker_key().public_key()};
  // After a rotation the build carries the old key and the new one.
  const std::vector<std::string> rotated = {maker_key().public_key(), next_key().public_key()};
  // An Ed25519 signature is 64 bytes, which is 88 Base64 characters ending in "==". That explains
  // the cut lengths in the rows: 84 characters decode cleanly but to 63 bytes, 86 characters lose
  // just the padding, and 48 bytes of "x" are valid Base64 of the wrong size. These must be
  // reported as malformed, while a signature of the right form that fits no key is a mismatch.
  const struct {
    const char* name;
    std::vector<std::string> keys;
    std::string version;
    std::string sha512;
    std::string signature;
    const char* error;  // null: accepted
  } cases[] = {
      {"signed by the maker", maker, "1.2.3", kDigest, good, nullptr},
      {"package and digest replaced, not re-signed", maker, "1.2.3", kOtherDigest, good, kNoMatch},
      {"version replaced, not re-signed", maker, "1.2.4", kDigest, good, kNoMatch},
      {"signed by another key", maker, "1.2.3", kDigest,
       stranger_key().sign_release("1.2.3", kDigest), kNoMatch},
      {"signed with the new key after rotation", rotated, "1.2.3", kDigest,
       next_key().sign_release("1.2.3", kDigest), nullptr},
      {"signed with the old key after rotation", rotated, "1.2.3", kDigest, good, nullptr},
      {"new key before the build carries it", maker, "1.2.3", kDigest,
       next_key().sign_release("1.2.3", kDigest), kNoMatch},
      {"a signature over other text by the maker", maker, "1.2.3", kDigest,
       maker_key().sign(std::string("1.2.3\n") + kDigest), kNoMatch},
      {"missing", maker, "1.2.3", kDigest, "", kUnsigned},
      {"truncated mid-text", maker, "1.2.3", kDigest, good.substr(0, 60), kMalformed},
      {"truncated to whole Base64 groups", maker, "1.2.3", kDigest, good.substr(0, 84), kMalformed},
      {"padding removed", maker, "1.2.3", kDigest, good.substr(0, 86), kMalformed},
      {"trailing line feed", maker, "1.2.3", kDigest, good + "\n", kMalformed},
      {"not Base64", maker, "1.2.3", kDigest, std::string(86, '!') + "==", kMalformed},
      {"Base64 of the wrong length", maker, "1.2.3", kDigest, base64_encode(std::string(48, 'x')),
       kMalformed},
  };
  // The claim is built from two fields, so its expiry stays empty and the signed text has no
  // expiry line.
  for (const auto& c : cases) {
    const Status outcome = verify_release(c.keys, {c.version, c.sha512}, c.signature);
    if (c.error == nullptr) {
      EXPECT_TRUE(outcome.ok()) << c.name << ": " << (outcome.ok() ? "" : outcome.error());
    } else {
      // Asserted, not merely expected, because the error is read on the next line and exists only
      // on failure.
      ASSERT_FALSE(outcome.ok()) << c.name;
      EXPECT_EQ(outcome.error(), c.error) << c.name;
    }
  }
}

TEST(ReleaseSignatureTest, URLSafeSignatureIsMalformed) {
  // The same bytes in the URL-safe alphabet; only the standard one is accepted.
  // About one signature in fifteen has neither letter; the first of a hundred
  // versions that has one is taken.
  std::string version;
  std::string signature;
  // The signature starts empty, so the search finds nothing and the body runs at least once, with
  // version "1.0". The loop stops at the first signature holding a "+" or "/".
  for (int minor = 0; minor < 100 && signature.find_first_of("+/") == std::string::npos; ++minor) {
    version = "1." + std::to_string(minor);
    signature = maker_key().sign_release(version, kDigest);
  }
  // Without such a letter the translation below would change nothing, and the test would hand over
  // a perfectly good signature.
  ASSERT_NE(signature.find_first_of("+/"), std::string::npos);
  std::string url_safe = signature;
  // Length and padding stay as they were, so the alphabet is the only reason left to refuse the
  // text.
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  const Status outcome = verify_release({maker_key().public_key()}, {version, kDigest}, url_safe);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), kMalformed);
}

// An empty key list gets an error of its own even though the signature is good. Reporting a
// mismatch would blame the release for something the build lacks.
TEST(ReleaseSignatureTest, BuildWithoutKeysRefusesToJudge) {
  const Status outcome =
      verify_release({}, {"1.2.3", kDigest}, maker_key().sign_release("1.2.3", kDigest));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "This installer carries no release key to check a signature with");
}

TEST(ReleaseSignatureTest, MalformedKeyNeverMatchesButOthersStillDo) {
  const std::string good = maker_key().sign_release("1.2.3", kDigest);
  // The first entry is not Base64 and the second decodes to 5 bytes instead of the 32 of a public
  // key. Both must be passed over so that the good key behind them is still tried.
  EXPECT_TRUE(verify_release({"not a key", base64_encode("short"), maker_key().public_key()},
                             {"1.2.3", kDigest}, good)
                  .ok());
  EXPECT_FALSE(verify_release({"not a key"}, {"1.2.3", kDigest}, good).ok());
}

// Empty pieces are dropped, so leading, doubled and trailing semicolons add no key. The "=" is
// Base64 padding and stays part of the key.
TEST(ReleaseSignatureTest, KeySettingSplitsAtSemicolons) {
  EXPECT_EQ(parse_release_keys(""), std::vector<std::string>{});
  EXPECT_EQ(parse_release_keys("A="), std::vector<std::string>{"A="});
  EXPECT_EQ(parse_release_keys("A=;B=;"), (std::vector<std::string>{"A=", "B="}));
  EXPECT_EQ(parse_release_keys(";;A=;;B="), (std::vector<std::string>{"A=", "B="}));
}

// The text the maker signs is the documented one: a signature made by the
// openssl command line over it, sharing no code with ours, is accepted; with
// an expiry, the expiry is its fourth line.
TEST(ReleaseSignatureTest, AcceptsASignatureMadeByTheOpensslToolOverTheDocumentedText) {
  test_support::TempFolder temp("release_signature_test");
  const auto key = (temp.path() / "key.pem").string();
  // Runs a shell line and answers its standard output. When the program can't be run it answers an
  // empty string, so the test records the failure and carries on without reading a missing value.
  const auto run = [](const std::string& script) {
    auto outcome = run_process("sh", {"-c", script}, ProcessStreams::capture);
    EXPECT_TRUE(outcome && outcome.value().succeeded()) << script;
    return outcome ? outcome.value().output : std::string();
  };
  run("openssl genpkey -algorithm ed25519 -out '" + key + "'");
  // The DER form of an Ed25519 public key is a fixed header followed by the 32 raw bytes, which
  // tail cuts out. The -w0 option keeps base64 from adding line breaks, which would make the key
  // malformed.
  const std::string public_key =
      run("openssl pkey -in '" + key + "' -pubout -outform DER | tail -c 32 | base64 -w0");
  const auto signature_over = [&](const std::string& statement) {
    const auto text = (temp.path() / "statement").string();
    // The stream is a temporary that is closed at the end of this statement, so the whole text is
    // on disk before openssl reads it.
    std::ofstream(text, std::ios::binary) << statement;
    return run("openssl pkeyutl -sign -rawin -inkey '" + key + "' -in '" + text + "' | base64 -w0");
  };
  // The signed text is three lines joined by line feeds, with none after the digest. A line feed
  // added at the end would give another signature.
  const std::string plain = signature_over(std::string("brindle-tune-forge\n2.0.1\n") + kDigest);
  EXPECT_TRUE(verify_release({public_key}, {"2.0.1", kDigest}, plain).ok());
  // "2.0.1" is a prefix of "2.0.10", so this shows that the version is compared as a whole line.
  EXPECT_FALSE(verify_release({public_key}, {"2.0.10", kDigest}, plain).ok());
  const std::string expiring = signature_over(std::string("brindle-tune-forge\n2.0.1\n") + kDigest +
                                              "\n2027-01-31T12:00:00Z");
  EXPECT_TRUE(
      verify_release({public_key}, {"2.0.1", kDigest, "2027-01-31T12:00:00Z"}, expiring).ok());
  EXPECT_FALSE(verify_release({public_key}, {"2.0.1", kDigest}, expiring).ok());
}

// Whoever answers for the update server may change or drop the expiry; the
// signature then fails, as it does for any other field.
TEST(ReleaseSignatureTest, TheExpiryIsSignedWithTheRelease) {
  const std::string expires = "2027-01-31T12:00:00Z";
  const std::string good = maker_key().sign_release("1.2.3", kDigest, expires);
  // In the two folded rows, joining the fields with line feeds gives exactly the signed bytes:
  // version "1.2.3", digest and expiry end up on the same lines although they sit in other fields.
  // The signature alone can't tell them apart, so the fields themselves have to be checked for a
  // mismatch to come out.
  const struct {
    const char* name;
    ReleaseClaim claim;
    std::string signature;
    const char* error;  // null: accepted
  } cases[] = {
      {"as signed", {"1.2.3", kDigest, expires}, good, nullptr},
      {"expiry moved later", {"1.2.3", kDigest, "2037-01-31T12:00:00Z"}, good, kNoMatch},
      {"expiry dropped", {"1.2.3", kDigest, ""}, good, kNoMatch},
      {"expiry added to a release signed without one",
       {"1.2.3", kDigest, expires},
       maker_key().sign_release("1.2.3", kDigest),
       kNoMatch},
      // The same bytes as the signed text, the expiry hidden in the digest.
      {"expiry folded into the digest", {"1.2.3", kDigest + ("\n" + expires), ""}, good, kNoMatch},
      {"digest folded into the version",
       {"1.2.3\n" + std::string(kDigest), expires, ""},
       good,
       kNoMatch},
  };
  for (const auto& c : cases) {
    // The whole claim comes from the table here, expiry included; an empty expiry means that the
    // text has no fourth line.
    const Status outcome = verify_release({maker_key().public_key()}, c.claim, c.signature);
    if (c.error == nullptr) {
      EXPECT_TRUE(outcome.ok()) << c.name << ": " << (outcome.ok() ? "" : outcome.error());
    } else {
      ASSERT_FALSE(outcome.ok()) << c.name;
      EXPECT_EQ(outcome.error(), c.error) << c.name;
    }
  }
}

TEST(Base64DecodeTest, TakesOnlyStandardPaddedBase64) {
  const struct {
    const char* text;
    // nullopt means refused, which differs from an empty string: empty input is valid and decodes
    // to no bytes.
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"+/8=", std::string("\xfb\xff")},
      {"YQ", std::nullopt},        // padding left out
      {"YR==", std::nullopt},      // bits below the last byte set
      {"Y===", std::nullopt},      // too much padding
      {"YQ==YQ==", std::nullopt},  // padding inside
      {"-_8=", std::nullopt},      // URL-safe alphabet
      {" YQ=", std::nullopt},      // white space
      {"YQ=\n", std::nullopt},
  };
  // "YQ==" carries 12 bits, 8 for "a" and 4 left over that must be zero; "YR==" sets one of them
  // and is refused, so no two texts decode to the same bytes. The rows with white space are four
  // characters long, so it is the character and not the length that fails them.
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

TEST(ReleaseSignatureTest, CommandAnswersNullOrTheReasonAndChecksItsArguments) {
  const std::string good = maker_key().sign_release("1.2.3", kDigest);
  // A missing signature and a null one both count as unsigned, which is a verdict on the release.
  // A missing version or a number as signature is a fault in the call, and its message names the
  // argument.
  const struct {
    const char* name;
    IncomingJson args;
    bool ok;
    std::string payload;
  } cases[] = {
      {"signed", {{"version", "1.2.3"}, {"sha512", kDigest}, {"signature", good}}, true, "null"},
      {"forged digest",
       {{"version", "1.2.3"}, {"sha512", kOtherDigest}, {"signature", good}},
       false,
       kNoMatch},
      {"no signature key", {{"version", "1.2.3"}, {"sha512", kDigest}}, false, kUnsigned},
      {"null signature",
       {{"version", "1.2.3"}, {"sha512", kDigest}, {"signature", nullptr}},
       false,
       kUnsigned},
      {"no version",
       {{"sha512", kDigest}, {"signature", good}},
       false,
       "invalid args `version` for command `verify_release`: command verify_release missing "
       "required "
       "key version"},
      {"signature of the wrong type",
       {{"version", "1.2.3"}, {"sha512", kDigest}, {"signature", 7}},
       false,
       "invalid args `signature` for command `verify_release`: invalid type: a number, expected a "
       "string or null"},
  };
  AppHandle app;
  // The trusted keys come from the application state and not from the arguments, so a caller can't
  // choose the key it is checked against.
  app.release_trust.keys = {maker_key().public_key()};
  for (const auto& c : cases) {
    const auto answer = test_support::call_immediately("verify_release", c.args, app);
    // The answer may be absent if the command does not reply at once, and the lines below
    // dereference it.
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->ok, c.ok) << c.name;
    EXPECT_EQ(answer->payload, c.payload) << c.name;
  }
}

}  // namespace
}  // namespace installer
