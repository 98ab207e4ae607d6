// A variable of the process's own environment set for a while, for a library that reads
// it once while it starts. setenv and getenv race with each other: use it only while no
// other thread runs.
#pragma once

#include <optional>
#include <string>

namespace tw::env {

// Sets `name` to `value` until it goes out of scope, then puts back what was there
// before: the old value, or no variable of that name.
class ScopedVariable {
public:
    ScopedVariable(std::string name, const std::string& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> before_;
};

}  // namespace tw::env
