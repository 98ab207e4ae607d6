#include "shell/picture.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tw::shell {
namespace {

// One level from the one above it; see MipChain::reduce.
void halve(const std::uint8_t* src, int srcW, int srcH, std::uint8_t* dst, int dstW, int dstH) {
    // A side already down to 1 is not paired, so its single row or column counts once and n
    // becomes 2 instead of 4.
    const bool pairX = srcW > 1;
    const bool pairY = srcH > 1;
    const int n = (pairX ? 2 : 1) * (pairY ? 2 : 1);
    const auto stride = static_cast<std::size_t>(srcW) * 4;
    for (int y = 0; y < dstH; ++y) {
        // With srcH 5 and dstH 2, the pairs are rows 0-1 and 2-3, so row 4 is never read.
        const std::uint8_t* row0 = src + static_cast<std::size_t>(pairY ? 2 * y : y) * stride;
        const std::uint8_t* row1 = pairY ? row0 + stride : row0;
        std::uint8_t* out = dst + static_cast<std::size_t>(y) * dstW * 4;
        for (int x = 0; x < dstW; ++x) {
            const std::size_t at = static_cast<std::size_t>(pairX ? 2 * x : x) * 4;
            const std::size_t next = pairX ? at + 4 : at;
            for (int c = 0; c < 4; ++c) {
                int sum = row0[at + c];
                if (pairX) sum += row0[next + c];
                if (pairY) sum += row1[at + c];
                if (pairX && pairY) sum += row1[next + c];
                // Adding n / 2 first makes the integer division round to nearest: 1, 2, 2, 2 sum
                // to 7, and (7 + 2) / 4 gives 2 where 7 / 4 would give 1.
                out[c] = static_cast<std::uint8_t>((sum + n / 2) / n);
            }
            out += 4;
        }
    }
}

}  // namespace

// For 5 x 3 and `first` 0 the levels 5 x 3, 2 x 1 and 1 x 1 get offsets 0, 60 and 68, and the
// total is 72. With `first` 1 the offsets are 0, 0 and 8, and the total is 12. It appends to
// sizes_, which must be empty beforehand.
std::size_t MipChain::place(int width, int height, std::size_t first) {
    std::size_t total = 0;
    int w = width, h = height;
    for (std::size_t i = 0;; ++i) {
        sizes_.push_back({w, h, total});
        if (i >= first) total += static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
        if (w == 1 && h == 1) break;
        w = std::max(1, w / 2);
        h = std::max(1, h / 2);
    }
    return total;
}

MipChain::MipChain(int width, int height) {
    // Not zeroed: decoding and reduce() write every byte.
    owned_ = std::make_unique_for_overwrite<std::uint8_t[]>(place(width, height, 0));
    // Points into the heap block, not into the object, so it stays valid when the chain is moved.
    pixels_ = owned_.get();
}

// Runs from large to small because each level reads the one just written. It writes through
// owned_, so the chain must own its pixels.
void MipChain::reduce() {
    for (std::size_t i = 1; i < sizes_.size(); ++i) {
        const Placed& from = sizes_[i - 1];
        const Placed& to = sizes_[i];
        halve(owned_.get() + from.offset, from.width, from.height, owned_.get() + to.offset, to.width, to.height);
    }
}

// An index past the last level throws std::out_of_range, as does any index on an empty chain.
MipChain::Level MipChain::level(std::size_t index) const {
    const Placed& p = sizes_.at(index);
    // Level 0 shares offset 0 with level 1 in a stored chain, so without this test level 1's bytes
    // would pass for the full-size picture.
    if (index == 0 && !hasBase_) return {p.width, p.height, nullptr};
    return {p.width, p.height, pixels_ + p.offset};
}

namespace {

constexpr std::array<std::uint8_t, 8> kBelowBaseTag{'T', 'W', 'M', 'I', 'P', 'S', 0, 1};
constexpr std::size_t kBelowBaseHeader = kBelowBaseTag.size() + 8;
// Far above any picture shipped; keeps the size arithmetic away from overflow.
constexpr std::uint32_t kMaxSide = 1u << 15;

// Low byte first on any machine: 300 is written as 2C 01 00 00.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t getU32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

}  // namespace

std::optional<MipChain> MipChain::belowBaseFrom(std::span<const std::uint8_t> stored) {
    // The length is tested first, so the tag comparison and the two size reads stay inside
    // `stored`.
    if (stored.size() < kBelowBaseHeader || !std::equal(kBelowBaseTag.begin(), kBelowBaseTag.end(), stored.begin())) {
        return std::nullopt;
    }
    const std::uint32_t width = getU32(stored.data() + kBelowBaseTag.size());
    const std::uint32_t height = getU32(stored.data() + kBelowBaseTag.size() + 4);
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || (width == 1 && height == 1)) {
        return std::nullopt;
    }
    MipChain chain;
    const std::size_t bytes = chain.place(static_cast<int>(width), static_cast<int>(height), 1);
    // A 4 x 2 picture needs 8 + 4 bytes below level 0, so only a record of exactly 28 bytes
    // passes.
    if (stored.size() - kBelowBaseHeader != bytes) return std::nullopt;
    // Level 1 starts right after the header; level 0 takes no room.
    chain.pixels_ = stored.data() + kBelowBaseHeader;
    chain.hasBase_ = false;
    return chain;
}

