// Font metrics for layout tests: every code point is a fixed, fractional number of
// pixels wide (7.25 regular, 8 bold), as real fonts are.
#pragma once

#include "core/text.h"
#include "shell/layout.h"

namespace tw::test {

class FakeFonts : public shell::FontMetrics {
public:
    explicit FakeFonts(float scale = 1.0f) : scale_(scale) {}

    float textWidth(shell::Font font, std::string_view s) const override {
        float count = 0;
        for (std::size_t i = 0; i < s.size(); i += text::decodeUtf8(s, i).len) count += 1;
        return count * (font == shell::Font::Bold ? 8.0f : 7.25f) * scale_;
    }
    float lineHeight(shell::Font) const override { return 18.0f * scale_; }

private:
    float scale_;
};

}  // namespace tw::test
