// The desktop's startup notification (freedesktop.org's startup-notification protocol),
// the parts that need no display: which ids are taken, the messages that end a sequence,
// and how a message travels as X client messages of 20 bytes. A launcher that starts the
// program shows a busy cursor from its "new:" message until the program sends "remove:"
// for the same id, which it gets in DESKTOP_STARTUP_ID.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::shell {

// An id worth passing on: not empty, valid UTF-8 without control characters, and at most
// kMaxStartupIdBytes long (ids are some tens of bytes; anything far longer is not one,
// and would cost thousands of X messages to end).
constexpr std::size_t kMaxStartupIdBytes = 1024;
bool isUsableStartupId(std::string_view id);

// The X server time of the user's action that started the sequence, which a launcher
// writes at the end of its id as "_TIME<number>"; nullopt when the id carries none.
std::optional<std::uint32_t> startupTimestamp(std::string_view id);

// `remove: ID="<id>"`, with a space, double quote or backslash inside the id escaped by a
// backslash.
std::string startupRemoveMessage(std::string_view id);

// `message` and its terminating NUL cut into the 20-byte pieces of one X client message
// each, the last one padded with NULs. The first goes as _NET_STARTUP_INFO_BEGIN, the rest
// as _NET_STARTUP_INFO.
std::vector<std::array<char, 20>> startupMessagePieces(std::string_view message);

}  // namespace tw::shell
