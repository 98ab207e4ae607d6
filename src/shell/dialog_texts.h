// The two words of the error dialog that follow the desktop's language. The message
// itself is never translated.
#pragma once

#include <string>
#include <string_view>

namespace tw::shell {

struct DialogTexts {
    std::string_view title;  // "Error"
    std::string_view ok;     // "OK"
};

// The locale name the desktop asks for: the first non-empty of LC_ALL, LC_MESSAGES and
// LANG, or "" when all are empty or unset.
std::string desktopLocale();

// The texts for a locale name such as "de_DE.UTF-8", "pt_BR" or "sr@latin": its
// language code (what comes before "_", "." or "@") looked up in a built-in table.
// English for "C", "POSIX", "" and every language the table lacks.
DialogTexts dialogTextsFor(std::string_view locale);

}  // namespace tw::shell
