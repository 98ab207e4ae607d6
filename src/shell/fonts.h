// The embedded fonts rasterised into a Dear ImGui atlas, and text measured with them.
// CPU only: building the atlas needs no OpenGL context.
#pragma once

#include <imgui.h>

#include <memory>
#include <string>
#include <string_view>

#include "shell/layout.h"

namespace tw::shell {

// The code points rasterised: what the window's own texts and the dialog words of
// every translation use (ASCII; Latin-1 with the guillemets of the launcher messages;
// Latin Extended-A for Czech, Polish and Turkish; the Greek letters; the Russian and
// Ukrainian alphabets), the common dashes, quotes and the ellipsis, and U+FFFD, the
// replacement character that stands in for every character outside these ranges or
// missing from the fonts. Each glyph costs start-up time and atlas memory at every
// content scale, so nothing is rasterised on the chance that it is needed.
inline constexpr ImWchar kGlyphRanges[] = {
    0x0020, 0x007E,  // ASCII
    0x00A0, 0x017F,  // Latin-1 Supplement, Latin Extended-A
    0x0384, 0x03CE,  // Greek letters, with their accents
    0x0400, 0x045F,  // Cyrillic: Russian and Ukrainian
    0x0490, 0x0491,  // Ukrainian Ґ ґ
    0x2010, 0x2027,  // dashes, quotes, bullet, ellipsis
    0xFFFD, 0xFFFD,  // the replacement character
    0,
};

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

// Both fonts rasterised for one content scale, in an atlas of their own: CPU only, so
// any thread may make them (while the driver makes the OpenGL context, say) and hand
// them to the painter.
struct RasterisedFonts {
    ImFontAtlas atlas;
    ImGuiFonts fonts;
    float scale = 0;
};
std::unique_ptr<RasterisedFonts> rasteriseFonts(float scale);

}  // namespace tw::shell
