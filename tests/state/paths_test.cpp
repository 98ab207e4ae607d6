/*
 * Checks how the application's directories follow from HOME and XDG_CACHE_HOME, and how the
 * entries inside the data directory are named. The environment tests walk tables: each pass puts
 * one row's values in place, calls the function under test and compares the path or the error
 * message. The last test needs no environment, since pathsFor works on the directory it is given.
 */
#include "state/paths.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace tw::state {
namespace {

// The joined path is cleaned as text; none of these directories is created first. In "a/../.." the
// first ".." cancels a, and the second has nothing left to remove, so the relative result keeps
// it: "../.local/share/...". Above the root, as in "/..", it vanishes instead.
TEST(AppDataDir, CleansTheJoinOfHome) {
    struct Case {
        const char* name;
        const char* home;
        const char* want;
    };
    const Case cases[] = {
        {"plain", "/home/u", "/home/u/.local/share/velmoran-tarnwhistle"},
        {"trailing slash", "/home/u/", "/home/u/.local/share/velmoran-tarnwhistle"},
        {"root", "/", "/.local/share/velmoran-tarnwhistle"},
        {"dot dot removes u", "/home/u/..", "/home/.local/share/velmoran-tarnwhistle"},
        {"dot dot above root", "/..", "/.local/share/velmoran-tarnwhistle"},
        {"repeated separators and dots", "//home//./u/./", "/home/u/.local/share/velmoran-tarnwhistle"},
        {"relative", "rel/home", "rel/home/.local/share/velmoran-tarnwhistle"},
        {"relative dot", ".", ".local/share/velmoran-tarnwhistle"},
        {"relative dot dot is kept", "../h", "../h/.local/share/velmoran-tarnwhistle"},
        {"relative dot dot cancels", "a/../..", "../.local/share/velmoran-tarnwhistle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv home("HOME", c.home);
        const Result<std::string> dir = appDataDir();
        ASSERT_TRUE(dir.has_value()) << dir.error().message();
        EXPECT_EQ(*dir, c.want);
    }
}

TEST(AppDataDir, UnsetOrEmptyHomeIsAnError) {
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        // The condition asks whether the optional holds a value, not whether the string has text,
        // so "" is labelled empty.
        SCOPED_TRACE(value ? "empty" : "unset");
        test::ScopedEnv home("HOME", value);
        const Result<std::string> dir = appDataDir();
        ASSERT_FALSE(dir.has_value());
        EXPECT_EQ(dir.error().message(), "$HOME is not defined");
    }
}

// XDG_CACHE_HOME gets just the application's name added, while HOME gets ".cache" in between. A
// relative value such as "c" counts as unset, so HOME decides, and the error names HOME even when
// XDG_CACHE_HOME was set.
TEST(AppCacheDir, AnAbsoluteXdgCacheHomeElseHome) {
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        const char* want;  // nullptr: "$HOME is not defined"
    };
    const Case cases[] = {
        {"xdg", "/c", "/h", "/c/velmoran-tarnwhistle"},
        {"xdg without home", "/c/", std::nullopt, "/c/velmoran-tarnwhistle"},
        {"home", std::nullopt, "/h", "/h/.cache/velmoran-tarnwhistle"},
        {"empty xdg", "", "/h", "/h/.cache/velmoran-tarnwhistle"},
        {"relative xdg is ignored", "c", "/h", "/h/.cache/velmoran-tarnwhistle"},
        {"neither", std::nullopt, std::nullopt, nullptr},
        {"relative xdg, empty home", "c", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
        test::ScopedEnv home("HOME", c.home);
        const Result<std::string> dir = appCacheDir();
        // Rows that expect an error must branch off here, because comparing a std::string with a
        // null const char* is undefined.
        if (c.want == nullptr) {
            ASSERT_FALSE(dir.has_value());
            EXPECT_EQ(dir.error().message(), "$HOME is not defined");
        } else {
            ASSERT_TRUE(dir.has_value()) << dir.error().message();
            EXPECT_EQ(*dir, c.want);
        }
    }
}

TEST(PathsFor, NamesTheThreeEntries) {
    const DataPaths p = pathsFor("/d/velmoran-tarnwhistle");
    EXPECT_EQ(p.dataDir, "/d/velmoran-tarnwhistle");
    EXPECT_EQ(p.settingsPath, "/d/velmoran-tarnwhistle/settings.json");
    EXPECT_EQ(p.launcherJar, "/d/velmoran-tarnwhistle/Launcher.jar");
    EXPECT_EQ(p.runtimeDir, "/d/velmoran-tarnwhistle/runtime");
    EXPECT_EQ(pathsFor("rel").runtimeDir, "rel/runtime");
}

}  // namespace
}  // namespace tw::state
