// The one error value of Tarnwhistle.
//
// An Error is empty on success and otherwise carries a message and a code. Results that
// carry a value are std::expected<T, Error>. Failures are returned, never thrown across
// module boundaries: library exceptions are caught at the edge and turned into an Error.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tw {

// What kind of failure an Error is, for code that decides what to do next (retry or give
// up); the message is for people. Set where the error is made, kept by wrap(). Nothing
// is ever cancelled (closing the window ends the process where it stands), so there is
// no kind for it.
enum class ErrorCode {
    Ok,         // success, and only success
    Other,      // none of the kinds below; doing the same again will fail the same way
    Transient,  // the caller may retry just the failing call: a lost or refused
                // connection, a time-out, a server error (5xx, 408, 429), EINTR, EAGAIN
    NotFound,   // what was asked for does not exist: ENOENT, HTTP 404 and 410
};

class [[nodiscard]] Error {
public:
    // Success.
    Error() = default;

    // A failure with this message. An empty message is still a failure; so is Ok, which
    // becomes Other.
    static Error failure(std::string message, ErrorCode code = ErrorCode::Other) {
        return Error(code == ErrorCode::Ok ? ErrorCode::Other : code, std::move(message));
    }

    // "open /a/b: No such file or directory": the operation, the path and the
    // platform's reason, the way file-system failures reach the user. The code follows
    // from `errnum` (see codeForErrno).
    static Error fromErrno(std::string_view operation, std::string_view path, int errnum);

    bool ok() const { return code_ == ErrorCode::Ok; }
    bool failed() const { return code_ != ErrorCode::Ok; }
    ErrorCode code() const { return code_; }

    // The message; empty for success.
    const std::string& message() const { return message_; }

    // A new error with this error's code, whose message is `format` with the first "%w"
    // replaced by this error's message ("failed to download Launcher.jar: %w"). Success
    // stays success.
    Error wrap(std::string_view format) const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}
    ErrorCode code_ = ErrorCode::Ok;
    std::string message_;
};

// NotFound for ENOENT; Transient for the errors that say "not now" (EINTR, EAGAIN, EBUSY,
// a time-out, a network that is down, a connection refused or reset); Other for the rest.
ErrorCode codeForErrno(int errnum);

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> fail(std::string message, ErrorCode code = ErrorCode::Other) {
    return std::unexpected(Error::failure(std::move(message), code));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace tw
