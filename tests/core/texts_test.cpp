#include "core/texts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tw::texts {
namespace {

TEST(DialogTexts, LanguageCodeBeforeTerritoryCodesetOrModifier) {
    struct Case {
        const char* name;
        const char* locale;
        const char* title;
        const char* ok;
    };
    const Case cases[] = {
        {"empty", "", "Error", "OK"},
        {"C", "C", "Error", "OK"},
        {"C.UTF-8", "C.UTF-8", "Error", "OK"},
        {"POSIX", "POSIX", "Error", "OK"},
        {"english", "en_GB.UTF-8", "Error", "OK"},
        {"german", "de_DE.UTF-8", "Fehler", "OK"},
        {"german bare", "de", "Fehler", "OK"},
        {"spanish", "es_ES", "Error", "Aceptar"},
        {"french with modifier", "fr_FR@euro", "Erreur", "OK"},
        {"italian", "it_IT.UTF-8", "Errore", "OK"},
        {"brazilian portuguese", "pt_BR.UTF-8", "Erro", "OK"},
        {"polish", "pl_PL.UTF-8", "Błąd", "OK"},
        {"russian", "ru_RU.UTF-8", "Ошибка", "ОК"},
        {"ukrainian", "uk_UA.UTF-8", "Помилка", "Гаразд"},
        {"dutch", "nl_NL.UTF-8", "Fout", "OK"},
        {"swedish", "sv_SE.UTF-8", "Fel", "OK"},
        {"czech", "cs_CZ.UTF-8", "Chyba", "OK"},
        {"turkish", "tr_TR.UTF-8", "Hata", "Tamam"},
        {"unknown language", "xx_YY", "Error", "OK"},
        {"prefix of a code is not the code", "d", "Error", "OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DialogTexts t = dialogTextsFor(c.locale);
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.ok, c.ok);
    }
}

class EnvGuard {
public:
    EnvGuard() {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }
    static void set(const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(DesktopLocale, FirstNonEmptyOfLcAllLcMessagesLang) {
    struct Case {
        const char* name;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* want;
    };
    const Case cases[] = {
        {"LC_ALL wins", "fr_FR.UTF-8", "de_DE.UTF-8", "es_ES.UTF-8", "fr_FR.UTF-8"},
        {"empty LC_ALL is skipped", "", "de_DE.UTF-8", "es_ES.UTF-8", "de_DE.UTF-8"},
        {"LANG last", nullptr, nullptr, "es_ES.UTF-8", "es_ES.UTF-8"},
        {"none", nullptr, "", nullptr, ""},
    };
    EnvGuard guard;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard::set("LC_ALL", c.lcAll);
        EnvGuard::set("LC_MESSAGES", c.lcMessages);
        EnvGuard::set("LANG", c.lang);
        EXPECT_EQ(desktopLocale(), c.want);
    }
}

}  // namespace
}  // namespace tw::texts
