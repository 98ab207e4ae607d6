// Every text the player can read in the window, in one table.
//
// Fixed texts: the window title, the widget labels, the status texts and the messages
// of the install run and the launcher start. They are the product's own words, quoted
// byte for byte by its documents and tests, and never translated. "%s", "%d" and "%w"
// mark where a value or a wrapped error's message goes (text::replaceFirstS, replaceFirstD,
// Error::wrap).
//
// Translated texts: only the error dialog's title and button word follow the desktop's
// language (dialogTextsFor). The dialog's message never does.
//
// The fetch and state modules' own failure messages (a URL and an HTTP status, a path
// and the system's reason) stay beside the code that makes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw::texts {

// ---- fixed: the window --------------------------------------------------------------

inline constexpr char kWindowTitle[] = "Velmoran Tarnwhistle";
inline constexpr char kReadyToInstall[] = "Ready to install";
inline constexpr char kAutoLaunchLabel[] = "Run launcher after install";
inline constexpr char kInstallButton[] = "Install/ Update";
inline constexpr char kRunButton[] = "Run Launcher";
inline constexpr char kNote[] = "Without a signature, macOS/Windows may show security warnings - this is expected.";

// ---- fixed: status texts ------------------------------------------------------------

inline constexpr char kCheckingJava[] = "Checking Java runtime...";
inline constexpr char kUploadingJava[] = "Uploading Java runtime (this may take time)...";
inline constexpr char kUploadingJavaFiles[] = "Uploading Java runtime... (%d files)";
inline constexpr char kDownloadingLauncher[] = "downloading Launcher.jar...";
inline constexpr char kDone[] = "Done";
inline constexpr char kLauncherRunning[] = "Launcher is running";
// The short status a failed run leaves behind its dialog.
inline constexpr char kStatusUploadFailed[] = "error upload Java";
inline constexpr char kStatusPrepareFailed[] = "error preparing Java";
inline constexpr char kStatusLauncherFailed[] = "failed to download Launcher.jar";

// ---- fixed: messages of the error dialog --------------------------------------------

inline constexpr char kUnsupportedPlatform[] = "unsupported platform: %s";
inline constexpr char kAnotherInstallRunning[] = "another install is running in %s";
inline constexpr char kUploadFailed[] = "error uploading Java: %w";
inline constexpr char kJavaMissingAfterUpload[] = "Java downloaded, but java binary not found: %w";
inline constexpr char kLauncherDownloadFailed[] = "failed to download Launcher.jar: %w";
inline constexpr char kRuntimeNotFound[] = "Java runtime not found (runtime). Press «Install/ Update»";
inline constexpr char kLauncherNotFound[] = "Launcher.jar not found. Press «Install/ Update»";
inline constexpr char kCannotStartInstall[] = "cannot start the install: %s";

// ---- translated: the error dialog's words -------------------------------------------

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

// True for the locales in which gettext translates nothing: "", "C", "C.<codeset>"
// and "POSIX".
bool isCLocale(std::string_view locale);

// The choice gettext makes for LC_MESSAGES. `languageList` is LANGUAGE, a priority
// list such as "de_AT:de:en"; its first entry with a translation (or English, "en*")
// wins over `locale` (desktopLocale). As gettext does, the list is ignored when the
// locale is a C locale (LANGUAGE=de with LANG=C or nothing set stays English), and when
// no entry has a translation the texts are English, not the locale's language.
DialogTexts dialogTextsFor(std::string_view languageList, std::string_view locale);

// dialogTextsFor(LANGUAGE, desktopLocale()) from the environment.
DialogTexts desktopDialogTexts();

// The language codes the dialog words are translated into, for checks that must cover
// every translation (the fonts' glyphs).
std::vector<std::string_view> translatedLanguages();

}  // namespace tw::texts
