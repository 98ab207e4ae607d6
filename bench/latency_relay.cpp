// tw-latency-relay: a loopback TCP relay that delays each direction by a fixed time, so
// that fetch benchmarks see the round trips of a real network. It passes bytes through
// untouched (TLS included) and adds no bandwidth limit.
//
//   tw-latency-relay LISTEN_PORT TARGET_PORT ONE_WAY_MS
//
// Listens on 127.0.0.1:LISTEN_PORT and connects each client to 127.0.0.1:TARGET_PORT.
// Every chunk read on one side is written to the other ONE_WAY_MS after it arrived, so a
// round trip takes twice that. Each direction holds at most 32 MiB in transit; past that
// the relay stops reading and the sender feels TCP's back-pressure. Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// One direction of a connection: a ring of bytes read and not yet written, and the
// times at which they may leave. Reusing one buffer keeps the relay's own cost (and so
// its share of a shared machine's cores) small next to the programs being measured.
struct Pipe {
    // More than a 50 ms round trip holds at the speed of loopback TLS on a small
    // machine (an HTTP/2 client's window of 32 MiB queued at most 24 MB in a relay
    // without bound); pages are touched only as the ring fills.
    static constexpr std::size_t kRing = std::size_t{32} << 20;
    std::mutex mu;
    std::condition_variable readable, writable;
    std::unique_ptr<char[]> ring{new char[kRing]};
    std::uint64_t readTotal = 0;   // bytes put into the ring so far
    std::uint64_t writeTotal = 0;  // bytes taken out of it
    // (readTotal after a read, time those bytes may leave), oldest first.
    std::deque<std::pair<std::uint64_t, Clock::time_point>> marks;
    bool closed = false;
};

// Reads `from` into the ring, stamping each read with the time it may leave. A full
// ring stops the reading, so the sender feels back-pressure as from a real link.
void reader(int from, Pipe& pipe, std::chrono::milliseconds delay) {
    for (;;) {
        std::size_t at = 0, room = 0;
        {
            std::unique_lock lock(pipe.mu);
            pipe.writable.wait(lock, [&] { return pipe.readTotal - pipe.writeTotal < Pipe::kRing; });
            at = pipe.readTotal % Pipe::kRing;
            room = std::min(Pipe::kRing - at, Pipe::kRing - (pipe.readTotal - pipe.writeTotal));
        }
        // Only the reader writes into [at, at + room): the writer never reads past readTotal.
        ssize_t n = ::read(from, pipe.ring.get() + at, room);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(pipe.mu);
        if (n <= 0) {
            pipe.closed = true;
        } else {
            pipe.readTotal += static_cast<std::uint64_t>(n);
            pipe.marks.emplace_back(pipe.readTotal, Clock::now() + delay);
        }
        pipe.readable.notify_one();
        if (n <= 0) return;
    }
}

// Writes the ring's bytes to `to` when their time comes, everything that is due in one
// go; passes the end on as a FIN.
void writer(int to, Pipe& pipe) {
    for (;;) {
        std::uint64_t upTo = 0;
        {
            std::unique_lock lock(pipe.mu);
            pipe.readable.wait(lock, [&] { return pipe.closed || !pipe.marks.empty(); });
            if (pipe.marks.empty()) {
                lock.unlock();
                ::shutdown(to, SHUT_WR);
                return;
            }
            const Clock::time_point due = pipe.marks.front().second;
            lock.unlock();
            std::this_thread::sleep_until(due);
            lock.lock();
            const Clock::time_point now = Clock::now();
            while (!pipe.marks.empty() && pipe.marks.front().second <= now) {
                upTo = pipe.marks.front().first;
                pipe.marks.pop_front();
            }
        }
        std::uint64_t done = pipe.writeTotal;
        while (done < upTo) {
            const std::size_t at = done % Pipe::kRing;
            const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(upTo - done, Pipe::kRing - at));
            ssize_t n = ::write(to, pipe.ring.get() + at, len);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::uint64_t>(n);
            std::lock_guard lock(pipe.mu);
            pipe.writeTotal = done;
            pipe.writable.notify_one();
        }
    }
}

void relay(int client, int targetPort, std::chrono::milliseconds delay) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(targetPort));
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        return;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Pipe up, down;
    std::thread t1(reader, client, std::ref(up), delay);
    std::thread t2(writer, server, std::ref(up));
    std::thread t3(reader, server, std::ref(down), delay);
    std::thread t4(writer, client, std::ref(down));
    t1.join();
    t2.join();
    t3.join();
    t4.join();
    ::close(client);
    ::close(server);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: tw-latency-relay LISTEN_PORT TARGET_PORT ONE_WAY_MS\n", stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const int listenPort = std::atoi(argv[1]);
    const int targetPort = std::atoi(argv[2]);
    const std::chrono::milliseconds delay(std::atoi(argv[3]));

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(listenPort));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        std::perror("tw-latency-relay: listen");
        return 1;
    }
    for (;;) {
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::thread(relay, client, targetPort, delay).detach();
    }
}
