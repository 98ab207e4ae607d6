// tw-latency-relay: a loopback TCP relay that delays each direction by a fixed time, so
// that fetch benchmarks see the round trips of a real network. It passes bytes through
// untouched (TLS included) and adds no bandwidth limit.
//
//   tw-latency-relay LISTEN_PORT TARGET_PORT ONE_WAY_MS
//
// Listens on 127.0.0.1:LISTEN_PORT and connects each client to 127.0.0.1:TARGET_PORT.
// Every chunk read on one side is written to the other ONE_WAY_MS after it arrived, so a
// round trip takes twice that. Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> chunks;
    bool closed = false;
};

// Reads `from` into the pipe, stamping each chunk with the time it may leave.
void reader(int from, Pipe& pipe, std::chrono::milliseconds delay) {
    std::string buf(1 << 20, '\0');
    for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(pipe.mu);
        if (n <= 0) {
            pipe.closed = true;
        } else {
            pipe.chunks.emplace_back(Clock::now() + delay, buf.substr(0, static_cast<std::size_t>(n)));
        }
        pipe.cv.notify_one();
        if (n <= 0) return;
    }
}

// Writes the pipe's chunks to `to` when their time comes; passes the end on as a FIN.
void writer(int to, Pipe& pipe) {
    for (;;) {
        std::unique_lock lock(pipe.mu);
        pipe.cv.wait(lock, [&] { return pipe.closed || !pipe.chunks.empty(); });
        if (pipe.chunks.empty()) {
            ::shutdown(to, SHUT_WR);
            return;
        }
        auto [due, bytes] = std::move(pipe.chunks.front());
        pipe.chunks.pop_front();
        lock.unlock();
        std::this_thread::sleep_until(due);
        std::string_view rest(bytes);
        while (!rest.empty()) {
            ssize_t n = ::write(to, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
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
