#include "fetch/download.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/build_config.h"
#include "core/text.h"
#include "fetch/http.h"

namespace tw::fetch {

TlsTrust TlsTrust::fromBuild() { return TlsTrust{std::string(build::caFile())}; }

namespace detail {

std::string parentDir(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    auto end = path.find_last_not_of('/', slash);
    if (end == std::string::npos) return "/";
    return path.substr(0, end + 1);
}

Error makeDirs(const std::string& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Error::fromErrno("mkdir", dir, ENOTDIR);
    }
    if (Error err = makeDirs(parentDir(dir))) return err;
    if (::mkdir(dir.c_str(), 0755) == 0) return {};
    const int saved = errno;
    // Someone (or an earlier "a/b/.." step) made it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno("mkdir", dir, saved);
}

PartFile::~PartFile() {
    if (fd_ >= 0) ::close(fd_);
}

Error PartFile::open(const std::string& target) {
    target_ = target;
    part_ = target + ".part";
    if (Error err = makeDirs(parentDir(target))) return err;
    fd_ = ::open(part_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return Error::fromErrno("open", part_, errno);
    return {};
}

Error PartFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno("write", part_, errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Error PartFile::finish() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error::fromErrno("close", part_, errno);
    if (::rename(part_.c_str(), target_.c_str()) != 0)
        return Error::fromErrno("rename", part_ + " " + target_, errno);
    return {};
}

}  // namespace detail

namespace {

class DownloadSink final : public ResponseSink {
public:
    DownloadSink(const std::string& target, const ProgressFn& progress) : target_(target), progress_(progress) {}

    Error onHead(const ResponseHead& head) override {
        if (head.status < 200 || head.status > 299) return Error::failure(text::formatD("http %d", head.status));
        declared_ = head.declaredLength;
        if (Error err = part_.open(target_)) return err;
        opened_ = true;
        return {};
    }

    Error onBody(std::string_view chunk) override {
        if (Error err = part_.write(chunk)) return err;
        total_ += static_cast<std::int64_t>(chunk.size());
        if (declared_ > 0 && progress_) progress_(static_cast<double>(total_) / static_cast<double>(declared_));
        return {};
    }

    Error finish() { return part_.finish(); }
    bool opened() const { return opened_; }

private:
    const std::string& target_;
    const ProgressFn& progress_;
    detail::PartFile part_;
    bool opened_ = false;
    std::int64_t declared_ = -1;
    std::int64_t total_ = 0;
};

}  // namespace

Error downloadWithProgress(const std::string& url, const std::string& target, const ProgressFn& progress,
                           const TlsTrust& trust) {
    HttpClient client(trust);
    DownloadSink sink(target, progress);
    if (Error err = client.get(url, sink)) return err;
    // A 2xx always reaches onHead, which opened the ".part" file.
    if (!sink.opened()) return Error::failure("GET \"" + url + "\": no response");
    return sink.finish();
}

}  // namespace tw::fetch
