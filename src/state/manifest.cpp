/*
 * Turns a record of a directory tree into text and back, stores it on disk, and compares a tree
 * with it. On the way out, serialiseManifest builds the text and writeManifest puts it in place
 * through a side file. On the way back, checkTree runs readManifestFile, then parseManifest, then
 * looks up the entries one by one below a single open descriptor of the root. That walk relies on
 * the order parseManifest enforces, parents before children. NotFound from either reading step
 * becomes Unrecorded; their other errors become Damaged.
 */
#include "state/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>

#include "core/fs.h"

namespace tw::state {

namespace {

// Shared by the headers of all versions, so parseManifest can tell another version (NotFound) from
// a text that is no manifest at all. kHeader must begin with it.
constexpr std::string_view kHeaderPrefix = "tarnwhistle runtime manifest ";
constexpr std::string_view kHeader = "tarnwhistle runtime manifest 1";
// A runtime of 500 entries takes some 30 KB; anything far larger is not ours.
constexpr std::size_t kMaxManifestBytes = 16 << 20;

// Takes an unsigned char: as a signed char, bytes from 0x80 up would be negative and count as
// control bytes. They stay bare, as does a space, which the path may hold because it is the last
// field of its line.
bool needsEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '%'; }

// A newline in a name becomes %0A, so an entry stays on one line; "a%b" becomes "a%25b".
void appendEscaped(std::string& out, std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (!needsEscape(c)) {
            out += ch;
            continue;
        }
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
}

// Lower-case digits are refused, as appendEscaped writes only upper case: each path has one
// spelling.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path a field holds, or false when it is not one this format writes: every
// escaped byte written as %XX, no byte left bare that had to be escaped, and relative
// names that are neither empty, "." nor "..".
bool unescapePath(std::string_view field, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        if (c != '%') {
            if (needsEscape(c)) return false;
            out += field[i];
            continue;
        }
        // An escape cut off by the end of the field, such as "%4", gives -1 here instead of a read
        // past the end.
        const int hi = i + 1 < field.size() ? hexValue(field[i + 1]) : -1;
        const int lo = i + 2 < field.size() ? hexValue(field[i + 2]) : -1;
        if (hi < 0 || lo < 0) return false;
        const auto byte = static_cast<unsigned char>(hi << 4 | lo);
        // A zero byte would cut the path short in c_str(), and an escaped slash would hide a
        // separator. "%41" is refused too, since "A" is written bare.
        if (byte == 0 || byte == '/' || !needsEscape(byte)) return false;
        out += static_cast<char>(byte);
        // The loop's own step skips the third character of the escape.
        i += 2;
    }
    if (out.empty()) return false;
    // Runs while start equals the size as well, so that a trailing slash shows up as an empty
    // name: "bin/" has size 4, and its second round starts at 4. For "bin" start becomes 4, past
    // the size of 3, and the loop ends.
    for (std::size_t start = 0; start <= out.size();) {
        std::size_t end = out.find('/', start);
        if (end == std::string::npos) end = out.size();
        const std::string_view name(out.data() + start, end - start);
        if (name.empty() || name == "." || name == "..") return false;
        start = end + 1;
    }
    return true;
}

template <class Int>
bool parseNumber(std::string_view text, Int& value, int base) {
    // Twenty digits are the most a 64-bit unsigned number has. A value too large for Int is caught
    // by from_chars, and trailing characters by the comparison with the end.
    if (text.empty() || text.size() > 20) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// Cuts the text up to the first space off the front of `line`; without a space it takes everything
// and leaves `line` empty. Two spaces in a row give an empty field, which parseNumber refuses.
std::string_view nextField(std::string_view& line) {
    const std::size_t space = line.find(' ');
    const std::string_view field = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    return field;
}

// The whole manifest file. A missing one fails as NotFound.
Result<std::string> readManifestFile(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; O_NOFOLLOW makes a symbolic
    // link at this path an error.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return fail(Error::fromErrno("open", path, errno));
    struct stat st {};
    std::string text;
    Error err;
    if (::fstat(fd, &st) != 0) {
        err = Error::fromErrno("fstat", path, errno);
    } else if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes) {
        err = Error::failure(path + ": not a manifest");
    } else {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = Error::fromErrno("read", path, errno);
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        // Reached with too few bytes when read met the end early, as when the file shrank after
        // fstat.
        if (err.ok() && got != text.size()) err = Error::failure(path + ": shorter than its size");
    }
    ::close(fd);
    if (err.failed()) return fail(std::move(err));
    return text;
}

std::string describeSize(std::uint64_t size) { return std::to_string(size) + (size == 1 ? " byte" : " bytes"); }

// Pads to four digits, the width parseManifest insists on: 0755 gives "755", then "0755". Callers
// mask with 07777, so the digits fit the buffer.
std::string octal(mode_t mode) {
    char buf[8];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(mode), 8);
    std::string digits(buf, end);
    return std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

}  // namespace

std::string manifestPathFor(const std::string& runtimeDir) { return runtimeDir + ".manifest"; }

// Entries go out in the order given; parseManifest takes the text back only if each directory
// stands before what it holds.
std::string serialiseManifest(const Manifest& manifest) {
    std::string out(kHeader);
    out += '\n';
    for (const ManifestEntry& e : manifest) {
        out += e.isDirectory ? "d " : "f ";
        out += octal(e.mode & 07777);
        out += ' ';
        out += std::to_string(e.isDirectory ? 0 : e.size);
        out += ' ';
        appendEscaped(out, e.path);
        out += '\n';
    }
    // The count lets parseManifest notice lost lines.
    out += "end " + std::to_string(manifest.size()) + "\n";
    return out;
}

