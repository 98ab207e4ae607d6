// The assembler copies the generated record in with .incbin, like the other embedded
// files: nothing of it passes through the compiler.
#include "shell/background_levels.h"

#if !defined(TW_BACKGROUND_LEVELS)
#error "the build passes the path of the generated background levels"
#endif

asm(".pushsection .rodata.tw_background_levels,\"a\"\n"
    ".balign 16\n"
    ".globl tw_background_levels_begin\n"
    ".hidden tw_background_levels_begin\n"
    "tw_background_levels_begin:\n"
    ".incbin \"" TW_BACKGROUND_LEVELS "\"\n"
    ".globl tw_background_levels_end\n"
    ".hidden tw_background_levels_end\n"
    "tw_background_levels_end:\n"
    ".popsection\n");
extern "C" const std::uint8_t tw_background_levels_begin[];
extern "C" const std::uint8_t tw_background_levels_end[];

namespace tw::shell {

std::span<const std::uint8_t> embeddedBackgroundLevels() {
    return {tw_background_levels_begin, static_cast<std::size_t>(tw_background_levels_end - tw_background_levels_begin)};
}

}  // namespace tw::shell
