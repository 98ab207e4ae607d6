/*
 * Encodes a program binary under a driver string and checks that decoding gives it back for the
 * exact file and string, and refuses altered ones. sample builds equal contents on each call, so a
 * fresh one serves as the expected value.
 */
#include "shell/program_cache.h"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace tw::shell {
namespace {

const std::string kDriver = "Mesa\nllvmpipe\n4.5 Mesa 22.3.6\nsources";

ProgramBinary sample() {
    ProgramBinary binary{0x8740, {}};
    // 7 is odd, so the 300 bytes take all 256 values. The first is zero, where code that handled
    // the data as a C string would stop.
    for (int i = 0; i < 300; ++i) binary.bytes.push_back(static_cast<char>(i * 7));
    return binary;
}

TEST(ProgramCache, RoundTrip) {
    const std::string file = encodeProgramCache(kDriver, sample());
    const auto back = decodeProgramCache(file, kDriver);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->format, sample().format);
    EXPECT_EQ(back->bytes, sample().bytes);
}

// No damaged or foreign file reaches the driver: every single flipped byte, every
// shorter or longer file, and a file for another driver are refused.
TEST(ProgramCache, AnythingButTheWholeFileForThisDriverIsRefused) {
    const std::string file = encodeProgramCache(kDriver, sample());
    for (std::size_t i = 0; i < file.size(); ++i) {
        std::string damaged = file;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        EXPECT_FALSE(decodeProgramCache(damaged, kDriver).has_value()) << "byte " << i;
    }
    for (std::size_t length = 0; length < file.size(); ++length) {
        EXPECT_FALSE(decodeProgramCache(file.substr(0, length), kDriver).has_value()) << "length " << length;
    }
    // The char '\0' adds a real byte; a "\0" literal would be read as an empty C string and add
    // nothing.
    EXPECT_FALSE(decodeProgramCache(file + '\0', kDriver).has_value());
    EXPECT_FALSE(decodeProgramCache(file, kDriver + " updated").has_value());
    EXPECT_FALSE(decodeProgramCache(file, "").has_value());
    EXPECT_FALSE(decodeProgramCache(encodeProgramCache(kDriver, {1, ""}), kDriver).has_value()) << "empty binary";
}

}  // namespace
}  // namespace tw::shell
