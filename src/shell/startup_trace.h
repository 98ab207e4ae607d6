// Marks on the way to the first frame (the program has started, the OpenGL context is
// made, the assets are decoded, ...), for the start-up benchmark. Nothing is recorded
// unless an instrumented build installs a sink; the release program never does.
#pragma once

#include <string_view>

namespace tw::shell {

// Called with the phase's name on the thread that reached it; must be thread-safe.
using StartupSink = void (*)(std::string_view phase);

// Installs the sink. Call it before any thread that marks a phase starts.
void setStartupSink(StartupSink sink);

// Hands `phase` to the sink, if there is one.
void markStartup(std::string_view phase);

}  // namespace tw::shell
