#include "core/error.h"

#include <cstring>

namespace tw {

Error Error::fromErrno(std::string_view operation, std::string_view path, int errnum) {
    std::string msg;
    msg.reserve(operation.size() + path.size() + 40);
    msg.append(operation).append(" ").append(path).append(": ");
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    msg.append(strerror_r(errnum, buf, sizeof buf));
    return Error(std::move(msg));
}

const std::string& Error::message() const {
    static const std::string empty;
    return message_ ? *message_ : empty;
}

Error Error::wrap(std::string_view format) const {
    if (ok()) return {};
    std::string out(format);
    if (auto at = out.find("%w"); at != std::string::npos) {
        out.replace(at, 2, *message_);
    } else {
        out.append(": ").append(*message_);
    }
    return Error(std::move(out));
}

}  // namespace tw
