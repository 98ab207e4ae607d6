// Real faults for the fault and security tests: a file system that fills up, a
// certificate that has expired, a plain-HTTP listener that must never be reached.
//
//   SmallDisk       a directory on a file system of its own, 64 KiB large
//   FileSizeLimit   RLIMIT_FSIZE for a span of code, so write(2) fails with EFBIG
//   makeCertificate a server certificate of the test CA with chosen validity dates
//   PlainListener   a TCP port on 127.0.0.1 that counts the connections made to it, or
//                   one that never answers
//   pathsBelow      every path below a directory, for "nothing escaped" checks
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <csignal>

#include <set>
#include <string>
#include <thread>

namespace tw::test {

// A 64 KiB tmpfs mounted on a fresh temp directory, unmounted again when destroyed.
// Mounting needs CAP_SYS_ADMIN; `mounted()` is false (and `reason()` says why) where the
// sandbox refuses it.
class SmallDisk {
public:
    enum class Access { ReadWrite, ReadOnly };
    explicit SmallDisk(Access access = Access::ReadWrite);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string reason_;
    bool mounted_ = false;
};

// While alive, no file of this process (or of a child it starts) may grow beyond
// `bytes`: a write that would cross the limit writes what fits, the next one fails with
// EFBIG. SIGXFSZ is ignored meanwhile, so the failure is an error return, not a kill.
// Only the soft limit is lowered, so it can be raised again.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    struct sigaction oldAction_ {};
};

struct CertificateFiles {
    std::string certFile;  // leaf followed by the test CA
    std::string keyFile;
};

// A certificate for localhost and 127.0.0.1, signed by testPki()'s CA, valid from
// `notBeforeDays` to `notAfterDays` days from now (negative: in the past). Made with
// the OpenSSL library, since the openssl 3.0 command line cannot date a certificate
// back. Written to `dir` as <name>.pem and <name>.key.
CertificateFiles makeCertificate(const std::string& dir, const std::string& name, long notBeforeDays,
                                 long notAfterDays);

// A listening socket on 127.0.0.1 that counts the connections made to it and closes
// each at once, so that a client that should never have come fails fast instead of
// waiting for an answer. Made with Accept::Never, it listens and never accepts: the
// kernel completes the TCP handshake, and a TLS handshake then waits for an answer that
// never comes.
class PlainListener {
public:
    enum class Accept { AndClose, Never };
    explicit PlainListener(Accept accept = Accept::AndClose);
    ~PlainListener();
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;

    int port() const { return port_; }
    int connections() const { return count_.load(); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> count_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Every path below `root`, absolute, not following links; directories included.
std::set<std::string> pathsBelow(const std::string& root);

}  // namespace tw::test