Result<Manifest> parseManifest(std::string_view text) {
    const std::size_t firstEnd = text.find('\n');
    if (firstEnd == std::string_view::npos) return fail("the manifest has no header line");
    const std::string_view header = text.substr(0, firstEnd);
    if (header != kHeader) {
        if (header.starts_with(kHeaderPrefix)) return fail("a manifest of another version", ErrorCode::NotFound);
        return fail("not a manifest");
    }
    text.remove_prefix(firstEnd + 1);

    Manifest manifest;
    std::set<std::string, std::less<>> directories;  // seen so far, as entries
    while (true) {
        const std::size_t end = text.find('\n');
        // Even the last line needs its newline, so "end 12" cut down to "end 1" is not taken for a
        // complete line.
        if (end == std::string_view::npos) return fail("the manifest breaks off");
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::string_view kind = nextField(line);
        if (kind == "end") {
            std::size_t count = 0;
            // Nothing may follow the end line.
            if (!parseNumber(line, count, 10) || count != manifest.size() || !text.empty()) {
                return fail("the manifest's end does not match it");
            }
            return manifest;
        }
        ManifestEntry entry;
        const std::string_view modeText = nextField(line);
        const std::string_view sizeText = nextField(line);
        unsigned mode = 0;
        // Once kind, mode and size are cut off, the rest of the line is the path, spaces included.
        // Four octal digits cannot exceed 07777, so the mode holds permission bits alone.
        if ((kind != "d" && kind != "f") || modeText.size() != 4 || !parseNumber(modeText, mode, 8) ||
            !parseNumber(sizeText, entry.size, 10) || !unescapePath(line, entry.path)) {
            return fail("line " + std::to_string(manifest.size() + 2) + " of the manifest is not an entry");
        }
        entry.isDirectory = kind == "d";
        entry.mode = static_cast<mode_t>(mode);
        if (entry.isDirectory && entry.size != 0) return fail("a directory with a size in the manifest");
        // Every entry's directory comes before it, so a check that goes in order has
        // seen it to be a real directory before it looks inside.
        const std::size_t slash = entry.path.rfind('/');
        // For "lib/server/x" this looks up "lib/server"; a name without a slash lies in the root
        // and needs no entry. Only directories are in the set, so a path below a file entry is
        // refused as well.
        if (slash != std::string::npos && !directories.contains(std::string_view(entry.path).substr(0, slash))) {
            return fail(entry.path + ": its directory is not listed before it in the manifest");
        }
        if (entry.isDirectory) directories.insert(entry.path);
        manifest.push_back(std::move(entry));
    }
}

Error writeManifest(const std::string& path, const Manifest& manifest) {
    const std::string part = path + ".part";
    const std::string text = serialiseManifest(manifest);
    Error err;
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        err = Error::fromErrno("open", part, errno);
    } else {
        err = fs::writeAll(fd, text, part);
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // an incomplete file.
        if (err.ok()) err = fs::syncData(fd, part);
        // Closes after a failed write too, but keeps the earlier error, which names the real
        // cause.
        if (::close(fd) != 0 && err.ok()) err = Error::fromErrno("close", part, errno);
    }
    if (err.ok()) err = fs::renamePath(part, path);
    if (err.ok()) err = fs::syncDirectory(fs::parentDir(path));
    // Also covers a failed directory sync, when the new manifest already stands at `path`: it is
    // removed again.
    if (err.failed()) {
        ::unlink(part.c_str());
        ::unlink(path.c_str());
    }
    return err;
}

TreeCheck checkTree(const std::string& root, const std::string& manifestPath) {
    const Result<std::string> text = readManifestFile(manifestPath);
    if (!text) {
        if (text.error().code() == ErrorCode::NotFound) return {TreeState::Unrecorded, {}};
        return {TreeState::Damaged, text.error().message()};
    }
    const Result<Manifest> manifest = parseManifest(*text);
    if (!manifest) {
        if (manifest.error().code() == ErrorCode::NotFound) return {TreeState::Unrecorded, {}};
        return {TreeState::Damaged, manifestPath + ": " + manifest.error().message()};
    }

    // The root itself as the install left it: a directory, not a link to one.
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFd < 0) return {TreeState::Damaged, Error::fromErrno("open", root, errno).message()};
    TreeCheck check{TreeState::Whole, {}};
    // Only listed entries are looked up, so extra files in the tree go unnoticed, and a manifest
    // without entries gives Whole.
    for (const ManifestEntry& e : *manifest) {
        struct stat st {};
        // The flag covers just the last name of the path; the directories before it were checked
        // in earlier rounds.
        if (::fstatat(rootFd, e.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            check = {TreeState::Damaged, Error::fromErrno("lstat", e.path, errno).message()};
            break;
        }
        const bool isDirectory = S_ISDIR(st.st_mode);
        // The second half catches links, sockets and the like where a file is recorded, as they
        // are not directories either.
        if (isDirectory != e.isDirectory || (!isDirectory && !S_ISREG(st.st_mode))) {
            check = {TreeState::Damaged, e.path + ": no longer a " + (e.isDirectory ? "directory" : "file")};
            break;
        }
        if ((st.st_mode & 07777) != e.mode) {
            check = {TreeState::Damaged, e.path + ": mode " + octal(st.st_mode & 07777) + ", recorded " + octal(e.mode)};
            break;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // A directory's st_size depends on the file system, so it is not compared with the
        // recorded 0.
        if (!e.isDirectory && size != e.size) {
            check = {TreeState::Damaged, e.path + ": " + describeSize(size) + ", recorded " + describeSize(e.size)};
            break;
        }
    }
    ::close(rootFd);
    return check;
}

}  // namespace tw::state
