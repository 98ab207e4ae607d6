/*
 * Finds nodes in the accessible tree and measures and cuts UTF-8 text by code point instead of by
 * byte.
 */
#include "core/accessible.h"

#include <algorithm>

namespace tw::accessible {

// Binary search, which relies on the nodes being sorted by id; out of order, existing ids could be
// missed.
const Node* Tree::find(int id) const {
    const auto it = std::lower_bound(nodes.begin(), nodes.end(), id, [](const Node& n, int v) { return n.id < v; });
    return it != nodes.end() && it->id == id ? &*it : nullptr;
}

int Tree::indexInParent(int id) const {
    const Node* node = find(id);
    if (node == nullptr || node->parent < 0) return -1;
    const Node* parent = find(node->parent);
    if (parent == nullptr) return -1;
    const auto it = std::find(parent->children.begin(), parent->children.end(), id);
    return it == parent->children.end() ? -1 : static_cast<int>(it - parent->children.begin());
}

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset of character `index`, or the text's size past its end.
std::size_t byteOffset(const std::string& utf8, int index) {
    // Each step passes one lead byte and its continuation bytes, so in "héllo" character 3 starts
    // at byte 4.
    std::size_t i = 0;
    for (int n = 0; i < utf8.size() && n < index; ++n) {
        ++i;
        while (i < utf8.size() && isContinuation(utf8[i])) ++i;
    }
    return i;
}

}  // namespace

int characterCount(const std::string& utf8) {
    return static_cast<int>(std::count_if(utf8.begin(), utf8.end(), [](char c) { return !isContinuation(c); }));
}

std::string characterRange(const std::string& utf8, int from, int to) {
    from = std::max(from, 0);
    // A negative `to` is an empty range, not "to the end". A `from` past the end also yields an
    // empty string.
    if (to < 0 || to <= from) return {};
    const std::size_t a = byteOffset(utf8, from);
    const std::size_t b = byteOffset(utf8, to);
    return utf8.substr(a, b - a);
}

}  // namespace tw::accessible
