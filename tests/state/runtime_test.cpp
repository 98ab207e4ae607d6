#include "state/runtime.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_util.h"

namespace tw::state {
namespace {

namespace fs = std::filesystem;

// Builds a tree below `root` from lines "f path" (file, mode 0644), "d path",
// "p path" (FIFO) and "l path -> target" (symbolic link). Parents are created.
void build(const std::string& root, std::initializer_list<std::string_view> spec) {
    for (std::string_view line : spec) {
        const char kind = line[0];
        std::string_view rest = line.substr(2);
        std::string target;
        if (kind == 'l') {
            const auto arrow = rest.find(" -> ");
            target = std::string(rest.substr(arrow + 4));
            rest = rest.substr(0, arrow);
        }
        const std::string path = root + "/" + std::string(rest);
        fs::create_directories(fs::path(path).parent_path());
        switch (kind) {
            case 'f':
                test::writeFile(path, "x");
                ASSERT_EQ(::chmod(path.c_str(), 0644), 0) << path;
                break;
            case 'd': fs::create_directories(path); break;
            case 'p': ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; break;
            case 'l': ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path; break;
            default: FAIL() << "bad spec line " << line;
        }
    }
}

TEST(IsFile, OnlyRegularFilesAfterLinks) {
    test::TempDir tmp;
    build(tmp.path(), {"f file", "d dir", "p fifo", "l tofile -> file", "l todir -> dir", "l dangling -> none"});
    struct Case {
        const char* name;
        std::string path;
        bool want;
    };
    const Case cases[] = {
        {"regular file", tmp / "file", true},
        {"link to a file", tmp / "tofile", true},
        {"directory", tmp / "dir", false},
        {"link to a directory", tmp / "todir", false},
        {"FIFO", tmp / "fifo", false},
        {"dangling link", tmp / "dangling", false},
        {"missing", tmp / "missing", false},
        {"path through a file", tmp / "file/x", false},
        {"character device", "/dev/null", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isFile(c.path), c.want);
    }
}

TEST(FindJava, FixedPlaceFirstThenTheWalk) {
    struct Case {
        const char* name;
        std::vector<std::string_view> tree;
        const char* want;  // relative to the root; "" when not found
    };
    const Case cases[] = {
        {"file at the fixed place beats an earlier walk hit", {"f bin/java", "f a/java"}, "bin/java"},
        {"link at the fixed place to a file", {"l bin/java -> ../lib/real", "f lib/real"}, "bin/java"},
        {"dangling link at the fixed place is found by the walk", {"l bin/java -> nowhere"}, "bin/java"},
        {"dangling link loses to an earlier entry", {"l bin/java -> nowhere", "f a/java"}, "a/java"},
        {"directory at the fixed place is entered", {"f bin/java/java"}, "bin/java/java"},
        {"deep in the tree", {"f x/bin/java", "f y/lib/z"}, "x/bin/java"},
        {"a before b", {"f b/bin/java", "f a/bin/java"}, "a/bin/java"},
        {"byte order: upper case first", {"f a/java", "f B/java"}, "B/java"},
        {"a directory's whole subtree before its next sibling", {"f a/z/java", "f a0/java"}, "a/z/java"},
        {"JAVA", {"f lib/JAVA"}, "lib/JAVA"},
        {"jAvA", {"f lib/jAvA"}, "lib/jAvA"},
        {"FIFO named java", {"p lib/java"}, "lib/java"},
        {"link named java to a directory", {"d real", "l lib/java -> ../real"}, "lib/java"},
        {"links are not entered", {"l a -> z", "f z/java"}, "z/java"},
        {"directory named java is never returned", {"d a/java", "f z/java"}, "z/java"},
        {"only a directory named java", {"d java/lib"}, ""},
        {"java.exe and javaw never match", {"f bin/java.exe", "f bin/javaw", "f bin/Xjava"}, ""},
        {"empty tree", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        const std::string root = tmp / "runtime";
        fs::create_directories(root);
        for (std::string_view line : c.tree) build(root, {line});
        const Result<std::string> got = findJava(root);
        if (*c.want == '\0') {
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error().message(), "file does not exist");
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, root + "/" + c.want);
        // A trailing separator on the root changes nothing.
        EXPECT_EQ(findJava(root + "/").value_or(""), root + "/" + c.want);
    }
}

TEST(FindJava, TheRootItself) {
    test::TempDir tmp;
    build(tmp.path(), {"f real/bin/java", "f other/lib/java", "l viafixed -> real", "l viawalk -> other"});
    // A root that is a link: the fixed place is seen through it, the walk never enters it.
    EXPECT_EQ(findJava(tmp / "viafixed").value_or(""), tmp / "viafixed/bin/java");
    EXPECT_FALSE(findJava(tmp / "viawalk").has_value());
    EXPECT_EQ(findJava(tmp / "other").value_or(""), tmp / "other/lib/java");

    // A missing root is not found, and nothing is created.
    const Result<std::string> missing = findJava(tmp / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "file does not exist");
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// A chain of directories with long names whose full paths grow beyond PATH_MAX, with
// a file java at its bottom; made and removed through descriptors because whole paths
// to its bottom are too long for the system calls.
class LongChain {
public:
    LongChain(const std::string& top, int depth) : top_(top), depth_(depth) {
        int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < depth_ && fd >= 0; ++i) {
            EXPECT_EQ(::mkdirat(fd, kName, 0755), 0);
            const int next = ::openat(fd, kName, O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::close(::openat(fd, "java", O_WRONLY | O_CREAT, 0644)), 0);
        ::close(fd);
    }
    ~LongChain() {
        std::vector<int> fds{::open(top_.c_str(), O_RDONLY | O_DIRECTORY)};
        for (int i = 0; i < depth_ && fds.back() >= 0; ++i) {
            fds.push_back(::openat(fds.back(), kName, O_RDONLY | O_DIRECTORY));
        }
        if (fds.back() >= 0) ::unlinkat(fds.back(), "java", 0);
        for (std::size_t i = fds.size() - 1; i > 0; --i) {
            ::close(fds[i]);
            ::unlinkat(fds[i - 1], kName, AT_REMOVEDIR);
        }
        ::close(fds[0]);
    }
    LongChain(const LongChain&) = delete;
    LongChain& operator=(const LongChain&) = delete;

private:
    static constexpr const char* kName =
        "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
        "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
        "dddddddddddddddddddddddddddddddd";
    std::string top_;
    int depth_;
};

TEST(FindJava, PassesOverADirectoryItCannotListAndGoesOn) {
    test::TempDir tmp;
    const std::string root = tmp / "runtime";
    build(root, {"f zz/java", "f zz/bin/tool"});
    // Below some depth the paths exceed PATH_MAX, so those directories cannot be listed:
    // the java at the bottom is out of reach and the walk goes on to zz.
    LongChain chain(root, 30);
    EXPECT_EQ(findJava(root).value_or(""), root + "/zz/java");
    // The same walk below makeExecutablesRunnable reaches what comes after the chain.
    makeExecutablesRunnable(root);
    EXPECT_EQ(test::ownModeOf(root + "/zz/bin/tool"), 0755u);
}

TEST(MakeExecutablesRunnable, EveryNonDirectoryBelowABinDirectory) {
    test::TempDir tmp;
    const std::string root = tmp / "runtime";
    build(root, {"f bin/java", "f x/bin/w", "f x/bin/y/z", "f sbin/x", "f x/sbin/y", "f Bin/x",
                 "f x/binaries/y", "f lib/a", "f outside", "l bin/tolink -> ../outside",
                 "l bin/adangling -> nowhere", "f bin/zlast"});
    build(tmp / "other", {"f bin", "f x/bin"});
    ASSERT_EQ(::chmod((root + "/x/bin").c_str(), 0700), 0);

    makeExecutablesRunnable(root);
    makeExecutablesRunnable(tmp / "other");

    struct Case {
        std::string rel;
        mode_t want;
    };
    const Case cases[] = {
        {"runtime/bin/java", 0755},
        {"runtime/x/bin/w", 0755},
        {"runtime/x/bin/y/z", 0755},
        {"runtime/sbin/x", 0644},
        {"runtime/x/sbin/y", 0644},
        {"runtime/Bin/x", 0644},
        {"runtime/x/binaries/y", 0644},
        {"runtime/lib/a", 0644},
        // A link below bin: the file it leads to gets the mode.
        {"runtime/outside", 0755},
        // A dangling link refuses the change; the entries after it still get theirs.
        {"runtime/bin/zlast", 0755},
        // Directories keep their modes.
        {"runtime/x/bin", 0700},
        // Files named bin are not directories named bin.
        {"other/bin", 0644},
        {"other/x/bin", 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        EXPECT_EQ(test::ownModeOf(tmp / c.rel), c.want);
    }
}

TEST(MakeExecutablesRunnable, MissingRootIsPassedOver) {
    test::TempDir tmp;
    makeExecutablesRunnable(tmp / "missing");
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

}  // namespace
}  // namespace tw::state
