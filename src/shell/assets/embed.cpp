// The embedded files themselves. The assembler copies each one into .rodata with
// .incbin, so the compiler never sees the bytes: the file builds in milliseconds and
// no generated source holds megabytes of array literals. CMake passes the paths and
// rebuilds this object whenever one of the files changes.
#include "shell/assets/embedded.h"

#if !defined(TW_EMBED_BACKGROUND) || !defined(TW_EMBED_ICON) || !defined(TW_EMBED_FONT_REGULAR) || \
    !defined(TW_EMBED_FONT_BOLD) || !defined(TW_EMBED_ICON_DIR)
#error "the build passes the paths of the embedded files"
#endif

// Defines the hidden symbols tw_embed_<name>_begin and _end around the file's bytes.
#define TW_INCBIN(name, path)                                  \
    asm(".pushsection .rodata.tw_embed_" #name ",\"a\"\n"     \
        ".balign 16\n"                                         \
        ".globl tw_embed_" #name "_begin\n"                    \
        ".hidden tw_embed_" #name "_begin\n"                   \
        "tw_embed_" #name "_begin:\n"                          \
        ".incbin \"" path "\"\n"                               \
        ".globl tw_embed_" #name "_end\n"                      \
        ".hidden tw_embed_" #name "_end\n"                     \
        "tw_embed_" #name "_end:\n"                            \
        ".popsection\n");                                      \
    extern "C" const unsigned char tw_embed_##name##_begin[];  \
    extern "C" const unsigned char tw_embed_##name##_end[];

TW_INCBIN(background, TW_EMBED_BACKGROUND)
TW_INCBIN(icon, TW_EMBED_ICON)
TW_INCBIN(icon16, TW_EMBED_ICON_DIR "/Icon-16.png")
TW_INCBIN(icon32, TW_EMBED_ICON_DIR "/Icon-32.png")
TW_INCBIN(icon48, TW_EMBED_ICON_DIR "/Icon-48.png")
TW_INCBIN(icon64, TW_EMBED_ICON_DIR "/Icon-64.png")
TW_INCBIN(icon128, TW_EMBED_ICON_DIR "/Icon-128.png")
TW_INCBIN(icon256, TW_EMBED_ICON_DIR "/Icon-256.png")
TW_INCBIN(font_regular, TW_EMBED_FONT_REGULAR)
TW_INCBIN(font_bold, TW_EMBED_FONT_BOLD)

namespace tw::shell::assets::embedded {
namespace {

Bytes between(const unsigned char* begin, const unsigned char* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

Bytes background() { return between(tw_embed_background_begin, tw_embed_background_end); }
Bytes icon() { return between(tw_embed_icon_begin, tw_embed_icon_end); }
std::vector<Bytes> paintedIcons() {
    return {
        between(tw_embed_icon16_begin, tw_embed_icon16_end),    between(tw_embed_icon32_begin, tw_embed_icon32_end),
        between(tw_embed_icon48_begin, tw_embed_icon48_end),    between(tw_embed_icon64_begin, tw_embed_icon64_end),
        between(tw_embed_icon128_begin, tw_embed_icon128_end), between(tw_embed_icon256_begin, tw_embed_icon256_end),
    };
}
Bytes dejaVuSans() { return between(tw_embed_font_regular_begin, tw_embed_font_regular_end); }
Bytes dejaVuSansBold() { return between(tw_embed_font_bold_begin, tw_embed_font_bold_end); }

}  // namespace tw::shell::assets::embedded
