// What an install run would make of the runtime tree at RUNTIME_DIR, for the crash check
// (bench/crash-check.sh): whether findJava accepts it, and what the manifest beside it
// says. One line on standard output:
//   java found|missing manifest unrecorded|whole|damaged[: what differs]
#include <cstdio>

#include "state/manifest.h"
#include "state/runtime.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tw-check-runtime RUNTIME_DIR\n");
        return 2;
    }
    const std::string runtime = argv[1];
    const bool java = tw::state::findJava(runtime).has_value();
    const tw::state::TreeCheck check = tw::state::checkTree(runtime, tw::state::manifestPathFor(runtime));
    const char* state = check.state == tw::state::TreeState::Whole       ? "whole"
                        : check.state == tw::state::TreeState::Damaged   ? "damaged"
                                                                         : "unrecorded";
    std::printf("java %s manifest %s%s%s\n", java ? "found" : "missing", state, check.detail.empty() ? "" : ": ",
                check.detail.c_str());
    return 0;
}
