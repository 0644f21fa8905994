/*
 * Decides whether a page whose web process ended is loaded again, and supplies the fixed texts
 * that describe the end.
 */
#include "shell/page/page_recovery.hpp"

#include <utility>

namespace installer {

const char* page_end_message(PageEnd end) {
  switch (end) {
    case PageEnd::crashed: return "the web process crashed";
    case PageEnd::memory_limit: return "the web process exceeded its memory limit";
  }
  return "the web process ended";
}

PageRecovery::Action PageRecovery::on_page_ended(Clock::time_point now) {
  // The first end reloads. Ends at 0 s, 40 s and 60 s give reload, reload, give_up: the last comes
  // only 20 s after the one before, as each end restarts the measure. A gap of exactly 30 s
  // reloads.
  const bool again_soon = last_end_ && now - *last_end_ < kSteadyTime;
  last_end_ = now;
  return again_soon ? Action::give_up : Action::reload;
}

std::string stopped_working_text(std::string_view language) {
  // The language tags the page names its document by (languageTag in
  // page/src/services/localisation.ts).
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"de", "Das Installationsprogramm funktioniert nicht mehr"},
      {"es", "El instalador dejó de funcionar"},
      {"fr", "Le programme d'installation a cessé de fonctionner"},
      {"zh-HK", "安裝程式已停止運作"},
      {"it", "Il programma di installazione ha smesso di funzionare"},
      {"ja", "インストーラーが動作を停止しました"},
      {"ko", "설치 프로그램이 작동을 멈췄습니다"},
      {"nl", "Het installatieprogramma werkt niet meer"},
      {"pl", "Instalator przestał działać"},
      {"pt", "O instalador parou de funcionar"},
      {"ru", "Установщик перестал работать"},
      {"sv", "Installationsprogrammet slutade fungera"},
      {"tr", "Yükleyici çalışmayı durdurdu"},
  };
  // Tags are compared whole and case-sensitively, so "de-AT" does not match "de" and gets the
  // English text.
  for (const auto& [code, text] : kTexts) {
    if (code == language) return std::string(text);
  }
  return "The installer stopped working";
}

}  // namespace installer
