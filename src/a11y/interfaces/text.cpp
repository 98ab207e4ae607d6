// org.a11y.atspi.Text, for the objects that bear text (labels, the status, the bar's
// percentage, a dialog's message). The texts are single lines that cannot be edited or
// selected; offsets count characters, not bytes.
#include <atspi/atspi-constants.h>

#include <algorithm>
#include <vector>

#include "geometry.h"
#include "objects.h"

namespace tw::a11y {
namespace {

using accessible::Box;
using accessible::Node;

int characterCount(sd_bus_message* reply, const Served&, const Node& n, std::string_view) {
    return sd_bus_message_append(reply, "i", accessible::characterCount(textOf(n)));
}

// Always 0, since the text has no caret; no node is needed to say so.
int caretOffset(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
}

int getText(sd_bus_message* m, const Served&, const Node& n) {
    int from = 0, to = 0;
    const int r = sd_bus_message_read(m, "ii", &from, &to);
    if (r < 0) return r;
    const std::string& text = textOf(n);
    // Any negative end is taken this way, and it has to be replaced before the range is cut.
    if (to < 0) to = accessible::characterCount(text);  // -1: to the end
    return sd_bus_reply_method_return(m, "s", accessible::characterRange(text, from, to).c_str());
}

// The piece of text around `offset` for a boundary type or granularity. The texts are
// single lines: a line, a paragraph or a sentence is the whole text; a word or a
// character is cut out.
struct Piece {
    // The characters from start up to, but not including, end. A default Piece, empty at 0 to 0,
    // is the answer to an offset outside the text.
    std::string text;
    int start = 0;
    int end = 0;
};

// Which AT-SPI enumeration `kind` belongs to. The two number their values differently: 2 is a word
// end as a boundary but a sentence as a granularity, so the number alone does not tell what is
// asked.
enum class Unit { Boundary, Granularity };

// Works in character offsets throughout. For a word in "Save file", offset 2 gives "Save " from 0
// to 5, offset 4 (the space) gives the same piece, and offset 5 gives "file" from 5 to 9.
Piece pieceAt(const std::string& text, int offset, std::uint32_t kind, Unit unit) {
    const int count = accessible::characterCount(text);
    // An offset equal to the count is allowed, as it is the position just after the last
    // character. There a character request gives an empty piece, while a word request gives the
    // last word.
    if (offset < 0 || offset > count) return {};
    const bool granularity = unit == Unit::Granularity;
    const bool character = granularity ? kind == ATSPI_TEXT_GRANULARITY_CHAR : kind == ATSPI_TEXT_BOUNDARY_CHAR;
    // Both word boundaries are cut alike: from the word's start through the spaces that follow it.
    const bool word = granularity ? kind == ATSPI_TEXT_GRANULARITY_WORD
                                  : kind == ATSPI_TEXT_BOUNDARY_WORD_START || kind == ATSPI_TEXT_BOUNDARY_WORD_END;
    if (character) {
        if (offset >= count) return {"", offset, offset};
        return {accessible::characterRange(text, offset, offset + 1), offset, offset + 1};
    }
    if (word) {
        // Characters by index, to find the spaces around the offset.
        std::vector<std::string> chars;
        // Each entry is a whole character, however many bytes it takes, so indexes here are the
        // same offsets the client uses.
        for (int i = 0; i < count; ++i) chars.push_back(accessible::characterRange(text, i, i + 1));
        int start = std::min(offset, count);
        while (start > 0 && chars[static_cast<std::size_t>(start - 1)] != " ") --start;
        // The end first runs to the next space and then over the spaces. If the offset is already
        // on a space, the first loop stops at once.
        int end = std::min(offset, count);
        while (end < count && chars[static_cast<std::size_t>(end)] != " ") ++end;
        while (end < count && chars[static_cast<std::size_t>(end)] == " ") ++end;  // a word with its trailing space
        return {accessible::characterRange(text, start, end), start, end};
    }
    // Reached by every kind that is neither a character nor a word, unknown values included.
    return {text, 0, count};
}

// The unit is fixed by the method in kVtable: GetTextAtOffset takes a boundary type,
// GetStringAtOffset a granularity. The rest of the two calls is the same.
template <Unit U>
int textAtOffset(sd_bus_message* m, const Served&, const Node& n) {
    int offset = 0;
    std::uint32_t kind = 0;
    const int r = sd_bus_message_read(m, "iu", &offset, &kind);
    if (r < 0) return r;
    const Piece p = pieceAt(textOf(n), offset, kind, U);
    return sd_bus_reply_method_return(m, "sii", p.text.c_str(), p.start, p.end);
}

// Before and after a single line hold nothing.
int textBeside(sd_bus_message* m, const Served&, const Node&) { return sd_bus_reply_method_return(m, "sii", "", 0, 0); }

int getCharacterAtOffset(sd_bus_message* m, const Served&, const Node& n) {
    int offset = 0;
    const int r = sd_bus_message_read(m, "i", &offset);
    if (r < 0) return r;
    const std::string c = accessible::characterRange(textOf(n), offset, offset + 1);
    // Decode the one character (UTF-8) to its code point; 0 past the end.
    std::int32_t cp = 0;
    if (!c.empty()) {
        // Unsigned bytes are needed here: with a signed char, bytes from 0x80 up would turn
        // negative and spoil the result.
        const auto* b = reinterpret_cast<const unsigned char*>(c.data());
        const std::size_t len = c.size();
        // The length of the range selects the UTF-8 form, so this relies on characterRange
        // returning one whole, well-formed character. For "é", the bytes C3 A9 give (0x03 << 6) |
        // 0x29, which is 0xE9 or 233.
        cp = len == 1 ? b[0] : len == 2 ? ((b[0] & 0x1F) << 6) | (b[1] & 0x3F)
                       : len == 3 ? ((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F)
                                  : ((b[0] & 0x07) << 18) | ((b[1] & 0x3F) << 12) | ((b[2] & 0x3F) << 6) | (b[3] & 0x3F);
    }
    return sd_bus_reply_method_return(m, "i", cp);
}

// No attributes, in one run over the whole text.
int getAttributes(sd_bus_message* m, const Served&, const Node& n) {
    // The first 0 is the number of dictionary entries, the second the start of the run. The
    // client's offset is not read, because the answer is the same for each one.
    return sd_bus_reply_method_return(m, "a{ss}ii", 0, 0, accessible::characterCount(textOf(n)));
}

int getDefaultAttributes(sd_bus_message* m, const Served&, const Node&) {
    return sd_bus_reply_method_return(m, "a{ss}", 0);  // an empty array
}

int getAttributeValue(sd_bus_message* m, const Served&, const Node&) { return sd_bus_reply_method_return(m, "s", ""); }

int getNSelections(sd_bus_message* m, const Served&, const Node&) { return sd_bus_reply_method_return(m, "i", 0); }

int getSelection(sd_bus_message* m, const Served&, const Node&) { return sd_bus_reply_method_return(m, "ii", 0, 0); }

// The text's box split evenly among its characters: a screen magnifier's estimate.
int getCharacterExtents(sd_bus_message* m, const Served& served, const Node& n) {
    int offset = 0;
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(m, "iu", &offset, &coords);
    if (r < 0) return r;
    const Box b = extentsIn(*served.tree, n, coords);
    // At least 1, so that an empty text neither divides by zero nor gives clamp an upper bound
    // below its lower one.
    const int count = std::max(accessible::characterCount(textOf(n)), 1);
    // Whole pixels, rounded down: 8 characters in a width of 100 get 12 each, and the last 4
    // pixels belong to none. Offset 7 then starts 84 pixels in.
    const int w = b.w / count;
    // An offset outside the text gets the box of the nearest character, not an error.
    offset = std::clamp(offset, 0, count - 1);
    return sd_bus_reply_method_return(m, "iiii", b.x + offset * w, b.y, w, b.h);
}

// Replies with the box of the whole text whatever the range. The two offsets are still read, since
// sd-bus hands out arguments in order and the coordinate type comes after them.
int getRangeExtents(sd_bus_message* m, const Served& served, const Node& n) {
    int from = 0, to = 0;
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(m, "iiu", &from, &to, &coords);
    if (r < 0) return r;
    const Box b = extentsIn(*served.tree, n, coords);
    return sd_bus_reply_method_return(m, "iiii", b.x, b.y, b.w, b.h);
}

int getOffsetAtPoint(sd_bus_message* m, const Served& served, const Node& n) {
    int x = 0, y = 0;
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(m, "iiu", &x, &y, &coords);
    if (r < 0) return r;
    const Box b = extentsIn(*served.tree, n, coords);
    // Past this test x - b.x lies between 0 and b.w - 1, so the offset worked out below cannot be
    // negative.
    if (!contains(b, x, y)) return sd_bus_reply_method_return(m, "i", -1);
    const int count = std::max(accessible::characterCount(textOf(n)), 1);
    // Multiplies before dividing to keep the precision: 50 pixels into a width of 100 with 8
    // characters gives 50 * 8 / 100 = 4. An empty text counts as one character and gives 0.
    return sd_bus_reply_method_return(m, "i", std::min((x - b.x) * count / std::max(b.w, 1), count - 1));
}

// GetAttributes and GetAttributeRun share a handler although their arguments differ, which works
// because it reads none of them. The calls that would change the selection or the caret all go to
// refuse.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("CharacterCount", "i", propertyOfNode<characterCount>, 0, 0),
    SD_BUS_PROPERTY("CaretOffset", "i", caretOffset, 0, 0),
    SD_BUS_METHOD("GetText", "ii", "s", onNode<getText>, 0),
    SD_BUS_METHOD("GetTextAtOffset", "iu", "sii", onNode<textAtOffset<Unit::Boundary>>, 0),
    SD_BUS_METHOD("GetStringAtOffset", "iu", "sii", onNode<textAtOffset<Unit::Granularity>>, 0),
    SD_BUS_METHOD("GetTextBeforeOffset", "iu", "sii", onNode<textBeside>, 0),
    SD_BUS_METHOD("GetTextAfterOffset", "iu", "sii", onNode<textBeside>, 0),
    SD_BUS_METHOD("GetCharacterAtOffset", "i", "i", onNode<getCharacterAtOffset>, 0),
    SD_BUS_METHOD("GetAttributes", "i", "a{ss}ii", onNode<getAttributes>, 0),
    SD_BUS_METHOD("GetAttributeRun", "ib", "a{ss}ii", onNode<getAttributes>, 0),
    SD_BUS_METHOD("GetAttributeValue", "is", "s", onNode<getAttributeValue>, 0),
    SD_BUS_METHOD("GetDefaultAttributes", "", "a{ss}", onNode<getDefaultAttributes>, 0),
    SD_BUS_METHOD("GetDefaultAttributeSet", "", "a{ss}", onNode<getDefaultAttributes>, 0),
    SD_BUS_METHOD("GetNSelections", "", "i", onNode<getNSelections>, 0),
    SD_BUS_METHOD("GetSelection", "i", "ii", onNode<getSelection>, 0),
    SD_BUS_METHOD("AddSelection", "ii", "b", onNode<refuse>, 0),
    SD_BUS_METHOD("RemoveSelection", "i", "b", onNode<refuse>, 0),
    SD_BUS_METHOD("SetSelection", "iii", "b", onNode<refuse>, 0),
    SD_BUS_METHOD("SetCaretOffset", "i", "b", onNode<refuse>, 0),
    SD_BUS_METHOD("GetCharacterExtents", "iu", "iiii", onNode<getCharacterExtents>, 0),
    SD_BUS_METHOD("GetRangeExtents", "iiu", "iiii", onNode<getRangeExtents>, 0),
    SD_BUS_METHOD("GetOffsetAtPoint", "iiu", "i", onNode<getOffsetAtPoint>, 0),
    SD_BUS_VTABLE_END,
};

// Tests that a text is present, not that it has characters: an object with an empty text still
// offers the interface.
bool offered(const Node& n) { return n.text.has_value(); }

}  // namespace

extern const Interface kTextInterface{names::kText, kVtable, offered};

}  // namespace tw::a11y
