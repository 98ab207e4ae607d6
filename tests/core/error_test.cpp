#include "core/error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Error, SuccessIsEmptyAndFailureCarriesItsMessage) {
    const Error ok;
    EXPECT_TRUE(ok.ok());
    EXPECT_FALSE(ok.failed());
    EXPECT_EQ(ok.code(), ErrorCode::Ok);
    EXPECT_EQ(ok.message(), "");

    const Error bad = Error::failure("http 404");
    EXPECT_TRUE(bad.failed());
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.code(), ErrorCode::Other);
    EXPECT_EQ(bad.message(), "http 404");
    // An empty message is still a failure: the message is not the test.
    EXPECT_TRUE(Error::failure("").failed());
    // Neither is the code: a failure made with Ok is still one.
    EXPECT_EQ(Error::failure("x", ErrorCode::Ok).code(), ErrorCode::Other);
    // Two failures with one text but different kinds are different errors.
    EXPECT_NE(Error::failure("x", ErrorCode::Transient), Error::failure("x"));
}

TEST(Error, TheCodeIsSetWhereTheErrorIsMadeAndWrappingKeepsIt) {
    struct Case {
        int errnum;
        ErrorCode want;
    };
    const Case cases[] = {
        {ENOENT, ErrorCode::NotFound},     {EINTR, ErrorCode::Transient},   {EAGAIN, ErrorCode::Transient},
        {ETIMEDOUT, ErrorCode::Transient}, {ECONNRESET, ErrorCode::Transient}, {ENOSPC, ErrorCode::Other},
        {EACCES, ErrorCode::Other},        {ENOTDIR, ErrorCode::Other},     {0, ErrorCode::Other},
    };
    for (const Case& c : cases) {
        const Error err = Error::fromErrno("open", "/x", c.errnum);
        EXPECT_EQ(err.code(), c.want) << err.message();
        EXPECT_EQ(err.wrap("outer: %w").code(), c.want) << err.message();
    }
    EXPECT_EQ(fail("gone", ErrorCode::NotFound).error().code(), ErrorCode::NotFound);
}

TEST(Error, WrapEmbedsTheInnerMessageWhereTheFormatSays) {
    const Error inner = Error::failure("http 500");
    EXPECT_EQ(inner.wrap("failed to download Launcher.jar: %w").message(),
              "failed to download Launcher.jar: http 500");
    EXPECT_EQ(inner.wrap("a %w b").message(), "a http 500 b");
    EXPECT_TRUE(Error().wrap("x: %w").ok());
    // A message holding "%w" itself is not expanded a second time.
    EXPECT_EQ(Error::failure("50%w off").wrap("sale: %w").message(), "sale: 50%w off");
}

TEST(Error, FromErrnoNamesOperationPathAndReason) {
    EXPECT_EQ(Error::fromErrno("open", "/x/y", ENOENT).message(), "open /x/y: No such file or directory");
    EXPECT_EQ(Error::fromErrno("rename", "/a", EISDIR).message(), "rename /a: Is a directory");
}

TEST(Result, CarriesValueOrError) {
    Result<int> good = 7;
    Result<int> bad = fail("nope");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, 7);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace tw
