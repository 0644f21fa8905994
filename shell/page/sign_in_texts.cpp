/*
 * Looks up the sign-in dialog's words in a constant table with one row per language and returns
 * them as owned strings. The table holds only views of string literals, so copies are made at the
 * end, for the chosen row alone. The message is joined from two halves with the proxy's address
 * between them, which lets each language put the address where its sentence needs it.
 */
#include "shell/page/sign_in_texts.hpp"

#include <array>

namespace installer {
namespace {

struct Words {
  std::string_view language;
  std::string_view title;
  // The halves bring their own spaces, since nothing is added when they are joined: Korean
  // attaches its particle straight to the address, and Turkish starts with the address, so its
  // first half is empty.
  std::string_view message_before;  // the proxy's address follows
  std::string_view message_after;
  std::string_view user;
  std::string_view password;
  std::string_view sign_in;
  std::string_view cancel;
};

// English must stay first, as the lookup falls back to the first row. A count above the number of
// rows would still compile and leave rows of empty strings at the end.
constexpr std::array<Words, 14> kWords = {{
    {"en", "Proxy sign-in", "The proxy ", " asks for a user name and password.", "User name",
     "Password", "Sign in", "Cancel"},
    {"de", "Anmeldung am Proxy", "Der Proxy ", " verlangt Benutzername und Passwort.",
     "Benutzername", "Passwort", "Anmelden", "Abbrechen"},
    {"es", "Inicio de sesión en el proxy", "El proxy ", " pide un usuario y una contraseña.",
     "Usuario", "Contraseña", "Iniciar sesión", "Cancelar"},
    {"fr", "Connexion au proxy", "Le proxy ", " demande un nom d'utilisateur et un mot de passe.",
     "Nom d'utilisateur", "Mot de passe", "Se connecter", "Annuler"},
    {"hk", "代理伺服器登入", "代理伺服器 ", " 要求輸入使用者名稱及密碼。", "使用者名稱", "密碼",
     "登入", "取消"},
    {"it", "Accesso al proxy", "Il proxy ", " richiede nome utente e password.", "Nome utente",
     "Password", "Accedi", "Annulla"},
    {"ja", "プロキシへのサインイン", "プロキシ ", " がユーザー名とパスワードを求めています。",
     "ユーザー名", "パスワード", "サインイン", "キャンセル"},
    {"ko", "프록시 로그인", "프록시 ", "에서 사용자 이름과 암호를 요구합니다.", "사용자 이름",
     "암호", "로그인", "취소"},
    {"nl", "Aanmelden bij de proxy", "De proxy ", " vraagt om een gebruikersnaam en wachtwoord.",
     "Gebruikersnaam", "Wachtwoord", "Aanmelden", "Annuleren"},
    {"pl", "Logowanie do serwera proxy", "Serwer proxy ", " wymaga nazwy użytkownika i hasła.",
     "Nazwa użytkownika", "Hasło", "Zaloguj", "Anuluj"},
    {"pt", "Início de sessão no proxy", "O proxy ", " pede um nome de utilizador e uma senha.",
     "Nome de utilizador", "Senha", "Iniciar sessão", "Cancelar"},
    {"ru", "Вход на прокси-сервер", "Прокси-сервер ", " запрашивает имя пользователя и пароль.",
     "Имя пользователя", "Пароль", "Войти", "Отмена"},
    {"sv", "Inloggning på proxyn", "Proxyn ", " begär användarnamn och lösenord.", "Användarnamn",
     "Lösenord", "Logga in", "Avbryt"},
    {"tr", "Proxy oturum açma", "", " proxy sunucusu kullanıcı adı ve parola istiyor.",
     "Kullanıcı adı", "Parola", "Oturum aç", "İptal"},
}};

}  // namespace

SignInTexts sign_in_texts(std::string_view language, const std::string& proxy) {
  const Words* words = &kWords.front();
  for (const Words& candidate : kWords) {
    // The whole code must match, case included: "de" finds German, while "DE" or "de-AT" stays
    // with English.
    if (candidate.language == language) words = &candidate;
  }
  return SignInTexts{std::string(words->title),
                     std::string(words->message_before) + proxy + std::string(words->message_after),
                     std::string(words->user),
                     std::string(words->password),
                     std::string(words->sign_in),
                     std::string(words->cancel)};
}

}  // namespace installer
