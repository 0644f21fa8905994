#include "services/proxy_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace installer {
namespace {

constexpr const char* kName = "INSTALLER_PROXY_ENV_TEST_VARIABLE";

class ProxyEnvTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv(kName); }
};

TEST_F(ProxyEnvTest, UnsetIsNothing) {
  ::unsetenv(kName);
  EXPECT_EQ(get_env(kName), std::nullopt);
}

TEST_F(ProxyEnvTest, SetButEmptyIsTheEmptyString) {
  ::setenv(kName, "", 1);
  EXPECT_EQ(get_env(kName), std::optional<std::string>(""));
}

TEST_F(ProxyEnvTest, AValueIsReturnedAsIs) {
  ::setenv(kName, "http://proxy.example:3128", 1);
  EXPECT_EQ(get_env(kName), std::optional<std::string>("http://proxy.example:3128"));
  ::setenv(kName,
           "Gr\xC3\xBC\xC3\x9F"
           "e \xE2\x82\xAC \xF0\x9F\x8E\xB8",
           1);
  EXPECT_EQ(get_env(kName), std::optional<std::string>("Gr\xC3\xBC\xC3\x9F"
                                                       "e \xE2\x82\xAC \xF0\x9F\x8E\xB8"));
}

TEST_F(ProxyEnvTest, InvalidUtf8IsNothing) {
  ::setenv(kName, "\xff", 1);
  EXPECT_EQ(get_env(kName), std::nullopt);
  ::setenv(kName, "abc\xC3", 1);  // cut short
  EXPECT_EQ(get_env(kName), std::nullopt);
}

TEST_F(ProxyEnvTest, NamesNoVariableCanHaveAreNothing) {
  ::setenv(kName, "a=b", 1);
  EXPECT_EQ(get_env(""), std::nullopt);
  // getenv("NAME=a") would match NAME's value "a=b" and answer "b".
  EXPECT_EQ(get_env(std::string(kName) + "=a"), std::nullopt);
  EXPECT_EQ(get_env(std::string(kName) + std::string("\0X", 2)), std::nullopt);
  EXPECT_EQ(get_env(kName), std::optional<std::string>("a=b"));
}

}  // namespace
}  // namespace installer
