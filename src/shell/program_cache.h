// The linked OpenGL program kept between starts. Compiling the first shader of a process
// makes Mesa build its whole GLSL built-in library (about 30 ms of CPU and 7 MB of heap
// under llvmpipe), where handing the driver back the binary it gave out last time costs
// 1.5 ms. The file is ours to check before the driver sees a byte of it: it is taken only
// when it is whole and was made by the same driver (vendor, renderer, version) for the
// same shader sources; anything else means compiling, as on a first start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::shell {

struct ProgramBinary {
    std::uint32_t format = 0;  // the driver's binary format (glGetProgramBinary)
    std::string bytes;
};

// The file's bytes for `binary`, made by the driver that `driver` names (any text that
// changes whenever the binary would, such as the driver's strings and the sources).
std::string encodeProgramCache(std::string_view driver, const ProgramBinary& binary);

// The binary in `file`, when it is exactly what encodeProgramCache made for `driver`.
std::optional<ProgramBinary> decodeProgramCache(std::string_view file, std::string_view driver);

}  // namespace tw::shell
