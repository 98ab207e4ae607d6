/*
 * Checks how the auto-launch setting is read from, written to and synced with its JSON file.
 * Reading falls back to true unless a wholly valid document says otherwise, so the tests mostly
 * use false as the sign that the bytes were really understood. Saving and syncing are separate
 * steps: a save writes the file in place, and a later sync brings its data and then its directory
 * to disk. The change callback joins the two, writing at once and passing the sync to a function
 * the caller supplies. Tests that look at syncs do so through a DiskLog, whose record keeps
 * growing for as long as it lives.
 */
#include "state/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/disk_log.h"
#include "support/test_util.h"

namespace tw::state {
namespace {

constexpr std::string_view kTrueForm = "{\n  \"auto_launch\": true\n}";
constexpr std::string_view kFalseForm = "{\n  \"auto_launch\": false\n}";

// Starting from false makes a load that leaves the value alone visible: for a missing file it
// would return false where true is wanted.
bool loadFrom(const std::string& path) {
    Settings s;
    s.AutoLaunch = false;  // loading starts from the default, not from what was there
    loadSettings(path, s);
    return s.AutoLaunch.load();
}

TEST(LoadSettings, FileBytesDecideAutoLaunch) {
    struct Case {
        const char* name;
        std::string_view bytes;
        bool want;
    };
    // The value is false only if the whole text is valid JSON, its top level is an object, and the
    // last boolean under the name, in whatever case, is false. So true under "auto_launch"
    // followed by false under "AUTO_LAUNCH" gives false, while a stray comma gives true. The NUL
    // case states its length, 22, because a view made from the bare literal would stop at the NUL,
    // after 21 bytes, and test the plain false form.
    const Case cases[] = {
        {"false form", kFalseForm, false},
        {"true form", kTrueForm, true},
        {"one line, no spaces, no final LF", R"({"auto_launch":false})", false},
        {"one line with final LF", "{\"auto_launch\":false}\n", false},
        {"blank space around", " \t\r\n{\"auto_launch\":false} \t\r\n", false},
        {"upper-case name", R"({"AUTO_LAUNCH":false})", false},
        {"mixed-case name", R"({"Auto_Launch":false})", false},
        {"name with a trailing space", R"({"auto_launch ":false})", true},
        {"string false", R"({"auto_launch":"false"})", true},
        {"number 0", R"({"auto_launch":0})", true},
        {"null", R"({"auto_launch":null})", true},
        {"object value", R"({"auto_launch":{}})", true},
        {"empty object", "{}", true},
        {"empty array", "[]", true},
        {"top-level false", "false", true},
        {"array holding the member", R"([{"auto_launch":false}])", true},
        {"duplicates, last true", R"({"auto_launch":false,"auto_launch":true})", true},
        {"duplicates, last false", R"({"auto_launch":true,"AUTO_LAUNCH":false})", false},
        {"last boolean decides, later null ignored", R"({"auto_launch":false,"auto_launch":null})", false},
        {"beside another member", R"({"other":1,"auto_launch":false,"x":[true]})", false},
        {"nested member does not count", R"({"n":{"auto_launch":false}})", true},
        {"nested member after top-level one", R"({"auto_launch":false,"n":{"auto_launch":true}})", false},
        {"member name as a string value", R"({"k":"auto_launch","v":false})", true},
        {"empty file", "", true},
        {"only blank space", " \n", true},
        {"byte-order mark", "\xEF\xBB\xBF{\"auto_launch\":false}", true},
        {"trailing comma", R"({"auto_launch":false,})", true},
        {"trailing text", "{\"auto_launch\":false}\nx", true},
        {"second value", R"({"auto_launch":false}{})", true},
        {"vertical tab is not blank space", "{\"auto_launch\":false}\v", true},
        {"NUL after the value", std::string_view("{\"auto_launch\":false}\0", 22), true},
        {"comment", "{\"auto_launch\":false} // no", true},
        {"single quotes", "{'auto_launch':false}", true},
        {"capitalised literal", R"({"auto_launch":False})", true},
        {"invalid UTF-8 in another member", "{\"auto_launch\":false,\"x\":\"\xFF\"}", true},
        {"unclosed object", R"({"auto_launch":false)", true},
    };
    test::TempDir tmp;
    const std::string path = tmp / "settings.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(path, c.bytes);
        // The same bytes go through the file and straight to the parser, and both must agree.
        EXPECT_EQ(loadFrom(path), c.want);
        EXPECT_EQ(parseAutoLaunch(c.bytes), c.want);
    }
}

TEST(LoadSettings, FilesThatCannotBeReadGiveTrueWithoutBlocking) {
    test::TempDir tmp;
    test::writeFile(tmp / "false.json", kFalseForm);
    ASSERT_EQ(::mkdir((tmp / "dir.json").c_str(), 0755), 0);
    // An ordinary open for reading would wait here until a writer came, so a blocking load would
    // show as a test that never ends.
    ASSERT_EQ(::mkfifo((tmp / "fifo.json").c_str(), 0644), 0);
    // This device never reports an end, so a load that read on to the end of file would not
    // return.
    ASSERT_EQ(::symlink("/dev/zero", (tmp / "zero.json").c_str()), 0);
    // A sparse file far beyond the size cap, holding a valid false form at its start.
    {
        test::writeFile(tmp / "huge", kFalseForm);
        const int fd = ::open((tmp / "huge").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Extends the file to 8 GiB without writing the data. The shift is done in off_t because 8
        // << 30 doesn't fit a 32-bit int.
        ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
        ::close(fd);
    }
    ASSERT_EQ(::symlink((tmp / "huge").c_str(), (tmp / "huge.json").c_str()), 0);
    // Just within the cap, it is read: links are followed.
    {
        test::writeFile(tmp / "big", kFalseForm);
        const int fd = ::open((tmp / "big").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        // Fills the file to exactly kMaxSettingsBytes, which shows that the cap itself is still
        // allowed. Spaces after the value are valid JSON, so the result stays false.
        const std::string pad(kMaxSettingsBytes - kFalseForm.size(), ' ');
        ASSERT_EQ(::write(fd, pad.data(), pad.size()), static_cast<ssize_t>(pad.size()));
        ::close(fd);
    }
    ASSERT_EQ(::symlink((tmp / "big").c_str(), (tmp / "big.json").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "false.json").c_str(), (tmp / "link.json").c_str()), 0);

    struct Case {
        const char* name;
        const char* file;
        bool want;
    };
    const Case cases[] = {
        {"missing", "missing.json", true},
        {"a directory", "dir.json", true},
        {"a FIFO without writer", "fifo.json", true},
        {"a link to /dev/zero", "zero.json", true},
        {"a link to a file over the cap", "huge.json", true},
        {"a link to a file at the cap", "big.json", false},
        {"a link to the false form", "link.json", false},
        {"a path through a file", "false.json/x", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loadFrom(tmp / c.file), c.want);
    }
}

TEST(ParseAutoLaunch, DeepNestingAndLongTextNeitherCrashNorHang) {
    // A parser that called itself once per level would need a hundred thousand nested calls,
    // enough to endanger the stack.
    constexpr std::size_t kDepth = 100'000;
    // The false comes before the nested part, so the result stays false only if everything after
    // it is accepted as well; a parser that gave up would answer true.
    const std::string head = "{\"auto_launch\":false,\"d\":";
    const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
    EXPECT_FALSE(parseAutoLaunch(head + deep + "}"));
    // The closing brace arrives while the arrays are still open, which makes the whole text
    // invalid and brings back the default, although false was already read.
    EXPECT_TRUE(parseAutoLaunch(head + std::string(kDepth, '[') + "}"));  // never closed
    // Deeply nested objects whose own auto_launch members must not count.
    std::string objects = head;
    // Counts from 1 because `head` has already opened the outermost object: 1 + 99,999 opened,
    // matched by the 100,000 closing braces added next.
    for (std::size_t i = 1; i < kDepth; ++i) objects += "{\"auto_launch\":true,\"d\":";
    objects += "0" + std::string(kDepth, '}');
    EXPECT_FALSE(parseAutoLaunch(objects));

    // The padding is 100 MiB in a single string, so work that grew faster than the length of the
    // text would show as a hang.
    const std::string big = "{\"auto_launch\":false,\"pad\":\"" + std::string(100u << 20, 'x') + "\"}";
    EXPECT_FALSE(parseAutoLaunch(big));
}

TEST(SaveSettings, WritesTheExactFormsInPlace) {
    test::TempDir tmp;
    const std::string path = tmp / "settings.json";
    // With no bits masked, the mode found below is the one saveSettings asks for. The mask belongs
    // to the whole process, so it is put back right after the save.
    const mode_t oldMask = ::umask(0);
    Settings s;
    ASSERT_TRUE(saveSettings(path, s).ok());
    ::umask(oldMask);
    EXPECT_EQ(test::readFile(path), kTrueForm);
    // The sizes of the two forms as the file system sees them: no line feed at the end.
    EXPECT_EQ(std::filesystem::file_size(path), 25u);
    EXPECT_EQ(test::modeOf(path), 0644u);

    // An existing file keeps its mode and its inode, and a longer one is cut short.
    test::writeFile(path, std::string(100, 'z'));
    // A mode other than the 0644 of a new file, so that keeping it can be told from setting it
    // again.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    s.AutoLaunch = false;
    ASSERT_TRUE(saveSettings(path, s).ok());
    EXPECT_EQ(test::readFile(path), kFalseForm);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The false form is 26 bytes, one more than the true form; without the cut, the rest of the
    // hundred old bytes would follow it and spoil the JSON.
    EXPECT_EQ(after.st_size, 26);
    // The same inode shows that the file was written in place and not replaced by a renamed one,
    // which would also have lost the 0600 mode.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);

    Settings reread;
    loadSettings(path, reread);
    EXPECT_FALSE(reread.AutoLaunch.load());
}

TEST(SaveSettings, ReturnsTheFirstErrorWithoutBlocking) {
    test::TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
    struct Case {
        const char* name;
        std::string path;
        std::string want;
    };
    // The message names the step that failed. The first three can't be opened: a FIFO without a
    // reader gives "No such device or address" when opened for writing without blocking. /dev/full
    // opens normally and refuses the write.
    const Case cases[] = {
        {"a directory in its place", tmp / "dir", "open " + (tmp / "dir") + ": Is a directory"},
        {"missing directory", tmp / "none/settings.json",
         "open " + (tmp / "none/settings.json") + ": No such file or directory"},
        {"a FIFO without reader", tmp / "fifo", "open " + (tmp / "fifo") + ": No such device or address"},
        {"disk full", "/dev/full", "write /dev/full: No space left on device"},
    };
    Settings s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(saveSettings(c.path, s).message(), c.want);
    }
}

// The check box's callback writes at once on its own thread and hands only the sync
// elsewhere; the sync, when it runs, brings the file and its name to disk.
TEST(OnAutoLaunchChanged, StoresWritesThenHandsTheSyncElsewhere) {
    test::TempDir tmp;
    const std::string path = tmp / "settings.json";
    test::DiskLog disk;
    // Keeps the jobs without running them, so the test can look at the state between the write and
    // the sync.
    std::vector<std::function<void()>> handed;
    std::size_t syncsSoFar = 0;
    // At each hand-over the log may hold only the syncs of jobs already run: none the first time,
    // two the second. One more would mean that the callback had synced by itself.
    const RunElsewhere later = [&](std::function<void()> job) {
        EXPECT_EQ(disk.ops().size(), syncsSoFar) << "synced on the calling thread";
        handed.push_back(std::move(job));
    };
    Settings s;
    onAutoLaunchChanged(s, path, false, later);
    EXPECT_FALSE(s.AutoLaunch.load());
    // The bytes are in the file before the job has run, so a reader sees the new setting without
    // waiting for the sync.
    EXPECT_EQ(test::readFile(path), kFalseForm);
    ASSERT_EQ(handed.size(), 1u);
    handed[0]();
    EXPECT_EQ(disk.ops(), (test::DiskLog::Ops{"fdatasync " + path, "fsync " + tmp.path()}));
    // The log isn't emptied between calls, so the two operations of the first job count as the
    // starting point for the next.
    syncsSoFar = 2;

    onAutoLaunchChanged(s, path, true, later);
    EXPECT_TRUE(s.AutoLaunch.load());
    EXPECT_EQ(test::readFile(path), kTrueForm);
    // The second job is counted but not run, so the log stays at two operations.
    EXPECT_EQ(handed.size(), 2u);

    // With a directory in the file's place the write fails silently, nothing is handed
    // over, and the value still changes in memory.
    ASSERT_EQ(::mkdir((tmp / "dir.json").c_str(), 0755), 0);
    onAutoLaunchChanged(s, tmp / "dir.json", false, later);
    EXPECT_FALSE(s.AutoLaunch.load());
    EXPECT_EQ(handed.size(), 2u);
}

// Written in place and synced through a link, as a player who keeps settings.json
// elsewhere has it; the sync's failures carry their cause.
TEST(SyncSettings, ThroughALinkAndItsFailures) {
    test::TempDir tmp;
    const std::string real = tmp / "elsewhere.json";
    const std::string link = tmp / "settings.json";
    test::writeFile(real, kTrueForm);
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(real.c_str(), &before), 0);
    Settings s;
    // Differs from the true form already in the target, so the bytes read at the end must come
    // from this save.
    s.AutoLaunch = false;
    ASSERT_TRUE(saveSettings(link, s).ok());
    test::DiskLog disk;
    ASSERT_TRUE(syncSettings(link).ok());
    // Both operations are logged under the link's own path and directory, not the resolved
    // target's.
    EXPECT_EQ(disk.ops(), (test::DiskLog::Ops{"fdatasync " + link, "fsync " + tmp.path()}));
    struct stat after {};
    ASSERT_EQ(::stat(real.c_str(), &after), 0);
    // Together with the link check below, this shows that the save went through the link: the
    // target keeps its inode and the link is still a link.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(test::readFile(real), kFalseForm);
    EXPECT_EQ(std::filesystem::read_symlink(link), real);

    disk.failWith(fs::DiskOp::Kind::SyncData, EIO);
    EXPECT_EQ(syncSettings(link).message(), "fdatasync " + link + ": Input/output error");
    // The data-sync failure is still armed, but a missing file already fails at the open, so that
    // error is reported and syncing creates no file.
    EXPECT_EQ(syncSettings(tmp / "none.json").message(),
              "open " + (tmp / "none.json") + ": No such file or directory");
}

}  // namespace
}  // namespace tw::state
