#include "shell/program_cache.h"

#include <cstring>

namespace tw::shell {
namespace {

constexpr std::string_view kMagic = "TWGLPRG1";

// FNV-1a, 64 bits: a torn or bit-flipped file is told from a whole one. It is no
// defence against someone who may write the user's cache directory, and needs not be:
// they could as well replace the program.
std::uint64_t checksum(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

template <typename T>
void put(std::string& out, T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.append(raw, sizeof(T));
}

template <typename T>
bool take(std::string_view& in, T& value) {
    if (in.size() < sizeof(T)) return false;
    std::memcpy(&value, in.data(), sizeof(T));
    in.remove_prefix(sizeof(T));
    return true;
}

}  // namespace

// Layout: magic, driver length (u64), driver, format (u32), binary length (u64), binary,
// then the checksum (u64) of everything before it. Native byte order: the file never
// leaves the machine, and another machine's driver would not take it anyway.
std::string encodeProgramCache(std::string_view driver, const ProgramBinary& binary) {
    std::string out(kMagic);
    put<std::uint64_t>(out, driver.size());
    out.append(driver);
    put<std::uint32_t>(out, binary.format);
    put<std::uint64_t>(out, binary.bytes.size());
    out.append(binary.bytes);
    put<std::uint64_t>(out, checksum(out));
    return out;
}

std::optional<ProgramBinary> decodeProgramCache(std::string_view file, std::string_view driver) {
    if (file.size() < kMagic.size() + sizeof(std::uint64_t)) return std::nullopt;
    std::string_view body = file.substr(0, file.size() - sizeof(std::uint64_t));
    std::string_view tail = file.substr(body.size());
    std::uint64_t sum = 0;
    if (!take(tail, sum) || sum != checksum(body)) return std::nullopt;
    if (!body.starts_with(kMagic)) return std::nullopt;
    body.remove_prefix(kMagic.size());
    std::uint64_t driverLength = 0;
    if (!take(body, driverLength) || driverLength > body.size()) return std::nullopt;
    if (body.substr(0, driverLength) != driver) return std::nullopt;
    body.remove_prefix(driverLength);
    ProgramBinary binary;
    std::uint64_t length = 0;
    if (!take(body, binary.format) || !take(body, length) || length != body.size() || length == 0) return std::nullopt;
    binary.bytes.assign(body);
    return binary;
}

}  // namespace tw::shell
