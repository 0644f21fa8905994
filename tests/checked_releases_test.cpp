/*
 * Tests the rule that a package may be installed only when its SHA-512 digest belongs to a release
 * accepted earlier in the same process. The first test drives the set of accepted digests and the
 * package check directly. The fixture's tests go through the command dispatcher, where an accepted
 * verify_release is what lets a later install_mac past the check. With no release keys configured,
 * that check does not apply.
 */
#include "services/checked_releases.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <string>

#include "core/os_error.hpp"
#include "services/file_digest.hpp"
#include "shell/bridge/command_dispatcher.hpp"
#include "shell/bridge/command_table.hpp"
#include "support/call_recorder.hpp"
#include "support/env_override.hpp"
#include "support/files.hpp"
#include "support/signing_key.hpp"
#include "support/temp_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

constexpr const char* kUnchecked =
    "The package is not a release whose signature this installer checked";

// Base64 of the SHA-512, the form used both for accept() and for the `sha512` argument of
// verify_release.
std::string digest_of(const std::string& content) {
  Sha512 sha512;
  sha512.update(content);
  return base64_encode(sha512.finish().value());
}

TEST(CheckedReleasesTest, APackagePassesOnlyWithTheDigestOfAnAcceptedRelease) {
  test_support::TempFolder temp("checked_releases_test");
  const fs::path package = temp.path() / "installer-2.0.0.zip";
  write_file(package, "the signed release");
  CheckedReleases checked;
  const WrittenDigests no_notes;
  EXPECT_EQ(check_package_release(package.string(), checked, no_notes).error(), kUnchecked)
      << "nothing accepted yet";
  // An accepted digest opens the check only for its own content, not for packages in general.
  checked.accept(digest_of("another release"));
  EXPECT_FALSE(check_package_release(package.string(), checked, no_notes));
  checked.accept(digest_of("the signed release"));
  EXPECT_TRUE(check_package_release(package.string(), checked, no_notes));
  // Same path, new bytes: the earlier pass must not carry over, so the verdict has to follow the
  // content now on disk.
  write_file(package, "the signed release, changed after the check");
  EXPECT_FALSE(check_package_release(package.string(), checked, no_notes));
  EXPECT_FALSE(check_package_release((temp.path() / "missing.zip").string(), checked, no_notes));
  EXPECT_FALSE(check_package_release(temp.path().string(), checked, no_notes)) << "a folder";
}

// The commands as the page calls them: in a build with release keys the
// installation takes only the package of a release that verify_release
// accepted in this process, whatever the page asks.
class KeyedInstallTest : public testing::Test {
 protected:
  KeyedInstallTest() {
    register_commands(dispatcher_);
    fs::create_directories(no_archiver_);
  }

  // Waits for the answer, since a command may run on the pool. The deque keeps references to
  // earlier recorders valid while new ones are added.
  test_support::Settled call(const std::string& command, IncomingJson args) {
    test_support::CallRecorder& recorder = recorders_.emplace_back();
    EXPECT_TRUE(dispatcher_.dispatch(
        Invocation{command, std::move(args), recorder.responder(), nullptr, app_}));
    EXPECT_TRUE(recorder.wait_for(1)) << command;
    return recorder.entries().at(0);
  }

  // The manifest's signed fields for a package of `content`.
  IncomingJson release_args(const std::string& version, const std::string& content) const {
    // The signature covers the version together with this digest, so changing either one would
    // call for a new signature.
    const std::string sha512 = digest_of(content);
    return {{"version", version},
            {"sha512", sha512},
            {"signature", maker_.sign_release(version, sha512)}};
  }

  const test_support::SigningKey maker_;
  test_support::TempFolder temp_{"keyed_install_test"};
  // Past the check, the installation fails at once for want of an archiver.
  const fs::path no_archiver_ = temp_.path() / "installer-bin";
  // Points HOME into the test's folder, so an install that went too far would show up there and
  // not in the real home.
  const test_support::EnvOverride home_{"HOME", (temp_.path() / "home").string()};
  AppHandle app_{no_archiver_.string(), {}, {{maker_.public_key()}, "2.0.0"}, "7z"};
  std::deque<test_support::CallRecorder> recorders_;  // outlive the pool
  // One command table for the whole test, as one installer process has.
  TaskPool pool_{1};
  CommandDispatcher dispatcher_{pool_};
};

// 1.9.9 is correctly signed too, so its refusal comes from the minimum version 2.0.0 in app_ and
// must leave nothing accepted.
TEST_F(KeyedInstallTest, InstallsOnlyAReleaseTheHostAccepted) {
  const fs::path signed_package = temp_.path() / "signed.zip";
  const fs::path other_package = temp_.path() / "other.zip";
  const fs::path older_package = temp_.path() / "older.zip";
  write_file(signed_package, "release 2.0.0");
  write_file(other_package, "a package nobody signed");
  write_file(older_package, "release 1.9.9");
  const auto install = [&](const fs::path& package) {
    return call("install_mac", {{"zipPath", package.string()}});
  };

  EXPECT_EQ(install(signed_package).payload, kUnchecked) << "before any check";
  EXPECT_EQ(call("verify_release", release_args("1.9.9", "release 1.9.9")).payload,
            "The release 1.9.9 is older than 2.0.0, the oldest release this installer accepts");
  EXPECT_EQ(install(older_package).payload, kUnchecked) << "a refused release stays refused";
  const auto accepted = call("verify_release", release_args("2.0.0", "release 2.0.0"));
  EXPECT_TRUE(accepted.ok) << accepted.payload;
  EXPECT_EQ(install(other_package).payload, kUnchecked);
  // ENOENT comes from the absent archiver, which is reached only after the digest check has let
  // the package through.
  EXPECT_EQ(install(signed_package).payload, os_error_text(ENOENT)) << "past the check";
  EXPECT_FALSE(fs::exists(temp_.path() / "home" / "Applications"));
}

TEST_F(KeyedInstallTest, AnExpiredReleaseIsRefusedByTheMachinesClock) {
  const fs::path package = temp_.path() / "expired.zip";
  write_file(package, "release 2.0.0");
  const std::string sha512 = digest_of("release 2.0.0");
  // The expiry is part of what is signed below, so the refusal is due to the date and not to a bad
  // signature.
  const std::string expired = "2000-01-01T00:00:00Z";
  const auto answer =
      call("verify_release", {{"version", "2.0.0"},
                              {"sha512", sha512},
                              {"expires", expired},
                              {"signature", maker_.sign_release("2.0.0", sha512, expired)}});
  EXPECT_FALSE(answer.ok);
  // rfind from position 0 is a prefix test. The clock's reading varies, so only its leading "20"
  // is compared.
  EXPECT_EQ(answer.payload.rfind("The release manifest expired at 2000-01-01T00:00:00Z; this "
                                 "computer's clock reads 20",
                                 0),
            0u)
      << answer.payload;
  EXPECT_EQ(call("install_mac", {{"zipPath", package.string()}}).payload, kUnchecked);
}

TEST_F(KeyedInstallTest, ABuildWithoutKeysInstallsWhatItIsGiven) {
  // An empty trust means no release keys. It must be set before the call, which hands app_ to the
  // dispatcher.
  app_.release_trust = {};
  const fs::path package = temp_.path() / "unsigned.zip";
  write_file(package, "an unsigned release");
  EXPECT_EQ(call("install_mac", {{"zipPath", package.string()}}).payload, os_error_text(ENOENT));
}

}  // namespace
}  // namespace installer