// Appends the levels without padding, in the order place() assumes when `first` is 1. A 1 x 1
// chain gives a bare header, which belowBaseFrom() refuses.
std::vector<std::uint8_t> MipChain::belowBaseBytes() const {
    if (levelCount() == 0) return {};
    std::vector<std::uint8_t> out(kBelowBaseTag.begin(), kBelowBaseTag.end());
    const Level base = level(0);
    putU32(out, static_cast<std::uint32_t>(base.width));
    putU32(out, static_cast<std::uint32_t>(base.height));
    for (std::size_t i = 1; i < levelCount(); ++i) {
        const Level l = level(i);
        out.insert(out.end(), l.rgba, l.rgba + static_cast<std::size_t>(l.width) * l.height * 4);
    }
    return out;
}

bool baseLevelSampled(int width, int height, float drawnWidth, float drawnHeight) {
    // Written as a negated >= so that NaN is also answered with false.
    if (!(drawnWidth >= 1.0f) || !(drawnHeight >= 1.0f)) return false;
    const float texelsPerPixel =
        std::max(static_cast<float>(width) / drawnWidth, static_cast<float>(height) / drawnHeight);
    return texelsPerPixel < 2.5f;
}

MipChain buildMipChain(const assets::Image& picture) {
    MipChain chain(picture.width, picture.height);
    // The length comes from the picture, so rgba must hold exactly width * height * 4 bytes to
    // fill level 0 without running into the next level.
    std::memcpy(chain.base(), picture.rgba.data(), picture.rgba.size());
    chain.reduce();
    return chain;
}

Result<MipChain> decodeMipChain(assets::Bytes png) {
    MipChain chain;
    // The buffer can only be allocated once the decoder reports the size; the decoder then writes
    // straight into level 0.
    const Error err = assets::decodePngInto(png, [&chain](int width, int height) {
        chain = MipChain(width, height);
        return chain.base();
    });
    if (!err.ok()) return fail(err);
    chain.reduce();
    return chain;
}

MipChain backgroundFrom(std::optional<assets::Bytes> png) {
    if (png) {
        if (Result<MipChain> chain = decodeMipChain(*png)) return std::move(*chain);
    }
    return buildMipChain(assets::transparentPixel());
}

MipChain loadBackground() { return backgroundFrom(assets::open(assets::kBackgroundName)); }

namespace {

// The pixels a PNG declares in its header (0 when it has none): only a size to reserve.
std::size_t declaredPixels(assets::Bytes png) {
    // A PNG's width and height are big-endian numbers at bytes 16 and 20, so 24 bytes are enough
    // to read both.
    if (png.size() < 24) return 0;
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
               std::uint32_t{png[at + 3]};
    };
    return std::size_t{be32(16)} * be32(20);
}

}  // namespace

std::vector<std::uint32_t> windowIconProperty(assets::Bytes appIcon) {
    std::vector<assets::Bytes> files = assets::paintedIcons();
    files.push_back(appIcon);
    std::size_t words = 0;
    // Two words for the sides plus one per pixel. The cap keeps a wrong header from reserving a
    // huge block; it limits only the reservation, not the icon.
    for (assets::Bytes png : files) words += 2 + std::min<std::size_t>(declaredPixels(png), 4096u * 4096u);
    std::vector<std::uint32_t> property;
    property.reserve(words);
    for (assets::Bytes png : files) {
        // Decoded as RGBA into the words it will occupy, then turned into ARGB in place.
        const std::size_t start = property.size();
        std::size_t pixels = 0;
        const Error decoded = assets::decodePngInto(png, [&](int width, int height) -> std::uint8_t* {
            pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
            property.push_back(static_cast<std::uint32_t>(width));
            property.push_back(static_cast<std::uint32_t>(height));
            // Resizing may move the storage, so the pointer for the decoder is taken afterwards.
            property.resize(start + 2 + pixels);
            return reinterpret_cast<std::uint8_t*>(property.data() + start + 2);
        });
        if (decoded.failed()) {
            // Decoding can fail after the sides and pixel room were added; cutting back to `start`
            // keeps the earlier icons intact.
            property.resize(start);
            continue;
        }
        for (std::uint32_t& word : std::span(property).subspan(start + 2, pixels)) {
            std::uint8_t p[4];
            // Reading the bytes in memory order makes the result independent of endianness: R 11,
            // G 22, B 33, A FF becomes 0xFF112233.
            std::memcpy(p, &word, 4);
            word = std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]};
        }
    }
    return property;
}

}  // namespace tw::shell
