/*
 * Reads the variable's old value, overwrites it, and on destruction writes it back or unsets the
 * name.
 */
#include "core/environment.h"

#include <cstdlib>
#include <utility>

namespace tw::env {

ScopedVariable::ScopedVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    // Copied at once, since setenv can invalidate getenv's pointer.
    if (const char* before = std::getenv(name_.c_str())) before_ = before;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedVariable::~ScopedVariable() {
    if (before_) {
        ::setenv(name_.c_str(), before_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace tw::env
