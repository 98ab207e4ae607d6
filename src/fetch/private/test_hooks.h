// Hooks for the fetch module's own tests, kept out of its public headers.
#pragma once
#ifndef TW_FETCH_PRIVATE
#error "private to the fetch module"
#endif

namespace tw::fetch {

// Tests only: replace the limits of a request, so that their ends can be seen; 0
// restores the default. They take effect for requests started afterwards.
//   time limit   3,600 s for the whole request, body included
//   connect      30 s to connect, TLS handshake included
//   stall        120 s without a byte from the server; the request then fails with
//                "no data from the server for 120 s"
void overrideTimeLimitForTests(long seconds);
void overrideConnectLimitForTests(long seconds);
void overrideStallLimitForTests(long seconds);

}  // namespace tw::fetch
