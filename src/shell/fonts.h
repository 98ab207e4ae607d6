// The embedded fonts rasterised into a Dear ImGui atlas, and text measured with them.
// CPU only: building the atlas needs no OpenGL context.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>

#include "shell/layout.h"

namespace tw::shell {

// The code points rasterised: ASCII and Latin-1 (the guillemets of the launcher
// messages among them), Latin Extended-A, Greek, Cyrillic and Cyrillic Supplement, the
// general punctuation that error texts from the platform may carry, and U+FFFD, the
// replacement character that stands in for every character the fonts lack.
inline constexpr ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x0370, 0x03FF, 0x0400, 0x052F,
                                           0x2010, 0x205E, 0xFFFD, 0xFFFD, 0};

class ImGuiFonts final : public FontMetrics {
public:
    ImFont* regular = nullptr;
    ImFont* bold = nullptr;

    ImFont* get(Font font) const { return font == Font::Bold ? bold : regular; }
    float textWidth(Font font, std::string_view text) const override;
    float lineHeight(Font font) const override { return get(font)->FontSize; }
};

// `text` as ImGui should get it: each byte that is not part of valid UTF-8 becomes
// U+FFFD. ImGui's own decoder would swallow the bytes after a broken sequence. Returns
// `text` itself when it is valid, else a view of `storage`.
std::string_view drawableText(std::string_view text, std::string& storage);

// (Re)builds `atlas` with both embedded fonts at the theme's text size times `scale`.
// A character outside the ranges, or one the fonts lack, is drawn and measured as
// U+FFFD, never dropped.
void loadFonts(ImFontAtlas& atlas, ImGuiFonts& fonts, float scale);

}  // namespace tw::shell
