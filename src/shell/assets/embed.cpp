// The embedded files themselves. The assembler copies each one into .rodata with
// .incbin, so the compiler never sees the bytes: the file builds in milliseconds and
// no generated source holds megabytes of array literals. CMake passes the paths and
// rebuilds this object whenever one of the files changes.
#include "shell/assets/embedded.h"

#if !defined(TW_EMBED_BACKGROUND) || !defined(TW_EMBED_ICON) || !defined(TW_EMBED_FONT_REGULAR) || \
    !defined(TW_EMBED_FONT_BOLD) || !defined(TW_EMBED_ICON_DIR) || !defined(TW_EMBED_ICON_SIZES)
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
TW_INCBIN(font_regular, TW_EMBED_FONT_REGULAR)
TW_INCBIN(font_bold, TW_EMBED_FONT_BOLD)

// The painted icons: the assembler repeats the block for each size of the build's list
// (.irp), so the list is written once. After the files comes a table of where each one
// begins and ends, in the list's order.
asm(".pushsection .rodata.tw_embed_icons,\"a\"\n"
    ".irp size," TW_EMBED_ICON_SIZES "\n"
    ".balign 16\n"
    ".Ltw_embed_icon\\size\\()_begin:\n"
    ".incbin \"" TW_EMBED_ICON_DIR "/Icon-\\size\\().png\"\n"
    ".Ltw_embed_icon\\size\\()_end:\n"
    ".endr\n"
    ".popsection\n"
    // Addresses, relocated at load, in read-only-after-relocation data.
    ".pushsection .data.rel.ro.tw_embed_icons,\"aw\"\n"
    ".balign 8\n"
    ".globl tw_embed_icons_begin\n"
    ".hidden tw_embed_icons_begin\n"
    "tw_embed_icons_begin:\n"
    ".irp size," TW_EMBED_ICON_SIZES "\n"
    ".quad .Ltw_embed_icon\\size\\()_begin, .Ltw_embed_icon\\size\\()_end\n"
    ".endr\n"
    ".globl tw_embed_icons_end\n"
    ".hidden tw_embed_icons_end\n"
    "tw_embed_icons_end:\n"
    ".popsection\n");
// Begin and end of each icon, in turn.
extern "C" const unsigned char* const tw_embed_icons_begin[];
extern "C" const unsigned char* const tw_embed_icons_end[];

namespace tw::shell::assets::embedded {
namespace {

Bytes between(const unsigned char* begin, const unsigned char* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

Bytes background() { return between(tw_embed_background_begin, tw_embed_background_end); }
Bytes icon() { return between(tw_embed_icon_begin, tw_embed_icon_end); }
std::vector<Bytes> paintedIcons() {
    std::vector<Bytes> icons;
    for (const unsigned char* const* at = tw_embed_icons_begin; at != tw_embed_icons_end; at += 2) {
        icons.push_back(between(at[0], at[1]));
    }
    return icons;
}
Bytes dejaVuSans() { return between(tw_embed_font_regular_begin, tw_embed_font_regular_end); }
Bytes dejaVuSansBold() { return between(tw_embed_font_bold_begin, tw_embed_font_bold_end); }

}  // namespace tw::shell::assets::embedded
