// The runtime's manifest: what describeTree records, how the text carries any name the
// server can give, how checkTree tells a whole tree from a damaged one without ever
// looking outside it, and that a manifest reaches its name only once it is on disk.
#include "state/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "state/runtime.h"
#include "support/disk_log.h"
#include "support/temp_dir.h"
#include "support/test_util.h"

namespace tw::state {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;
using test::writeFile;

// A small runtime as the mirror and makeExecutablesRunnable leave it, with names a
// server may give: a newline, a percent sign, a space, a control byte, UTF-8.
void buildRuntime(const std::string& root) {
    // These ten bytes, the line feed included, are the size the tests below expect for bin/java:
    // "f 0755 10 bin/java" in the text and "recorded 10 bytes" in a damage report.
    writeFile(root + "/bin/java", "#!/bin/sh\n");
    // The mode is set by hand because the umask would otherwise decide it, and the expectations
    // name 0755. A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_EQ(::chmod((root + "/bin/java").c_str(), 0755), 0);
    writeFile(root + "/lib/modules", std::string(5000, 'm'));
    // The literal "%41" in the name is there to catch an unescaped percent sign: written as it
    // stands, it would read back as "A" and name another file.
    writeFile(root + "/lib/odd\nname %41 \x01\xC3\xA9", "x");
    writeFile(root + "/release", "");
    // Holds no file at all, so it can only be in the manifest if directories are recorded for
    // themselves and not derived from the paths of files.
    stdfs::create_directories(root + "/legal/empty");
}

// On failure the test is marked failed but goes on with an empty manifest, so callers need no
// check of their own.
Manifest describe(const std::string& root) {
    const Result<Manifest> m = describeTree(root);
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m.value_or(Manifest{});
}

TEST(Manifest, DescribesTheTreeAndSurvivesItsText) {
    TempDir tmp;
    const std::string root = tmp / "runtime";
    buildRuntime(root);
    ASSERT_EQ(::symlink("/etc", (root + "/lib/link").c_str()), 0);  // left out: the mirror makes none
    // The umask decides the mode of new directories, so the expectation takes it from disk. One
    // value serves all four directories, since buildRuntime sets no mode on any of them.
    const mode_t dirMode = test::modeOf(root + "/bin");

    const Manifest m = describe(root);
    // Each entry is path, whether it is a directory, mode and size. A directory stands before what
    // it holds and has size 0, whatever the file system reports for it; parseManifest refuses a
    // text that breaks either rule.
    const Manifest want{
        {"bin", true, dirMode, 0},
        {"bin/java", false, 0755, 10},
        {"legal", true, dirMode, 0},
        {"legal/empty", true, dirMode, 0},
        {"lib", true, dirMode, 0},
        {"lib/modules", false, test::modeOf(root + "/lib/modules"), 5000},
        {"lib/odd\nname %41 \x01\xC3\xA9", false, test::modeOf(root + "/lib/modules"), 1},
        {"release", false, test::modeOf(root + "/release"), 0},
    };
    EXPECT_EQ(m, want);
    const std::string text = serialiseManifest(m);
    EXPECT_NE(text.find("f 0755 10 bin/java\n"), std::string::npos) << text;
    // Newline, percent sign and control byte become %0A, %25 and %01, while the space and the
    // UTF-8 bytes stay as they are. A bare space is no trouble because the path is the last field
    // and runs to the end of its line.
    EXPECT_NE(text.find("lib/odd%0Aname %2541 %01\xC3\xA9\n"), std::string::npos) << text;
    // The last line counts the entries, here the eight of `want`, so a text that lost lines on the
    // way can be told from a whole one.
    EXPECT_TRUE(text.ends_with("end 8\n")) << text;
    const Result<Manifest> back = parseManifest(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, m);

    // The root itself has to be a directory: a missing one and a regular file both give an error,
    // not an empty manifest.
    EXPECT_FALSE(describeTree(tmp / "missing").has_value());
    EXPECT_FALSE(describeTree(root + "/release").has_value());
}

// Texts a manifest must never be taken for. Each is refused as a whole: a check reads
// it as a damaged runtime and mirrors again, and no path of it is ever looked at.
TEST(Manifest, TextsThatAreNotManifestsAreRefused) {
    // Shared by the cases below so that each is refused for its own fault and not for its first
    // line.
    const std::string head = "tarnwhistle runtime manifest 1\n";
    // Several cases hold the text to a single spelling for each name: "%41" is refused because "A"
    // needs no escape, and "%0a" because the digits must be upper case. An escape can't bring in a
    // slash or a NUL either. The oversized number has twenty digits and is above the largest
    // 64-bit value, about 1.8e19, so it must be refused and not wrapped round.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no header", "d 0755 0 bin\nend 1\n"},
        {"no end", head + "d 0755 0 bin\n"},
        {"cut inside a line", head + "d 0755 0 bin\nf 0755 10 bin/ja"},
        {"end count differs", head + "d 0755 0 bin\nend 2\n"},
        {"text after the end", head + "end 0\nd 0755 0 bin\n"},
        {"absolute path", head + "f 0644 1 /etc/passwd\nend 1\n"},
        {"parent element", head + "f 0644 1 ../x\nend 1\n"},
        {"parent element inside", head + "d 0755 0 a\nf 0644 1 a/../../x\nend 2\n"},
        {"dot element", head + "d 0755 0 .\nend 1\n"},
        {"empty element", head + "d 0755 0 a\nf 0644 1 a//b\nend 2\n"},
        {"trailing slash", head + "d 0755 0 a/\nend 1\n"},
        {"empty path", head + "f 0644 1 \nend 1\n"},
        {"escaped slash", head + "f 0644 1 a%2Fb\nend 1\n"},
        {"escaped NUL", head + "f 0644 1 a%00b\nend 1\n"},
        {"escaped byte that needs none", head + "f 0644 1 %41\nend 1\n"},
        {"bad escape", head + "f 0644 1 a%4\nend 1\n"},
        {"lower-case escape", head + "f 0644 1 a%0a\nend 1\n"},
        {"bare control byte", head + "f 0644 1 a\rb\nend 1\n"},
        {"parent not listed", head + "f 0644 1 lib/x\nend 1\n"},
        {"parent listed as a file", head + "f 0644 1 lib\nf 0644 1 lib/x\nend 2\n"},
        {"parent listed after", head + "f 0644 1 lib/x\nd 0755 0 lib\nend 2\n"},
        {"other kind", head + "l 0777 4 x\nend 1\n"},
        {"mode of five digits", head + "f 10644 1 x\nend 1\n"},
        {"mode not octal", head + "f 0648 1 x\nend 1\n"},
        {"negative size", head + "f 0644 -1 x\nend 1\n"},
        {"size too large", head + "f 0644 99999999999999999999 x\nend 1\n"},
        {"directory with a size", head + "d 0755 4096 x\nend 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<Manifest> m = parseManifest(c.text);
        ASSERT_FALSE(m.has_value());
        // The code matters as much as the refusal: checkTree below reports a broken manifest as
        // Damaged but another version's as Unrecorded, and parseManifest keeps the two apart by
        // Other and NotFound.
        EXPECT_EQ(m.error().code(), ErrorCode::Other) << m.error().message();
    }
    // Another version's manifest is no manifest at all.
    const Result<Manifest> newer = parseManifest("tarnwhistle runtime manifest 2\nwhatever\n");
    ASSERT_FALSE(newer.has_value());
    // The second line is no valid entry, yet the answer is NotFound and not Other: the first line
    // settles the matter before the rest can count as damage.
    EXPECT_EQ(newer.error().code(), ErrorCode::NotFound);
}

// One installed tree, then one change at a time. A damaged tree is told by its first
// difference; a tree the program can still use as it was installed is Whole.
TEST(CheckTree, TellsWholeFromDamagedFromUnrecorded) {
    TempDir tmp;
    const std::string outside = tmp / "outside";
    buildRuntime(outside);  // the same entries, outside the tree: a followed link would match
    // `change` gets the root and the manifest's path, and is left empty where nothing is to be
    // changed. An empty `detail` means that the text isn't compared, not that it must be empty.
    const struct {
        const char* name;
        std::function<void(const std::string& root, const std::string& manifest)> change;
        TreeState want;
        std::string detail;
    } cases[] = {
        {"as installed", {}, TreeState::Whole, ""},
        {"a file added", [](const std::string& r, const std::string&) { writeFile(r + "/lib/extra", "x"); },
         TreeState::Whole, ""},
        {"a file cut short", [](const std::string& r, const std::string&) { EXPECT_EQ(::truncate((r + "/lib/modules").c_str(), 10), 0); },
         TreeState::Damaged, "lib/modules: 10 bytes, recorded 5000 bytes"},
        {"a file emptied", [](const std::string& r, const std::string&) { EXPECT_EQ(::truncate((r + "/bin/java").c_str(), 0), 0); },
         TreeState::Damaged, "bin/java: 0 bytes, recorded 10 bytes"},
        {"a file grown", [](const std::string& r, const std::string&) { writeFile(r + "/release", "more"); },
         TreeState::Damaged, "release: 4 bytes, recorded 0 bytes"},
        {"a file deleted", [](const std::string& r, const std::string&) { stdfs::remove(r + "/lib/modules"); },
         TreeState::Damaged, "lstat lib/modules: No such file or directory"},
        {"a file replaced by a directory",
         [](const std::string& r, const std::string&) {
             stdfs::remove(r + "/lib/modules");
             stdfs::create_directory(r + "/lib/modules");
         },
         TreeState::Damaged, "lib/modules: no longer a file"},
        {"a directory replaced by a file",
         [](const std::string& r, const std::string&) {
             stdfs::remove_all(r + "/legal");
             writeFile(r + "/legal", "");
         },
         TreeState::Damaged, "legal: no longer a directory"},
        {"a file replaced by a link to a copy",
         [&outside](const std::string& r, const std::string&) {
             // The copy has the same size and bytes, so a check that followed the link would find
             // nothing wrong. Only the kind of the entry itself gives it away.
             stdfs::remove(r + "/lib/modules");
             stdfs::create_symlink(outside + "/lib/modules", r + "/lib/modules");
         },
         TreeState::Damaged, "lib/modules: no longer a file"},
        {"a directory replaced by a link to a copy outside",
         [&outside](const std::string& r, const std::string&) {
             // The report names lib and not lib/modules, since the directory is recorded before
             // its contents and the first difference ends the matter.
             stdfs::remove_all(r + "/lib");
             stdfs::create_directory_symlink(outside + "/lib", r + "/lib");
         },
         TreeState::Damaged, "lib: no longer a directory"},
        {"the root replaced by a link to a copy outside",
         [&outside](const std::string& r, const std::string&) {
             // The manifest lies beside the root, not in it, so it survives this removal and the
             // check still has a record to compare with.
             stdfs::remove_all(r);
             stdfs::create_directory_symlink(outside, r);
         },
         TreeState::Damaged, ""},
        {"a program no longer runnable", [](const std::string& r, const std::string&) { EXPECT_EQ(::chmod((r + "/bin/java").c_str(), 0644), 0); },
         TreeState::Damaged, "bin/java: mode 0644, recorded 0755"},
        {"no manifest", [](const std::string&, const std::string& m) { stdfs::remove(m); }, TreeState::Unrecorded, ""},
        {"another version's manifest",
         [](const std::string&, const std::string& m) { writeFile(m, "tarnwhistle runtime manifest 9\n"); },
         TreeState::Unrecorded, ""},
        {"an emptied manifest", [](const std::string&, const std::string& m) { writeFile(m, ""); }, TreeState::Damaged,
         ""},
        {"a directory for a manifest",
         [](const std::string&, const std::string& m) {
             stdfs::remove(m);
             stdfs::create_directory(m);
         },
         TreeState::Damaged, ""},
        {"a manifest that is a link",
         [&tmp](const std::string&, const std::string& m) {
             // Through the link the manifest still reads as valid and describes the tree
             // correctly, so the link alone is what makes this Damaged.
             stdfs::rename(m, tmp / "real.manifest");
             stdfs::create_symlink(tmp / "real.manifest", m);
         },
         TreeState::Damaged, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = tmp / "runtime";
        const std::string manifestPath = manifestPathFor(root);
        // Each case starts afresh, since the one before may have left links or directories in
        // these places. remove_all takes away a link itself and not what it leads to, so `outside`
        // stays intact for later cases.
        stdfs::remove_all(root);
        stdfs::remove_all(manifestPath);
        stdfs::remove_all(tmp / "real.manifest");
        buildRuntime(root);
        ASSERT_TRUE(writeManifest(manifestPath, describe(root)).ok());
        // Runs after the manifest is written, so the record describes the tree before the change.
        // Calling an empty std::function would throw, hence the test.
        if (c.change) c.change(root, manifestPath);
        const TreeCheck check = checkTree(root, manifestPath);
        EXPECT_EQ(check.state, c.want) << check.detail;
        if (!c.detail.empty()) {
            EXPECT_EQ(check.detail, c.detail);
        }
    }
    EXPECT_EQ(manifestPathFor(tmp / "runtime"), tmp / "runtime.manifest");
}

// The manifest reaches its name only once its bytes are on disk, and the name is on
// disk before the write reports success. A failed step leaves no manifest at all, not
// even an earlier one, which would describe another tree.
TEST(WriteManifest, OnDiskBeforeItsNameAndNothingAfterAFailure) {
    TempDir tmp;
    const std::string root = tmp / "runtime";
    buildRuntime(root);
    const std::string path = manifestPathFor(root);
    const Manifest m = describe(root);
    {
        // The inner block ends this log before the loop below makes logs of its own.
        test::DiskLog disk;
        ASSERT_TRUE(writeManifest(path, m).ok());
        // The order is the point: were the rename to come before the data sync, a crash between
        // them could leave the final name on a file whose bytes never arrived. The directory's
        // fsync then makes the rename itself last.
        EXPECT_EQ(disk.ops(), (test::DiskLog::Ops{"fdatasync " + path + ".part", "rename " + path + ".part " + path,
                                                  "fsync " + tmp.path()}));
    }
    EXPECT_EQ(test::readFile(path), serialiseManifest(m));
    EXPECT_FALSE(stdfs::exists(path + ".part"));

    // One failure for each of the three steps, in the order in which a write takes them.
    const struct {
        fs::DiskOp::Kind kind;
        int errnum;
        std::string message;
    } failures[] = {
        {fs::DiskOp::Kind::SyncData, EIO, "fdatasync " + path + ".part: Input/output error"},
        {fs::DiskOp::Kind::Rename, ENOSPC, "rename " + path + ".part " + path + ": No space left on device"},
        {fs::DiskOp::Kind::SyncDirectory, EIO, "fsync " + tmp.path() + ": Input/output error"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.message);
        // A good manifest is put in place before the failure is armed, so its absence afterwards
        // shows that the failed write removed it.
        ASSERT_TRUE(writeManifest(path, m).ok());
        test::DiskLog disk;
        disk.failWith(f.kind, f.errnum);
        EXPECT_EQ(writeManifest(path, m).message(), f.message);
        // For the failed directory sync the rename has already happened, so here the new manifest
        // has to be taken away from its final name, not just the .part file.
        EXPECT_FALSE(stdfs::exists(path));
        EXPECT_FALSE(stdfs::exists(path + ".part"));
        EXPECT_EQ(checkTree(root, path).state, TreeState::Unrecorded);
    }
}

}  // namespace
}  // namespace tw::state
