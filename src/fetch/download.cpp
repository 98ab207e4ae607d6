#include "fetch/download.h"

#include "core/fs.h"
#include "core/text.h"
#include "failure.h"
#include "part_file.h"

namespace tw::fetch {

namespace {

class DownloadSink final : public ResponseSink {
public:
    DownloadSink(const std::string& target, const ProgressFn& progress) : target_(target), progress_(progress) {}

    Error onHead(const ResponseHead& head) override {
        if (!detail::isSuccess(head.status)) {
            return Error::failure(text::replaceFirstD("http %d", head.status), detail::errorCodeForStatus(head.status));
        }
        declared_ = head.declaredLength;
        if (Error err = part_.open(target_); err.failed()) return err;
        opened_ = true;
        return {};
    }

    Error onBody(std::string_view chunk) override {
        if (Error err = part_.write(chunk); err.failed()) return err;
        total_ += static_cast<std::int64_t>(chunk.size());
        // The test skips both -1 (no declared length) and 0, which would divide by zero. With
        // 200000 bytes declared, a first chunk of 65536 reports 0.32768.
        if (declared_ > 0 && progress_) progress_(static_cast<double>(total_) / static_cast<double>(declared_));
        return {};
    }

    // The target gets its name only once its bytes are on disk, and the name is on disk
    // before success is reported: a file renamed straight after its last write can come
    // back empty after a power cut, under its new name.
    Error finish() {
        if (Error err = part_.sync(); err.failed()) return err;
        if (Error err = part_.finish(); err.failed()) return err;
        return fs::syncDirectory(fs::parentDir(target_));
    }
    bool opened() const { return opened_; }

private:
    const std::string& target_;
    const ProgressFn& progress_;
    PartFile part_;
    bool opened_ = false;
    std::int64_t declared_ = -1;
    std::int64_t total_ = 0;
};

}  // namespace

Error downloadWithProgress(const std::string& url, const std::string& target, const ProgressFn& progress,
                           const TlsTrust& trust) {
    HttpClient client(trust);
    DownloadSink sink(target, progress);
    if (Error err = client.get(url, sink); err.failed()) return err;
    // A 2xx always reaches onHead, which opened the ".part" file.
    if (!sink.opened()) return Error::failure("GET \"" + url + "\": no response");
    // Reached only once get() has succeeded, so a body that broke off never replaces the target.
    return sink.finish();
}

}  // namespace tw::fetch
