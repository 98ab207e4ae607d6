// The one error value of Tarnwhistle.
//
// An Error is empty on success and otherwise carries a message. Results that carry a
// value are std::expected<T, Error>. Failures are returned, never thrown across module
// boundaries: library exceptions are caught at the edge and turned into an Error.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

class [[nodiscard]] Error {
public:
    // Success.
    Error() = default;

    // A failure with this message. An empty message is still a failure.
    static Error failure(std::string message) { return Error(std::move(message)); }

    // "open /a/b: No such file or directory": the operation, the path and the
    // platform's reason, the way file-system failures reach the user.
    static Error fromErrno(std::string_view operation, std::string_view path, int errnum);

    bool ok() const { return !message_.has_value(); }
    bool failed() const { return message_.has_value(); }
    explicit operator bool() const { return failed(); }

    // The message; empty for success.
    const std::string& message() const;

    // A new error whose message is `format` with the first "%w" replaced by this
    // error's message ("failed to download Launcher.jar: %w"). Success stays success.
    Error wrap(std::string_view format) const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    explicit Error(std::string message) : message_(std::move(message)) {}
    std::optional<std::string> message_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error::failure(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace tw
