// How a request ended, classified once: what a failure says about another attempt
// (FailureCause), the kind of Error a user's caller gets from it (errorCodeFor), and
// what a status means (success, refusal, its kind).
#pragma once
#ifndef TW_FETCH_PRIVATE
#error "private to the fetch module"
#endif

#include "core/error.h"

namespace tw::fetch::detail {

enum class FailureCause {
    None,             // no failure, or the sink's own (a status, a write)
    Connect,          // no connection was made: the name, a refused or unreachable server
    ConnectionBroke,  // the connection under it broke (a reset, GOAWAY, closed early):
                      // every stream on it fails alike, so another stream may be the cause
    StreamReset,      // the server reset this stream alone
    TimeLimit,        // the connect limit, the time limit or the stall limit ran out
    Other,            // the request itself, the server's name or certificate, our side
};

// A failure of the connection or of the transfer may pass when the same request is sent
// again: Transient. The rest (the request, the certificate, the redirect chain, our
// side) fails the same way again: Other.
inline ErrorCode errorCodeFor(FailureCause cause) {
    switch (cause) {
        case FailureCause::Connect:
        case FailureCause::ConnectionBroke:
        case FailureCause::StreamReset:
        case FailureCause::TimeLimit:
            return ErrorCode::Transient;
        case FailureCause::None:
        case FailureCause::Other:
            break;
    }
    return ErrorCode::Other;
}

// The final response's status lies from 200 to 299.
inline bool isSuccess(long status) { return status >= 200 && status <= 299; }

// The server refused the request for now, because of what else it is serving (503, 429).
inline bool isRefusal(long status) { return status == 503 || status == 429; }

// The kind of failure a final status outside 200..299 is: NotFound for 404 and 410,
// Transient for 408, 429 and 5xx, Other for the rest.
inline ErrorCode errorCodeForStatus(long status) {
    if (status == 404 || status == 410) return ErrorCode::NotFound;
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return ErrorCode::Transient;
    return ErrorCode::Other;
}

}  // namespace tw::fetch::detail
