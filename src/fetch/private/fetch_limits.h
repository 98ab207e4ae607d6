// The limits of the fetch module's own making, each defined once.
#pragma once
#ifndef TW_FETCH_PRIVATE
#error "private to the fetch module"
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tw::fetch::detail {

// ---- Every request ---------------------------------------------------------------
// The time limits of the request conventions (tests may shorten them, test_hooks.h):
//   time limit   3,600 s for the whole request, from its start to the end of its body,
//                connecting and redirects included
//   connect      30 s to connect, TLS handshake included
//   stall        120 s without a byte from the server; the request then fails with
//                "no data from the server for 120 s"
inline constexpr long kTimeLimitSeconds = 3600;
inline constexpr long kConnectLimitSeconds = 30;
inline constexpr long kStallLimitSeconds = 120;
// A redirect chain holds at most 10 requests: the first and 9 redirects.
inline constexpr long kMaxRedirects = 9;

// ---- The mirror ------------------------------------------------------------------

// Listing pages are small; the cap only keeps a hostile server from filling memory with
// a "page". Files of any size are streamed to disk instead.
inline constexpr std::int64_t kMaxPageBytes = std::int64_t{64} << 20;

// Requests in flight: streams on one HTTP/2 connection (never more than the server's
// SETTINGS_MAX_CONCURRENT_STREAMS, which libcurl keeps to; nginx allows 128), connections
// to a server that speaks only HTTP/1.1 (browsers stop at six). A tree's requests cost a
// round trip per level only while a level fits in the streams in flight: 128 carry the
// levels of a runtime tree of about 500 nodes over a round trip of 150 ms.
inline constexpr std::size_t kMaxStreamsPerConnection = 128;
inline constexpr std::size_t kMaxHostConnections = 6;
// Connections to a server that multiplexes: one, as the protocol would have it. Over a
// link whose losses hold each connection's window down, the same streams spread over
// kSpreadConnections, since each connection then brings a window of its own.
inline constexpr std::size_t kConnections = 1;
inline constexpr std::size_t kSpreadConnections = 16;
// A big body over such a link races a copy of itself up to this size (Scheduler::rivalFor).
inline constexpr std::int64_t kMaxRivalBytes = std::int64_t{32} << 20;

// The look-ahead: nodes fetched and not yet stored, page bytes held in memory, and
// descriptors held by file bodies (never more than a quarter of RLIMIT_NOFILE). The walk
// may wait on the deepest branch of a tree while the rest of it arrives, so the bound on
// nodes is that of a big tree: a node held costs a record of about a kilobyte, its
// file's bytes wait on disk.
inline constexpr std::size_t kMaxAhead = 4096;
inline constexpr std::int64_t kMaxHeldPageBytes = std::int64_t{64} << 20;
inline constexpr std::size_t kMaxHeldDescriptors = 64;

// The pause before the walk's own request is asked again alone, after requests made
// ahead may have caused its failure: at least, and at most.
inline constexpr std::chrono::milliseconds kMinPauseBeforeAlone{100};
inline constexpr std::chrono::seconds kMaxPauseBeforeAlone{10};

}  // namespace tw::fetch::detail
