/*
 * Checks the proxy sign-in texts by language, including the fallback to English and the proxy
 * address inside the message.
 */
#include "shell/page/sign_in_texts.hpp"

#include <gtest/gtest.h>

namespace installer {
namespace {

TEST(SignInTexts, AreInThePagesLanguageAndNameTheProxy) {
  const std::string proxy = "http://office.test:3128/";
  EXPECT_EQ(sign_in_texts("de", proxy).message,
            "Der Proxy http://office.test:3128/ verlangt Benutzername und Passwort.");
  EXPECT_EQ(sign_in_texts("ja", proxy).cancel, "キャンセル");
  // An empty or unknown language must still give complete English texts.
  for (const char* unknown : {"", "zz"}) {
    const SignInTexts english = sign_in_texts(unknown, proxy);
    EXPECT_EQ(english.message,
              "The proxy http://office.test:3128/ asks for a user name and password.");
    EXPECT_EQ(english.sign_in, "Sign in");
  }
  // For every listed language the message must contain the address unchanged, and title and field
  // labels must not be empty.
  for (const char* language :
       {"de", "en", "es", "fr", "hk", "it", "ja", "ko", "nl", "pl", "pt", "ru", "sv", "tr"}) {
    const SignInTexts texts = sign_in_texts(language, proxy);
    EXPECT_NE(texts.message.find(proxy), std::string::npos) << language;
    EXPECT_FALSE(texts.user.empty() || texts.password.empty() || texts.title.empty()) << language;
  }
}

}  // namespace
}  // namespace installer
