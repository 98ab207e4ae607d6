#include "shell/startup_trace.h"

namespace tw::shell {
namespace {

// Written once before the marking threads start (thread creation orders it before
// their reads), so a plain pointer is enough.
StartupSink sink = nullptr;

}  // namespace

void setStartupSink(StartupSink s) { sink = s; }

void markStartup(std::string_view phase) {
    if (sink != nullptr) sink(phase);
}

}  // namespace tw::shell
