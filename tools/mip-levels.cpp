// tw-mip-levels PNG OUT: decodes PNG and writes its levels below full size (the record
// MipChain::belowBaseBytes makes) to OUT. Run by the build for the background picture,
// with the program's own decoder and reduction, so the embedded levels are exactly the
// ones the program would compute.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shell/picture.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tw-mip-levels PNG OUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<unsigned char> png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "tw-mip-levels: cannot read %s\n", argv[1]);
        return 1;
    }
    const tw::Result<tw::shell::MipChain> chain = tw::shell::decodeMipChain(png);
    if (!chain) {
        std::fprintf(stderr, "tw-mip-levels: %s: %s\n", argv[1], chain.error().message().c_str());
        return 1;
    }
    const std::vector<std::uint8_t> record = chain->belowBaseBytes();
    if (!tw::shell::MipChain::belowBaseFrom(record)) {
        std::fprintf(stderr, "tw-mip-levels: %s has no level below its full size\n", argv[1]);
        return 1;
    }
    const std::string partial = std::string(argv[2]) + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
        if (!out.good()) {
            std::fprintf(stderr, "tw-mip-levels: cannot write %s\n", partial.c_str());
            return 1;
        }
    }
    if (std::rename(partial.c_str(), argv[2]) != 0) {
        std::perror("tw-mip-levels: rename");
        return 1;
    }
    return 0;
}
