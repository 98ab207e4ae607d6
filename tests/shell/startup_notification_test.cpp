/*
 * Checks the handling of a desktop startup notification id: which ids are accepted, the time read
 * from their end, and how the message that ends the notification is escaped and cut into pieces.
 * The functions under test are called with plain strings, so no X server is needed.
 */
#include "shell/startup_notification.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::shell {
namespace {

// In the invalid UTF-8 case the literal is split because the hex escape would otherwise take in d,
// e and f as further digits.
TEST(StartupNotification, WhichIdsAreTaken) {
    struct Case {
        const char* name;
        std::string id;
        bool usable;
    } const cases[] = {
        {"a launcher's id", "openbox/tarnwhistle/1234-0-host_TIME4711", true},
        {"UTF-8 beyond ASCII", "gnome-shell/Tärnwhistle/5-7-hôte_TIME12", true},
        {"empty", "", false},
        {"invalid UTF-8", "abc\xff" "def", false},
        {"a line feed", "one\ntwo", false},
        {"a tab", "one\ttwo", false},
        {"DEL", "one\x7ftwo", false},
        {"the longest taken", std::string(kMaxStartupIdBytes, 'a'), true},
        {"one byte longer", std::string(kMaxStartupIdBytes + 1, 'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isUsableStartupId(c.id), c.usable);
    }
}

// The digits must run to the end of the id and fit 32 bits: 4294967295 is the largest such number,
// and the next one gives nullopt. A time of 0 is a value, not a missing one.
TEST(StartupNotification, TheTimeOfTheUsersActionIsTheIdsLastTimeField) {
    struct Case {
        const char* id;
        std::optional<std::uint32_t> time;
    } const cases[] = {
        {"xfce4-panel-1234-host-tarnwhistle_TIME987654", 987654u},
        {"_TIME0", 0u},
        {"launcher_TIME1_TIME2", 2u},  // the last one
        {"_TIME4294967295", 4294967295u},
        {"_TIME4294967296", std::nullopt},  // more than an X server time holds
        {"_TIME99999999999", std::nullopt},
        {"no-time-here", std::nullopt},
        {"_TIME", std::nullopt},
        {"_TIME12x", std::nullopt},
        {"_TIME-12", std::nullopt},
        {"id_time12", std::nullopt},  // the field's name is upper case
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(startupTimestamp(c.id), c.time);
    }
}

TEST(StartupNotification, TheRemoveMessageEscapesWhatWouldEndTheValue) {
    EXPECT_EQ(startupRemoveMessage("kwin-1-host_TIME3"), "remove: ID=\"kwin-1-host_TIME3\"");
    EXPECT_EQ(startupRemoveMessage("a b\"c\\d"), "remove: ID=\"a\\ b\\\"c\\\\d\"");
}

TEST(StartupNotification, AMessageTravelsIn20BytePiecesEndedByANul) {
    for (std::size_t size : {0u, 1u, 19u, 20u, 21u, 39u, 40u, 41u, 1000u}) {
        SCOPED_TRACE(size);
        std::string message;
        for (std::size_t i = 0; i < size; ++i) message += static_cast<char>('a' + i % 26);
        const auto pieces = startupMessagePieces(message);
        // Whole pieces for the text and its NUL: a text of 20 bytes needs a second piece.
        ASSERT_EQ(pieces.size(), size / 20 + 1);
        std::string joined;
        // Appending with the piece's size keeps the NULs, so the padding can be checked: 21 bytes
        // of text make two pieces, 40 bytes with 19 NULs at the end.
        for (const auto& piece : pieces) joined.append(piece.data(), piece.size());
        EXPECT_EQ(joined.substr(0, size), message);
        EXPECT_EQ(joined.substr(size), std::string(joined.size() - size, '\0'));
    }
}

}  // namespace
}  // namespace tw::shell
