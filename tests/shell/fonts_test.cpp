#include "shell/fonts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "core/texts.h"

namespace tw::shell {
namespace {

class Fonts : public ::testing::Test {
protected:
    void SetUp() override { loadFonts(atlas_, fonts_, 1.0f); }
    ImFontAtlas atlas_;
    ImGuiFonts fonts_;
};

// Every word the window can show in any of its languages, and Greek, has a glyph of its
// own in both fonts: none of them falls back to the replacement character.
TEST_F(Fonts, EveryTextOfTheTableAndEveryTranslationHasItsGlyphs) {
    std::vector<std::string> samples = {
        texts::kWindowTitle, texts::kReadyToInstall, texts::kAutoLaunchLabel, texts::kInstallButton,
        texts::kRunButton, texts::kNote, texts::kUploadingJavaFiles, texts::kLauncherNotFound,
        "ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩ αβγδεζηθικλμνξοπρσςτυφχψω άέήίόύώϊϋΐΰ",
        "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ абвгдеёжзийклмнопрстуфхцчшщъыьэюя ЄІЇҐєіїґ",
        "ÀÉÎÕÜßàéîõüçñ ĄĆĘŁŃŚŹŻąćęłńśźż ČŘŠŽčřšž ĞİŞğış «»–—‘’“”…",
    };
    for (std::string_view language : texts::translatedLanguages()) {
        const texts::DialogTexts t = texts::dialogTextsFor(language);
        samples.emplace_back(t.title);
        samples.emplace_back(t.ok);
    }
    for (ImFont* font : {fonts_.regular, fonts_.bold}) {
        for (const std::string& sample : samples) {
            for (std::size_t i = 0; i < sample.size();) {
                const text::Decoded d = text::decodeUtf8(sample, i);
                i += d.len;
                if (d.cp == ' ') continue;
                EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(d.cp)), nullptr)
                    << "U+" << std::hex << static_cast<unsigned>(d.cp) << " in " << sample;
            }
        }
    }
}

// A character that no embedded font has is drawn, and takes room, as U+FFFD; so is each
// byte of broken UTF-8 (the painter draws the same drawableText).
TEST_F(Fonts, ACharacterTheFontsLackIsDrawnAsTheReplacementCharacter) {
    const ImFontGlyph* replacement = fonts_.regular->FindGlyphNoFallback(0xFFFD);
    ASSERT_NE(replacement, nullptr);
    EXPECT_TRUE(replacement->Visible);
    EXPECT_GT(replacement->AdvanceX, 0);
    const float one = fonts_.textWidth(Font::Regular, "\uFFFD");
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"CJK", "中"},
        {"Armenian, outside the ranges", "Ա"},
        {"Cyrillic beyond Russian and Ukrainian, which the fonts have", "Ӂ"},
        {"an archaic Greek letter, which the fonts have", "Ϣ"},
        {"outside the basic plane", "\U0001F600"},
        {"invalid UTF-8, the next character kept", "\xC3"},
        {"a lone continuation byte", "\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImFont* font = fonts_.regular;
        const unsigned int cp = text::decodeUtf8(c.text, 0).cp;
        if (cp <= 0xFFFF) {
            EXPECT_EQ(font->FindGlyph(static_cast<ImWchar>(cp)), replacement);
        }
        EXPECT_FLOAT_EQ(fonts_.textWidth(Font::Regular, std::string("a") + c.text + "b"),
                        fonts_.textWidth(Font::Regular, "ab") + one);
    }
}

}  // namespace
}  // namespace tw::shell
