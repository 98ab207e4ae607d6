// settings.json: the one persisted setting, whether the launcher starts by itself
// after a successful install.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::state {

// One instance per process, shared by reference between the UI thread (the check box
// writes it) and the install worker (reads it at the end of a successful run).
struct Settings {
    std::atomic<bool> AutoLaunch{true};
};

// Parses settings.json text; true unless the file clearly says false.
bool parseAutoLaunch(std::string_view text);

// Never fails: unreadable or invalid files give the default (true).
void loadSettings(const std::string& path, Settings& into);

// Writes the exact three-line form in place (mode 0644 when created).
Error saveSettings(const std::string& path, const Settings& settings);

// The check box's change callback: store the new state, save, drop any failure.
void onAutoLaunchChanged(Settings& settings, const std::string& settingsPath, bool ticked);

}  // namespace tw::state
