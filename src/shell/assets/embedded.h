// The raw embedded files, as the assembler placed them. Only assets.cpp uses these;
// everyone else goes through assets.h.
#pragma once

#include "shell/assets/assets.h"

namespace tw::shell::assets::embedded {

Bytes background();
Bytes icon();
std::vector<Bytes> paintedIcons();
Bytes dejaVuSans();
Bytes dejaVuSansBold();

}  // namespace tw::shell::assets::embedded
