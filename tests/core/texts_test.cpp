/*
 * Checks which language the dialog texts come out in, first for a locale name passed as an
 * argument, then for one taken from the environment. Both tests walk a table and compare the
 * results with literal translations, with English as the fallback. The second test sets four
 * environment variables for each row before it calls the functions that read them.
 */
#include "core/texts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_util.h"

namespace tw::texts {
namespace {

TEST(DialogTexts, LanguageCodeBeforeTerritoryCodesetOrModifier) {
    struct Case {
        const char* name;
        const char* locale;
        const char* title;
        const char* ok;
    };
    // The code ends at the first "_", "." or "@", so "fr_FR@euro" is looked up as "fr", and "d"
    // must not match "de". Spanish shares the title "Error" with English, so only "Aceptar" tells
    // it from the fallback. The Russian "ОК" is written in Cyrillic letters and differs in bytes
    // from the Latin "OK".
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
        {"greek", "el_GR.UTF-8", "Σφάλμα", "Εντάξει"},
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

// The environment as gettext reads it for LC_MESSAGES: LANGUAGE's list first, unless
// the locale (LC_ALL, then LC_MESSAGES, then LANG) is a C locale.
TEST(DesktopDialogTexts, LanguageListThenLcAllLcMessagesLangAsGettextChooses) {
    struct Case {
        const char* name;
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* locale;  // desktopLocale()
        const char* title;
    };
    // A nullptr leaves the variable unset, while "" sets it to nothing; the rows expect both to be
    // passed over. In "xx_YY:pt_BR:de" the first entry has no translation, the second gives
    // "Erro", and "de" is not reached. With "xx:yy" the list runs out and the title is English,
    // not the German of LANG.
    const Case cases[] = {
        {"LC_ALL wins", nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", "es_ES.UTF-8", "fr_FR.UTF-8", "Erreur"},
        {"empty LC_ALL is skipped", nullptr, "", "de_DE.UTF-8", "es_ES.UTF-8", "de_DE.UTF-8", "Fehler"},
        {"LANG last", nullptr, nullptr, nullptr, "pl_PL.UTF-8", "pl_PL.UTF-8", "Błąd"},
        {"none", nullptr, nullptr, "", nullptr, "", "Error"},
        {"LANGUAGE before LC_ALL", "de", "fr_FR.UTF-8", nullptr, nullptr, "fr_FR.UTF-8", "Fehler"},
        {"first entry with a translation", "xx_YY:pt_BR:de", nullptr, nullptr, "fr_FR.UTF-8", "fr_FR.UTF-8", "Erro"},
        {"empty entries skipped", "::el_GR::", nullptr, nullptr, "de_DE.UTF-8", "de_DE.UTF-8", "Σφάλμα"},
        {"English in the list is a choice", "en_GB:de", nullptr, nullptr, "de_DE.UTF-8", "de_DE.UTF-8", "Error"},
        {"no entry translated: English", "xx:yy", nullptr, nullptr, "de_DE.UTF-8", "de_DE.UTF-8", "Error"},
        {"empty LANGUAGE is unset", "", nullptr, nullptr, "uk_UA.UTF-8", "uk_UA.UTF-8", "Помилка"},
        {"ignored under LANG=C", "de", nullptr, nullptr, "C", "C", "Error"},
        {"ignored under LC_ALL=C.UTF-8", "de", "C.UTF-8", nullptr, "fr_FR.UTF-8", "C.UTF-8", "Error"},
        {"ignored under POSIX", "de", nullptr, "POSIX", nullptr, "POSIX", "Error"},
        {"ignored with no locale set", "de", nullptr, nullptr, nullptr, "", "Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps null and "" apart: null becomes nullopt, "" an optional holding an empty string.
        const auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
        // All four variables are given a value or nullopt in every row, so the result does not
        // depend on the environment the tests were started in. The objects are named so that they
        // live until both checks are done.
        const test::ScopedEnv language("LANGUAGE", value(c.language));
        const test::ScopedEnv lcAll("LC_ALL", value(c.lcAll));
        const test::ScopedEnv lcMessages("LC_MESSAGES", value(c.lcMessages));
        const test::ScopedEnv lang("LANG", value(c.lang));
        // The locale leaves LANGUAGE out: with LANGUAGE=de and LC_ALL=fr_FR.UTF-8 it is the French
        // one, though the title is German.
        EXPECT_EQ(desktopLocale(), c.locale);
        EXPECT_EQ(desktopDialogTexts().title, c.title);
    }
}

}  // namespace
}  // namespace tw::texts
