#include "state/cache_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tw::state {
namespace {

TEST(CacheFile, ReplacedWholeAndReadBack) {
    test::TempDir dir;
    const std::string file = dir / "a/b/kept";
    ASSERT_TRUE(replaceCacheFile(file, "first"));
    ASSERT_TRUE(replaceCacheFile(file, std::string(100000, 'x')));
    EXPECT_EQ(readCacheFile(file, 1 << 20), std::string(100000, 'x'));
    // Nothing is left beside it.
    EXPECT_EQ(test::readFile(dir / "a/b/kept").size(), 100000u);
    EXPECT_EQ(::access((dir / "a/b/kept.new-" + std::to_string(::getpid())).c_str(), F_OK), -1);
}

// Anything but a regular file of at most the limit reads as nothing kept, without
// blocking or following a link.
TEST(CacheFile, WhatIsNotAKeptFileReadsAsNothing) {
    test::TempDir dir;
    test::writeFile((dir / "big"), std::string(101, 'x'));
    test::writeFile((dir / "target"), "kept");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0755), 0);
    for (const char* name : {"missing", "big", "link", "fifo", "directory"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readCacheFile(dir / name, 100), "");
    }
    EXPECT_EQ(readCacheFile((dir / "target"), 100), "kept");
}

// A file in the way of the directory: the write fails and leaves no trace.
TEST(CacheFile, AWriteThatCannotBeDoneIsDropped) {
    test::TempDir dir;
    test::writeFile((dir / "in-the-way"), "x");
    EXPECT_FALSE(replaceCacheFile((dir / "in-the-way/kept"), "bytes"));
    EXPECT_EQ(test::readFile(dir / "in-the-way"), "x");
    // A directory where the file should be: the rename fails, the aside file goes.
    ASSERT_EQ(::mkdir((dir / "taken").c_str(), 0755), 0);
    EXPECT_FALSE(replaceCacheFile((dir / "taken"), "bytes"));
    EXPECT_EQ(::access((dir / "taken.new-" + std::to_string(::getpid())).c_str(), F_OK), -1);
}

}  // namespace
}  // namespace tw::state
