#include "shell/startup_notification.h"

#include <algorithm>

#include "core/text.h"

namespace tw::shell {

bool isUsableStartupId(std::string_view id) {
    if (id.empty() || id.size() > kMaxStartupIdBytes) return false;
    for (std::size_t i = 0; i < id.size();) {
        const text::Decoded d = text::decodeUtf8(id, i);
        if (!d.valid || d.cp < 0x20 || d.cp == 0x7f) return false;
        i += d.len;
    }
    return true;
}

std::optional<std::uint32_t> startupTimestamp(std::string_view id) {
    // The last "_TIME": a launcher's own name may hold the word too.
    const std::size_t at = id.rfind("_TIME");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view digits = id.substr(at + 5);
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // X server times are 32-bit.
    if (value > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::string startupRemoveMessage(std::string_view id) {
    std::string out = "remove: ID=\"";
    for (const char c : id) {
        if (c == ' ' || c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::vector<std::array<char, 20>> startupMessagePieces(std::string_view message) {
    std::vector<std::array<char, 20>> pieces;
    const std::size_t total = message.size() + 1;  // the NUL ends the message for the reader
    for (std::size_t at = 0; at < total; at += 20) {
        std::array<char, 20> piece{};
        const std::size_t n = std::min<std::size_t>(20, message.size() > at ? message.size() - at : 0);
        std::copy_n(message.data() + std::min(at, message.size()), n, piece.begin());
        pieces.push_back(piece);
    }
    return pieces;
}

}  // namespace tw::shell
