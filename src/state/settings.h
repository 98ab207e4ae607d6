// settings.json: the one persisted setting, whether the launcher starts by itself
// after a successful install.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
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
// of open, write and close. The bytes are then in the kernel's cache, not yet on disk:
// syncSettings brings them there.
Error saveSettings(const std::string& path, const Settings& settings);

// Brings settings.json (the file's bytes and its name in its directory) to stable
// storage, so that a power cut after a save does not leave an empty file, which reads
// as the default. Behind other writes to the disk this can wait longer than a frame:
// never on the UI thread.
Error syncSettings(const std::string& path);

// Runs a job away from the calling thread, without waiting for it.
using RunElsewhere = std::function<void(std::function<void()>)>;

// The check box's change callback: store the new state, save, then hand syncSettings to
// `elsewhere`; drop any failure.
void onAutoLaunchChanged(Settings& settings, const std::string& settingsPath, bool ticked,
                         const RunElsewhere& elsewhere);

}  // namespace tw::state
