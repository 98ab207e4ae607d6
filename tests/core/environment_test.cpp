#include "core/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tw::env {
namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Whatever the variable held before, the override is seen while it lasts and the old
// state is back afterwards: a variable left behind would reach every program started
// later, the launcher among them.
TEST(ScopedVariable, HoldsWhileInScopeAndPutsBackWhatWasThere) {
    constexpr const char* kName = "TW_SCOPED_VARIABLE_TEST";
    struct Case {
        const char* name;
        std::optional<std::string> before;
    };
    const Case cases[] = {
        {"unset", std::nullopt},
        {"empty", ""},
        {"a value", "/home/player/.XCompose"},
        {"the same as the override", "/dev/null"},
        {"with = and spaces", "a=b c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) {
            ASSERT_EQ(::setenv(kName, c.before->c_str(), 1), 0);
        } else {
            ASSERT_EQ(::unsetenv(kName), 0);
        }
        {
            const ScopedVariable scoped(kName, "/dev/null");
            EXPECT_EQ(variable(kName), std::optional<std::string>("/dev/null"));
        }
        EXPECT_EQ(variable(kName), c.before);
    }
    ::unsetenv(kName);
}

}  // namespace
}  // namespace tw::env
