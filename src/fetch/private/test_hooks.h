// Hooks for the fetch module's own tests, kept out of its public headers.
#pragma once
#ifndef TW_FETCH_PRIVATE
#error "private to the fetch module"
#endif

namespace tw::fetch {

// Tests only: replace the time limits of a request (fetch_limits.h), so that their ends
// can be seen; 0 restores the default. They take effect for requests started afterwards.
void overrideTimeLimitForTests(long seconds);
void overrideConnectLimitForTests(long seconds);
void overrideStallLimitForTests(long seconds);

}  // namespace tw::fetch
