#include "state/settings.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/text.h"

namespace tw::state {

namespace {

// Watches the parse for top-level members named auto_launch and keeps the last boolean
// one. It builds no tree, and the parser keeps its nesting on the heap, so deeply
// nested or very long files cost memory in proportion to their size and no stack.
class AutoLaunchReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<bool> found;

    bool null() override { return value(); }
    bool boolean(bool v) override {
        if (depth_ == 1 && memberCounts_) found = v;
        return value();
    }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        // Keys at depth 1 are members of the top-level value, which is then an object.
        if (depth_ == 1) memberCounts_ = text::equalsIgnoreAsciiCase(name, "auto_launch");
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool value() {
        memberCounts_ = false;
        return true;
    }
    bool open() {
        memberCounts_ = false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool memberCounts_ = false;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The whole file, or nothing when it cannot be read, is not a regular file (a FIFO or
// a device would block or never end) or is larger than kMaxSettingsBytes.
std::optional<std::string> readSettingsFile(const std::string& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= kMaxSettingsBytes) {
        text.emplace();
        char buf[16384];
        while (true) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                text.reset();
                break;
            }
            text->append(buf, static_cast<std::size_t>(n));
            if (text->size() > kMaxSettingsBytes) {  // grew while being read
                text.reset();
                break;
            }
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

bool parseAutoLaunch(std::string_view text) {
    // The parser skips a byte-order mark by itself, and it takes a NUL byte for the end
    // of the input; neither can stand in valid JSON text.
    if (text.starts_with(kByteOrderMark) || text.find('\0') != std::string_view::npos) return true;
    AutoLaunchReader reader;
    try {
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) return true;
    } catch (...) {  // out of memory: as good as unreadable
        return true;
    }
    return reader.found.value_or(true);
}

void loadSettings(const std::string& path, Settings& into) {
    const std::optional<std::string> text = readSettingsFile(path);
    into.AutoLaunch.store(text ? parseAutoLaunch(*text) : true);
}

Error saveSettings(const std::string& path, const Settings& settings) {
    const std::string_view bytes = settings.AutoLaunch.load() ? "{\n  \"auto_launch\": true\n}"
                                                              : "{\n  \"auto_launch\": false\n}";
    // O_NONBLOCK: a FIFO without a reader fails at once instead of blocking the UI thread.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return Error::fromErrno("open", path, errno);
    Error err = fs::writeAll(fd, bytes, path);
    if (::close(fd) != 0 && err.ok()) err = Error::fromErrno("close", path, errno);
    return err;
}

Error syncSettings(const std::string& path) {
    // O_NONBLOCK: whatever stands there now, a FIFO among them, opening it never waits.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Error::fromErrno("open", path, errno);
    struct stat st {};
    Error err;
    if (::fstat(fd, &st) != 0) {
        err = Error::fromErrno("fstat", path, errno);
    } else if (S_ISREG(st.st_mode)) {
        err = fs::syncData(fd, path);
    }
    ::close(fd);
    // The name too: the first save creates the file.
    if (err.ok()) err = fs::syncDirectory(fs::parentDir(path));
    return err;
}

void onAutoLaunchChanged(Settings& settings, const std::string& settingsPath, bool ticked,
                         const RunElsewhere& elsewhere) {
    settings.AutoLaunch.store(ticked);
    // A failed save is not the user's business: the value still holds for this run.
    if (saveSettings(settingsPath, settings).failed()) return;
    elsewhere([settingsPath] { (void)syncSettings(settingsPath); });
}

}  // namespace tw::state
