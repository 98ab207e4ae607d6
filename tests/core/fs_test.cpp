/*
 * Checks path cleaning, joining and parent lookup on plain strings, and directory creation on real
 * entries in a temporary directory. The creation tests share a fixture that sets the process umask
 * to 0 and restores it afterwards, so the modes found on disk are the ones makeDirs asked for. One
 * of them sets a mask of its own to show that it still counts.
 */
#include "core/fs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_util.h"

namespace tw::fs {
namespace {

TEST(CleanPath, EmptyAndDotOnlyPathsBecomeDot) {
    EXPECT_EQ(cleanPath(""), ".");
    EXPECT_EQ(cleanPath("./."), ".");
    EXPECT_EQ(cleanPath("a/.."), ".");
    EXPECT_EQ(cleanPath("/"), "/");
    // Unlike cleanPath, joining nothing but empty parts gives an empty string, not ".".
    EXPECT_EQ(joinPath({"", ""}), "");
    EXPECT_EQ(joinPath({"/", "x"}), "/x");
}

class MakeDirs : public ::testing::Test {
protected:
    void SetUp() override { oldMask_ = ::umask(0); }
    void TearDown() override { ::umask(oldMask_); }
    test::TempDir tmp_;
    mode_t oldMask_ = 0;
};

TEST_F(MakeDirs, CreatesEveryMissingParentWithMode0755) {
    const std::string dir = tmp_ / "a/b/c";
    ASSERT_TRUE(makeDirs(dir).ok());
    EXPECT_EQ(test::modeOf(tmp_ / "a"), 0755u);
    EXPECT_EQ(test::modeOf(tmp_ / "a/b"), 0755u);
    EXPECT_EQ(test::modeOf(dir), 0755u);
    // Again, and through a link: an existing directory is success.
    EXPECT_TRUE(makeDirs(dir).ok());
    ASSERT_EQ(::symlink(dir.c_str(), (tmp_ / "link").c_str()), 0);
    EXPECT_TRUE(makeDirs(tmp_ / "link").ok());
}

TEST_F(MakeDirs, TheUmaskApplies) {
    ::umask(077);
    ASSERT_TRUE(makeDirs(tmp_ / "x/y").ok());
    // 0755 without the bits of 077 leaves 0700.
    EXPECT_EQ(test::modeOf(tmp_ / "x/y"), 0700u);
}

TEST_F(MakeDirs, AFileInTheWayIsAnError) {
    test::writeFile(tmp_ / "file", "x");
    const Error at = makeDirs(tmp_ / "file");
    EXPECT_EQ(at.message(), "mkdir " + (tmp_ / "file") + ": Not a directory");
    const Error below = makeDirs(tmp_ / "file/sub");
    // The error names the entry that stands in the way.
    EXPECT_EQ(below.message(), "mkdir " + (tmp_ / "file") + ": Not a directory");
}

TEST(ParentDir, DropsTheLastElementAndTheSeparatorsBeforeIt) {
    struct Case {
        const char* path;
        const char* want;
    };
    // "a/b/" loses only the empty element after its last slash, and "c" gives "", not ".".
    const Case cases[] = {
        {"a/b/c", "a/b"}, {"a//b", "a"},  {"/c", "/"}, {"//c", "/"}, {"c", ""},
        {"", ""},         {"a/b/", "a/b"}, {"/", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(parentDir(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace tw::fs
