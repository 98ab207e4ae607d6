/*
 * Picks the error dialog's two words from a locale name or a LANGUAGE list. desktopDialogTexts
 * reads the environment and passes both on; the two-argument dialogTextsFor walks the list, or
 * falls back on the one-argument form when the list is empty or the locale is a C locale. Names
 * are cut by languageOf and looked up by find. The returned views point into string literals, so
 * they outlive the locale text they were chosen by.
 */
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

// Codes must be lower case, because find lowers only the name it is given. English has no row: a
// failed lookup already leads to kEnglish.
constexpr std::array kTranslations{
    Translation{"cs", {"Chyba", "OK"}},
    Translation{"de", {"Fehler", "OK"}},
    Translation{"el", {"Σφάλμα", "Εντάξει"}},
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

// Without a separator find_first_of gives npos and substr keeps the whole name: "de_DE.UTF-8"
// becomes "de", "tr" stays "tr".
std::string_view languageOf(std::string_view locale) { return locale.substr(0, locale.find_first_of("_.@")); }

const DialogTexts* find(std::string_view language) {
    const std::string code = text::toLowerAscii(language);
    for (const Translation& t : kTranslations) {
        if (t.language == code) return &t.texts;
    }
    return nullptr;
}

}  // namespace

std::string desktopLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

DialogTexts dialogTextsFor(std::string_view locale) {
    const DialogTexts* texts = find(languageOf(locale));
    return texts != nullptr ? *texts : kEnglish;
}

bool isCLocale(std::string_view locale) {
    // languageOf lets "C.UTF-8" count as "C".
    return locale.empty() || locale == "POSIX" || languageOf(locale) == "C";
}

DialogTexts dialogTextsFor(std::string_view languageList, std::string_view locale) {
    if (languageList.empty() || isCLocale(locale)) return dialogTextsFor(locale);
    // The first entry with a translation wins; English is a language like any other
    // here, so "en:de" stays English.
    std::size_t pos = 0;
    while (pos <= languageList.size()) {
        std::size_t end = languageList.find(':', pos);
        if (end == std::string_view::npos) end = languageList.size();
        const std::string_view language = languageOf(languageList.substr(pos, end - pos));
        pos = end + 1;
        if (language.empty()) continue;
        // Tested before find, which knows no "en": otherwise "en:de" would move on to German. With
        // "sr:de", "sr" has no row and "de" wins.
        if (text::equalsIgnoreAsciiCase(language, "en") || language == "C" || language == "POSIX") return kEnglish;
        if (const DialogTexts* texts = find(language)) return *texts;
    }
    return kEnglish;
}

std::vector<std::string_view> translatedLanguages() {
    std::vector<std::string_view> out;
    for (const Translation& t : kTranslations) out.push_back(t.language);
    return out;
}

DialogTexts desktopDialogTexts() {
    const char* language = std::getenv("LANGUAGE");
    return dialogTextsFor(language != nullptr ? language : "", desktopLocale());
}

}  // namespace tw::texts
