/*
 * Builds errors from errno values and adds context to existing ones, keeping the code that callers
 * use to decide on a retry.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace tw {

ErrorCode codeForErrno(int errnum) {
    switch (errnum) {
        case ENOENT:
            return ErrorCode::NotFound;
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Where both names share one value, as on Linux, a second case label would not compile.
        case EWOULDBLOCK:
#endif
        case EBUSY:
        case ETIMEDOUT:
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case ENETDOWN:
        case ENETUNREACH:
        case ENETRESET:
        case EHOSTDOWN:
        case EHOSTUNREACH:
            return ErrorCode::Transient;
        default:
            return ErrorCode::Other;
    }
}

Error Error::fromErrno(std::string_view operation, std::string_view path, int errnum) {
    std::string msg;
    msg.reserve(operation.size() + path.size() + 40);
    msg.append(operation).append(" ").append(path).append(": ");
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    msg.append(strerror_r(errnum, buf, sizeof buf));
    return failure(std::move(msg), codeForErrno(errnum));
}

Error Error::wrap(std::string_view format) const {
    if (ok()) return {};
    std::string out(format);
    // Only the first "%w" is replaced, and the inserted message is not searched again. Without a
    // placeholder, "cannot save" around "disk full" becomes "cannot save: disk full".
    if (auto at = out.find("%w"); at != std::string::npos) {
        out.replace(at, 2, message_);
    } else {
        out.append(": ").append(message_);
    }
    return Error(code_, std::move(out));
}

}  // namespace tw
