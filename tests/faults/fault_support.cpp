/*
 * Makes real faults for the tests: a tmpfs of 64 KiB, a limit on file size, certificates with
 * chosen dates, and a port that hangs up or never accepts. The disk, the limit and the listener
 * are set up by a constructor and undone by the destructor, so a fault lasts as long as its
 * object. Certificates are signed with the CA of testPki() and stay behind as files.
 */
#include "faults/fault_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "support/test_util.h"
#include "support/tls_server.h"

namespace tw::test {

namespace fs = std::filesystem;

// ---- SmallDisk -------------------------------------------------------------

SmallDisk::SmallDisk(Access access) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tw-disk-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << tmpl;
        return;
    }
    // Set only once the directory exists; an empty path_ tells the destructor that there is
    // nothing to remove.
    path_ = tmpl;
    const unsigned long flags = access == Access::ReadOnly ? MS_RDONLY : 0;
    // Mounting needs privileges that a test run may lack, so a refusal is kept in reason_ and is
    // not a test failure. The directory is still removed at the end.
    if (::mount("tw-small-disk", path_.c_str(), "tmpfs", flags, "size=64k,mode=0755") != 0) {
        reason_ = std::string("mount -t tmpfs refused: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    if (path_.empty()) return;
    // MNT_DETACH unhooks the tree at once even if a file in it is still open, where a plain
    // unmount would fail as busy.
    if (mounted_ && ::umount2(path_.c_str(), MNT_DETACH) != 0) {
        ADD_FAILURE() << "cannot unmount " << path_ << ": " << std::strerror(errno);
        return;  // never remove what may still be the mounted tree's contents
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// ---- FileSizeLimit ---------------------------------------------------------

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ kills a process that writes past the limit. Ignored, it lets the write
    // fail with EFBIG, which the code under test can report. This comes before the limit is
    // lowered.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &oldAction_);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    // Only the soft limit goes down: without privileges a lowered hard limit could not be raised
    // again. The limit holds for the whole process, not just this thread.
    lowered.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
}

FileSizeLimit::~FileSizeLimit() {
    // Undone in reverse order, so that the signal is still ignored while the low limit is in
    // force.
    if (::setrlimit(RLIMIT_FSIZE, &old_) != 0) ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
    ::sigaction(SIGXFSZ, &oldAction_, nullptr);
}

// ---- makeCertificate -------------------------------------------------------

namespace {

// The free function is a template argument, so the deleter holds no state and the unique_ptr needs
// no deleter passed in.
template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;

// Null means either that the file did not open or that it holds no readable certificate;
// makeCertificate checks for both at once.
X509Ptr readCertificate(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

KeyPtr readKey(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return key;
}

bool addExtension(X509* cert, X509V3_CTX& ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not it was added. The
    // -1 appends it.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

}  // namespace

// The dates are days from now: -30 and -1 give a certificate that was valid for 29 days and
// expired yesterday. On failure the test is marked failed and the paths are returned all the same.
CertificateFiles makeCertificate(const std::string& dir, const std::string& name, long notBeforeDays,
                                 long notAfterDays) {
    const TestPki& pki = testPki();
    CertificateFiles files{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
    X509Ptr ca = readCertificate(pki.caFile);
    KeyPtr caKey = readKey(pki.dir + "/test-ca.key");
    KeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    if (!ca || !caKey || !key || !cert) {
        ADD_FAILURE() << "cannot load the test CA or make a key";
        return files;
    }
    // Static, so that certificates from one CA get different serial numbers within a run; the
    // first is 7001.
    static long serial = 7000;
    // The version field counts from zero: 2 means X.509 v3, which extensions require. The &&
    // chain, carried on through ok below, skips the remaining steps after the first failure.
    bool ok = X509_set_version(cert.get(), 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeDays * 86400) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterDays * 86400) != nullptr &&
              X509_set_pubkey(cert.get(), key.get()) == 1 &&
              X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())) == 1;
    // This pointer belongs to the certificate: the entry is added in place and nothing is freed.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    ok = ok && X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1;
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, ca.get(), cert.get(), nullptr, nullptr, 0);
    // Signing comes last because the signature covers all the fields and extensions set before it.
    ok = ok && addExtension(cert.get(), ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
         addExtension(cert.get(), ctx, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         addExtension(cert.get(), ctx, NID_ext_key_usage, "serverAuth") &&
         X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0;
    if (!ok) {
        ADD_FAILURE() << "cannot build the certificate " << name;
        return files;
    }
    FILE* out = std::fopen(files.certFile.c_str(), "w");
    FILE* keyOut = std::fopen(files.keyFile.c_str(), "w");
    // The new certificate must come before its CA in the file, the order in which a chain is read.
    ok = out && keyOut && PEM_write_X509(out, cert.get()) == 1 && PEM_write_X509(out, ca.get()) == 1 &&
         PEM_write_PrivateKey(keyOut, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (out) std::fclose(out);
    if (keyOut) std::fclose(keyOut);
    if (!ok) ADD_FAILURE() << "cannot write " << files.certFile;
    return files;
}

// ---- PlainListener ---------------------------------------------------------

PlainListener::PlainListener(Accept accept) {
    const Listener listener = listenOnLoopback(64);
    if (listener.fd < 0) return;
    fd_ = listener.fd;
    port_ = listener.port;
    // The kernel still completes connections from the backlog, so a client gets connected but
    // never receives a byte.
    if (accept == Accept::Never) return;
    thread_ = std::thread([this] {
        while (!stopping_.load()) {
            pollfd p{fd_, POLLIN, 0};
            // The wait ends after 20 ms so that the loop sees stopping_; a blocking accept could
            // keep the destructor's join waiting forever.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Counted before the close, so a client that has seen the hang-up is already in the
            // count.
            ++count_;
            ::close(c);
        }
    });
}

PlainListener::~PlainListener() {
    // The thread uses fd_ until it ends, so the descriptor is closed only after the join. With
    // Accept::Never there is no thread to join.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

// ---- pathsBelow ------------------------------------------------------------

std::set<std::string> pathsBelow(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    // Symbolic links to directories are listed but not entered. An error ends the walk through ec
    // instead of throwing, and the paths found so far are returned.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        out.insert(it->path().string());
    }
    if (ec) ADD_FAILURE() << "cannot walk " << root << ": " << ec.message();
    return out;
}

}  // namespace tw::test
