#include "node_response.h"

#include "core/text.h"
#include "failure.h"
#include "fetch_limits.h"

namespace tw::fetch::detail {

namespace {

Error pageTooLarge(const std::string& url) {
    return Error::failure(url + ": HTML page larger than " + std::to_string(kMaxPageBytes >> 20) + " MiB");
}

}  // namespace

Error statusError(const std::string& url, long status) {
    if (isSuccess(status)) return {};
    // Concatenated rather than formatted twice: the URL may itself hold "%d".
    return Error::failure(url + " -> http " + std::to_string(status), errorCodeForStatus(status));
}

bool isPageType(const std::string& contentType) {
    return text::toLowerUnicode(contentType).find("text/html") != std::string::npos;
}

Error NodeResponse::onHead(const ResponseHead& head) {
    status_ = head.status;
    retryAfter_ = head.retryAfterSeconds;
    if (observer_ && isRefusal(head.status))
        observer_->refused({url_, head.status, head.retryAfterSeconds, askedBy_ == AskedBy::Ahead});
    if (Error err = statusError(url_, head.status); err.failed()) return err;
    finalURL_ = head.effectiveURL;
    isPage_ = isPageType(head.contentType);
    if (isPage_) {
        if (head.declaredLength > kMaxPageBytes) return pageTooLarge(url_);
        // Room for the whole page at once where there is room for it, so that a big page
        // is not copied as it grows.
        if (head.declaredLength > 0 && (!pages_ || pages_->roomFor(head.declaredLength)))
            page_.reserve(static_cast<std::size_t>(head.declaredLength));
        return {};
    }
    Error err = file_.open(head.declaredLength);
    ourFailure_ = err.failed();
    return err;
}

Error NodeResponse::onBody(std::string_view chunk) {
    if (!isPage_) {
        Error err = file_.write(chunk);
        ourFailure_ = err.failed();
        return err;
    }
    if (static_cast<std::int64_t>(page_.size() + chunk.size()) > kMaxPageBytes) return pageTooLarge(url_);
    page_.append(chunk);
    if (pages_) pages_->add(static_cast<std::int64_t>(chunk.size()));
    return {};
}

void NodeResponse::reset() {
    status_ = 0;
    retryAfter_ = -1;
    isPage_ = false;
    ourFailure_ = false;
    page_.clear();
    finalURL_.clear();
}

}  // namespace tw::fetch::detail
