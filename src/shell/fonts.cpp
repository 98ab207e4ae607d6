#include "shell/fonts.h"

#include <cfloat>
#include <cmath>

#include "core/text.h"
#include "shell/assets/assets.h"
#include "shell/theme.h"

namespace tw::shell {

std::string_view drawableText(std::string_view text, std::string& storage) {
    std::size_t i = 0;
    while (i < text.size()) {
        const text::Decoded d = text::decodeUtf8(text, i);
        if (!d.valid) break;
        i += d.len;
    }
    if (i == text.size()) return text;
    storage.assign(text.substr(0, i));
    while (i < text.size()) {
        const text::Decoded d = text::decodeUtf8(text, i);
        if (d.valid) {
            storage.append(text.substr(i, d.len));
        } else {
            text::appendUtf8(storage, 0xFFFD);
        }
        i += d.len;
    }
    return storage;
}

float ImGuiFonts::textWidth(Font font, std::string_view text) const {
    ImFont* f = get(font);
    std::string storage;
    const std::string_view drawable = drawableText(text, storage);
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, drawable.data(), drawable.data() + drawable.size()).x;
}

void loadFonts(ImFontAtlas& atlas, ImGuiFonts& fonts, float scale) {
    atlas.Clear();
    ImFontConfig config;
    // The font bytes live in the program image; the atlas must never free them.
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = 2;
    config.OversampleV = 1;
    const float size = std::round(theme::kTextSize * scale);
    const assets::Bytes regular = assets::fontRegular();
    const assets::Bytes bold = assets::fontBold();
    fonts.regular = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(regular.data()),
                                               static_cast<int>(regular.size()), size, &config, kGlyphRanges);
    fonts.bold = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(bold.data()), static_cast<int>(bold.size()),
                                            size, &config, kGlyphRanges);
    if (fonts.regular == nullptr) fonts.regular = atlas.AddFontDefault();
    if (fonts.bold == nullptr) fonts.bold = fonts.regular;
    atlas.Build();
    // The atlas keeps a heap copy of each font file for a rebuild, and this function
    // always builds from scratch: the copies (1.4 MB) go, and so do the program-image
    // pages the rasteriser read. A new scale reads them again.
    atlas.ClearInputData();
    assets::releasePages(regular);
    assets::releasePages(bold);
}

std::unique_ptr<RasterisedFonts> rasteriseFonts(float scale) {
    auto fonts = std::make_unique<RasterisedFonts>();
    loadFonts(fonts->atlas, fonts->fonts, scale);
    fonts->scale = scale;
    return fonts;
}

}  // namespace tw::shell
