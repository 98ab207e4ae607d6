// settings.json: the one persisted setting, whether the launcher starts by itself
// after a successful install.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::state {

// One instance per process, shared by reference between the UI thread (the check box
// writes it) and the install worker (reads it at the end of a successful run).
struct Settings {
    std::atomic<bool> AutoLaunch{true};
};

// The largest settings.json that is read at all. The real file is 25 or 26 bytes; a
// bigger one is treated like an unreadable one, so that a link to a huge file cannot
// hold up start-up.
inline constexpr std::size_t kMaxSettingsBytes = 4 * 1024 * 1024;

// AutoLaunch as settings.json text gives it: false only when the whole text is one
// valid JSON object whose last top-level member named auto_launch (ASCII letter case
// ignored) holding true or false holds false. Any other text gives true.
bool parseAutoLaunch(std::string_view text);

// Sets `into` from the file at `path`. Never fails: a missing, unreadable,
// non-regular, oversized or invalid file gives the default (true).
void loadSettings(const std::string& path, Settings& into);

// Writes the exact three-line form in place (mode 0644 when created). The first error
// of open, write and close.
Error saveSettings(const std::string& path, const Settings& settings);

// The check box's change callback: store the new state, save, drop any failure.
void onAutoLaunchChanged(Settings& settings, const std::string& settingsPath, bool ticked);

}  // namespace tw::state
