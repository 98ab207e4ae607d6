// The background picture prepared for drawing: the decoded image and its smaller
// versions (a mipmap chain), computed on the CPU so that any thread can do the work
// while the window is being created. Software OpenGL makes its own chain slowly.
#pragma once

#include <vector>

#include "shell/assets/assets.h"

namespace tw::shell {

struct MipChain {
    // levels[0] is the picture itself; each next level halves both sides (rounding
    // down, never below 1) down to 1 x 1.
    std::vector<assets::Image> levels;
};

// Each pixel of a level is the mean of the 2 x 2 pixels of the level above it (2 x 1 or
// 1 x 2 once one side is down to a single pixel), each channel rounded to nearest. An
// odd last row or column is left out of the level below, as usual for mipmaps.
MipChain buildMipChain(assets::Image picture);

// `image` reduced to `width` x `height` (each no larger than the image's side) with an
// area filter: every output pixel is the mean of the source area it covers, partial
// pixels weighted by how much of them it covers. Colours are averaged weighted by their
// alpha, so fully transparent pixels lend no colour to the edge of a shape.
assets::Image scaleDown(const assets::Image& image, int width, int height);

// The window icon in the sizes task bars and window lists ask for (16, 32, 48, 64, 128
// and 256 square), each scaled down from `icon`, followed by `icon` itself.
std::vector<assets::Image> windowIconSet(const assets::Image& icon);

}  // namespace tw::shell
