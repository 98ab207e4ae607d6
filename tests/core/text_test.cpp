/*
 * Compares the string helpers of tw::text with literal results: trimming, case mapping, comparison
 * without regard to ASCII case, and filling a placeholder. The tests share no state, so their
 * order does not matter.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace tw::text {
namespace {

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* name;
        std::string_view in;
        std::string_view out;
    };
    // The byte cases show that trimming works on decoded characters: U+00A0 is trimmed when
    // encoded as UTF-8, but a lone 0xa0 byte stays. Likewise e3 80 is only the start of U+3000 (e3
    // 80 80) and is kept.
    const Case cases[] = {
        {"ascii", " \t\r\nlib/ \v\f", "lib/"},
        {"nbsp and ideographic", "\u00a0\u3000x\u2003", "x"},
        {"next line", "\u0085x\u0085", "x"},
        {"only space", " \u00a0 ", ""},
        {"inner kept", " a b ", "a b"},
        {"zero width space is not white space", "\u200bx", "\u200bx"},
        {"invalid utf-8 is not white space", "\xa0x\xa0", "\xa0x\xa0"},
        {"truncated sequence at the end", "x\xe3\x80", "x\xe3\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trimSpace(c.in), c.out);
    }
}

TEST(Text, CaseMapping) {
    EXPECT_EQ(toLowerUnicode("INDEX OF /jdk/"), "index of /jdk/");
    // Two-byte U+0130 becomes the one-byte "i", so the result can be shorter than the input.
    EXPECT_EQ(toLowerUnicode("\u0130NDEX \u00c4\u0416"), "index \u00e4\u0436");
    EXPECT_EQ(toLowerUnicode("A\xffZ"), "a\xffz");  // invalid bytes pass through
    EXPECT_EQ(upperFirst("error uploading Java"), "Error uploading Java");
    EXPECT_EQ(upperFirst("\u00e9t\u00e9"), "\u00c9t\u00e9");
    EXPECT_EQ(upperFirst("\u0436x"), "\u0416x");
    EXPECT_EQ(upperFirst("$HOME is not defined"), "$HOME is not defined");
    EXPECT_EQ(upperFirst(""), "");
    EXPECT_TRUE(equalsIgnoreAsciiCase("Auto_Launch", "auto_launch"));
    EXPECT_FALSE(equalsIgnoreAsciiCase("auto_launc\u0137", "auto_launch"));
}

TEST(Text, Formats) {
    EXPECT_EQ(replaceFirstS("unsupported platform: %s", "plan9/mips"), "unsupported platform: plan9/mips");
    EXPECT_EQ(replaceFirstD("Uploading Java runtime... (%d files)", 80), "Uploading Java runtime... (80 files)");
}

}  // namespace
}  // namespace tw::text
