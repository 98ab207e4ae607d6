#include "core/texts.h"

#include <array>
#include <cstdlib>

#include "core/text.h"

namespace tw::texts {
namespace {

struct Translation {
    std::string_view language;
    DialogTexts texts;
};

constexpr DialogTexts kEnglish{"Error", "OK"};

constexpr std::array kTranslations{
    Translation{"cs", {"Chyba", "OK"}},
    Translation{"de", {"Fehler", "OK"}},
    Translation{"es", {"Error", "Aceptar"}},
    Translation{"fr", {"Erreur", "OK"}},
    Translation{"it", {"Errore", "OK"}},
    Translation{"nl", {"Fout", "OK"}},
    Translation{"pl", {"Błąd", "OK"}},
    Translation{"pt", {"Erro", "OK"}},
    Translation{"ru", {"Ошибка", "ОК"}},
    Translation{"sv", {"Fel", "OK"}},
    Translation{"tr", {"Hata", "Tamam"}},
    Translation{"uk", {"Помилка", "Гаразд"}},
};

}  // namespace

std::string desktopLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

DialogTexts dialogTextsFor(std::string_view locale) {
    const std::string language = text::toLowerAscii(locale.substr(0, locale.find_first_of("_.@")));
    for (const Translation& t : kTranslations) {
        if (t.language == language) return t.texts;
    }
    return kEnglish;
}

}  // namespace tw::texts
