// tw-fetch: drives the fetch module from the command line, for benchmarks and manual
// checks against a server. Trusts what the build trusts (TARNWHISTLE_CA_FILE).
//
//   tw-fetch get URL FILE      prints each progress fraction on its own line
//   tw-fetch mirror URL DIR    prints the URL of each stored file on its own line
//   tw-fetch mirror-sequential URL DIR
//                              the same, one request at a time (the reference engine)
//
// Exit status 0 on success, 1 with the error on stderr, 2 for a usage error (an empty
// FILE or DIR included).
#include <cstdio>
#include <string>
#include <string_view>

#include "core/build_config.h"
#include "fetch/download.h"
#include "fetch/http.h"
#include "fetch/mirror.h"

namespace {

int usage() {
    std::fputs("usage: tw-fetch get URL FILE\n       tw-fetch mirror URL DIR\n"
               "       tw-fetch mirror-sequential URL DIR\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tw::fetch::globalInit();
    if (argc != 4) return usage();
    const std::string_view command = argv[1];
    const std::string url = argv[2];
    const std::string path = argv[3];
    // An empty path would put the files at the root of the file system.
    if (path.empty()) {
        std::fputs("tw-fetch: the destination is empty\n", stderr);
        return usage();
    }

    // Output goes through stdio's buffer: a line per chunk or per file would otherwise
    // cost a system call each.
    const tw::fetch::TlsTrust trust{std::string(tw::build::caFile())};
    tw::Error err;
    if (command == "get") {
        err = tw::fetch::downloadWithProgress(url, path, [](double f) { std::printf("%.17g\n", f); }, trust);
    } else if (command == "mirror" || command == "mirror-sequential") {
        const auto engine =
            command == "mirror" ? tw::fetch::MirrorEngine::Pipelined : tw::fetch::MirrorEngine::Sequential;
        err = tw::fetch::downloadDirectoryTree(
            url, path, [](const std::string& u) { std::printf("%s\n", u.c_str()); }, trust, engine);
    } else {
        return usage();
    }
    std::fflush(stdout);
    if (err.failed()) {
        std::fprintf(stderr, "tw-fetch: %s\n", err.message().c_str());
        return 1;
    }
    return 0;
}
