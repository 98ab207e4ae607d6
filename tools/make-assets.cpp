// Paints Tarnwhistle's two pictures and writes them as PNG files of the exact sizes the
// program is known by:
//   background.png  1536 x 1024, 8-bit RGB,  2,960,329 bytes: a tarn under mountains at dusk
//   Icon-512.png     512 x  512, 8-bit RGBA,   574,268 bytes: a round crest of the same scene
// and the icon again for the desktop's icon theme, without padding, at every size a
// theme lists under hicolor:
//   icons/Icon-N.png N x N, 8-bit RGBA, for N = 16, 24, 32, 48, 64, 128, 256, 512
//
// Usage: make-assets <output directory>
//
// Everything is procedural and seeded by constants, so every run writes the same bytes.
// A picture is encoded first; for the two compiled-in pictures a private ancillary chunk
// "twPd" before IEND then brings the file to its exact size. An encoding that is already
// too large is an error.
//
// Sections: small maths and noise; PNG writing; the background; the icon; main.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <stb_image_write.h>

namespace {

// ---- small maths and noise --------------------------------------------------------

struct Rgb {
    float r = 0, g = 0, b = 0;
};

Rgb operator+(Rgb a, Rgb b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
Rgb operator*(Rgb a, float k) { return {a.r * k, a.g * k, a.b * k}; }

constexpr Rgb hex(std::uint32_t v) {
    return {static_cast<float>((v >> 16) & 0xff) / 255.0f, static_cast<float>((v >> 8) & 0xff) / 255.0f,
            static_cast<float>(v & 0xff) / 255.0f};
}

float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }
float mixf(float a, float b, float t) { return a + (b - a) * t; }
Rgb mix(Rgb a, Rgb b, float t) { return a + (b + a * -1.0f) * t; }
float smoothstep(float e0, float e1, float x) {
    const float t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3.0f - 2.0f * t);
}

std::uint32_t hash32(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}
std::uint32_t hash2(std::int32_t x, std::int32_t y, std::uint32_t seed) {
    return hash32(static_cast<std::uint32_t>(x) * 0x9E3779B1U ^ hash32(static_cast<std::uint32_t>(y) ^ seed));
}
// A uniform number in [0, 1) from a hash.
float unit(std::uint32_t h) { return static_cast<float>(h >> 8) / 16777216.0f; }

float fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }

// Value noise in [-1, 1].
float noise1(float x, std::uint32_t seed) {
    const float fx = std::floor(x);
    const auto ix = static_cast<std::int32_t>(fx);
    const float a = unit(hash2(ix, 0, seed)) * 2.0f - 1.0f;
    const float b = unit(hash2(ix + 1, 0, seed)) * 2.0f - 1.0f;
    return mixf(a, b, fade(x - fx));
}
float noise2(float x, float y, std::uint32_t seed) {
    const float fx = std::floor(x), fy = std::floor(y);
    const auto ix = static_cast<std::int32_t>(fx);
    const auto iy = static_cast<std::int32_t>(fy);
    const float tx = fade(x - fx), ty = fade(y - fy);
    auto v = [&](std::int32_t dx, std::int32_t dy) { return unit(hash2(ix + dx, iy + dy, seed)) * 2.0f - 1.0f; };
    return mixf(mixf(v(0, 0), v(1, 0), tx), mixf(v(0, 1), v(1, 1), tx), ty);
}
float fbm1(float x, int octaves, std::uint32_t seed) {
    float sum = 0, amp = 0.5f, freq = 1.0f;
    for (int i = 0; i < octaves; ++i) {
        sum += amp * noise1(x * freq, seed + static_cast<std::uint32_t>(i) * 101U);
        freq *= 2.03f;
        amp *= 0.5f;
    }
    return sum;
}
// Ridged noise: sharp crests where plain noise crosses zero, which reads as rock.
float ridged1(float x, int octaves, std::uint32_t seed) {
    float sum = 0, amp = 0.5f, freq = 1.0f;
    for (int i = 0; i < octaves; ++i) {
        const float n = 1.0f - std::fabs(noise1(x * freq, seed + static_cast<std::uint32_t>(i) * 131U));
        sum += amp * n * n;
        freq *= 2.1f;
        amp *= 0.45f;
    }
    return sum;
}
float fbm2(float x, float y, int octaves, std::uint32_t seed) {
    float sum = 0, amp = 0.5f, freq = 1.0f;
    for (int i = 0; i < octaves; ++i) {
        sum += amp * noise2(x * freq, y * freq, seed + static_cast<std::uint32_t>(i) * 977U);
        freq *= 2.0f;
        amp *= 0.5f;
    }
    return sum;
}

// Colour stops along [0, 1], blended smoothly.
struct Stop {
    float at;
    Rgb colour;
};
template <std::size_t N>
Rgb ramp(const std::array<Stop, N>& stops, float t) {
    if (t <= stops.front().at) return stops.front().colour;
    for (std::size_t i = 1; i < N; ++i) {
        if (t <= stops[i].at) {
            const float k = (t - stops[i - 1].at) / (stops[i].at - stops[i - 1].at);
            return mix(stops[i - 1].colour, stops[i].colour, smoothstep(0.0f, 1.0f, k));
        }
    }
    return stops.back().colour;
}

// Gamma-ish output with a little triangular grain, which also hides banding in the
// long gradients.
std::uint8_t toByte(float v, std::uint32_t grainHash, float grain) {
    const float n = (unit(grainHash) + unit(hash32(grainHash)) - 1.0f) * grain;
    const float x = clamp01(v) * 255.0f + n;
    return static_cast<std::uint8_t>(std::clamp(std::lround(x), 0L, 255L));
}

// ---- PNG writing -------------------------------------------------------------------

std::uint32_t crc32(const unsigned char* data, std::size_t n, std::uint32_t crc = 0) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xffU] ^ (crc >> 8);
    return ~crc;
}

void putBe32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

void appendChunk(std::vector<unsigned char>& out, const char type[4], const std::vector<unsigned char>& data) {
    putBe32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    putBe32(out, crc32(out.data() + typeAt, out.size() - typeAt));
}

void appendBytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<unsigned char>*>(context);
    const auto* p = static_cast<const unsigned char*>(data);
    out->insert(out->end(), p, p + size);
}

// Encodes and pads to exactly `targetSize` bytes (kNoPadding: writes the encoding as it
// is); returns false with a message on failure.
constexpr std::size_t kNoPadding = 0;
bool writePng(const std::string& path, const std::vector<std::uint8_t>& pixels, int width, int height,
              int channels, std::size_t targetSize) {
    std::vector<unsigned char> png;
    if (stbi_write_png_to_func(appendBytes, &png, width, height, channels, pixels.data(), width * channels) == 0) {
        std::fprintf(stderr, "make-assets: encoding %s failed\n", path.c_str());
        return false;
    }
    static constexpr unsigned char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    if (png.size() < sizeof iend || std::memcmp(png.data() + png.size() - sizeof iend, iend, sizeof iend) != 0) {
        std::fprintf(stderr, "make-assets: %s does not end in IEND\n", path.c_str());
        return false;
    }
    // A padding chunk costs 12 bytes of framing, so a gap of 1..11 bytes cannot be filled.
    constexpr std::size_t chunkFraming = 12;
    if (targetSize == kNoPadding) targetSize = png.size();
    if (png.size() > targetSize || (png.size() < targetSize && targetSize - png.size() < chunkFraming)) {
        std::fprintf(stderr, "make-assets: %s encodes to %zu bytes, which cannot be brought to %zu\n", path.c_str(),
                     png.size(), targetSize);
        return false;
    }
    const std::size_t encoded = png.size();
    if (png.size() < targetSize) {
        const std::size_t padding = targetSize - png.size() - chunkFraming;
        png.resize(png.size() - sizeof iend);
        // Ancillary, private, safe to copy: decoders skip it.
        appendChunk(png, "twPd", std::vector<unsigned char>(padding, 0));
        png.insert(png.end(), iend, iend + sizeof iend);
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    if (std::fclose(f) != 0 || !written) {
        std::perror(path.c_str());
        return false;
    }
    std::printf("make-assets: %s %dx%d, %zu bytes (%zu encoded, %zu padding)\n", path.c_str(), width, height,
                png.size(), encoded, png.size() - encoded);
    return true;
}

// ---- the background ----------------------------------------------------------------

constexpr int kBgWidth = 1536;
constexpr int kBgHeight = 1024;
constexpr std::size_t kBgBytes = 2'960'329;

struct Canvas {
    int width, height;
    std::vector<Rgb> px;
    Canvas(int w, int h) : width(w), height(h), px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) {}
    Rgb& at(int x, int y) { return px[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
    Rgb sample(float x, float y) const {
        x = std::clamp(x, 0.0f, static_cast<float>(width) - 1.001f);
        y = std::clamp(y, 0.0f, static_cast<float>(height) - 1.001f);
        const int ix = static_cast<int>(x), iy = static_cast<int>(y);
        const float tx = x - static_cast<float>(ix), ty = y - static_cast<float>(iy);
        auto p = [&](int dx, int dy) {
            return px[static_cast<std::size_t>(iy + dy) * static_cast<std::size_t>(width) + static_cast<std::size_t>(ix + dx)];
        };
        return mix(mix(p(0, 0), p(1, 0), tx), mix(p(0, 1), p(1, 1), tx), ty);
    }
};

// Where the water meets the far shore, and where the last light sits on it.
constexpr float kHorizon = 700.0f;
constexpr float kSunX = 930.0f;

Rgb skyAt(float x, float y) {
    static constexpr std::array<Stop, 6> sky{{
        {0.00f, hex(0x070a1f)},
        {0.28f, hex(0x151a45)},
        {0.50f, hex(0x3a2c6a)},
        {0.68f, hex(0x7a4278)},
        {0.84f, hex(0xd06a6a)},
        {1.00f, hex(0xf6a566)},
    }};
    Rgb c = ramp(sky, y / kHorizon);
    // The afterglow of a sun just gone: a wide warm ellipse on the horizon.
    const float dx = (x - kSunX) / 520.0f, dy = (y - kHorizon) / 260.0f;
    const float glow = std::exp(-(dx * dx + dy * dy) * 1.6f);
    c = c + hex(0xffb070) * (0.55f * glow);
    const float core = std::exp(-((x - kSunX) * (x - kSunX) / (140.0f * 140.0f) + (y - kHorizon) * (y - kHorizon) / (55.0f * 55.0f)));
    c = c + hex(0xffe0a8) * (0.45f * core);
    return c;
}

// Thin clouds lit from below, only in the lower half of the sky.
Rgb addClouds(Rgb c, float x, float y) {
    const float band = smoothstep(220.0f, 420.0f, y) * (1.0f - smoothstep(560.0f, 690.0f, y));
    if (band <= 0.0f) return c;
    const float n = fbm2(x / 420.0f, y / 38.0f, 5, 71U) + 0.5f * fbm2(x / 90.0f, y / 16.0f, 3, 72U);
    const float density = smoothstep(0.08f, 0.45f, n) * band;
    const float warm = smoothstep(400.0f, 680.0f, y);
    const float near = std::exp(-std::pow((x - kSunX) / 600.0f, 2.0f));
    const Rgb lit = mix(hex(0x8a4f86), hex(0xffa27a), warm * (0.4f + 0.6f * near));
    return mix(c, lit, density * 0.55f);
}

void paintStars(Canvas& canvas) {
    constexpr int kStars = 900;
    for (int i = 0; i < kStars; ++i) {
        const auto ui = static_cast<std::uint32_t>(i);
        const float sx = unit(hash32(ui * 3U + 1U)) * static_cast<float>(kBgWidth);
        // More stars high up, thinning towards the glow.
        const float sy = std::pow(unit(hash32(ui * 3U + 2U)), 1.6f) * 560.0f;
        const float mag = std::pow(unit(hash32(ui * 3U + 3U)), 5.0f);
        const float fadeOut = 1.0f - smoothstep(260.0f, 560.0f, sy);
        const float brightness = (0.22f + 1.1f * mag) * fadeOut;
        if (brightness < 0.02f) continue;
        const float sigma = 0.55f + 0.9f * mag;
        const float tint = unit(hash32(ui * 7U + 5U));
        const Rgb colour = tint < 0.25f ? hex(0xffd9b0) : tint > 0.8f ? hex(0xb8ccff) : hex(0xf4f4ff);
        const int r = static_cast<int>(std::ceil(sigma * 3.0f)) + (mag > 0.5f ? 6 : 0);
        for (int y = static_cast<int>(sy) - r; y <= static_cast<int>(sy) + r; ++y) {
            for (int x = static_cast<int>(sx) - r; x <= static_cast<int>(sx) + r; ++x) {
                if (x < 0 || y < 0 || x >= kBgWidth || y >= kBgHeight) continue;
                const float dx = static_cast<float>(x) + 0.5f - sx, dy = static_cast<float>(y) + 0.5f - sy;
                float v = std::exp(-(dx * dx + dy * dy) / (2.0f * sigma * sigma));
                // The brightest few get faint diffraction spikes.
                if (mag > 0.5f) {
                    const float spike = std::exp(-std::fabs(dx) * 1.6f) * std::exp(-std::fabs(dy) / 4.0f) +
                                        std::exp(-std::fabs(dy) * 1.6f) * std::exp(-std::fabs(dx) / 4.0f);
                    v += 0.35f * spike * mag;
                }
                canvas.at(x, y) = canvas.at(x, y) + colour * (v * brightness);
            }
        }
    }
}

void paintMoon(Canvas& canvas) {
    constexpr float cx = 300.0f, cy = 170.0f, radius = 26.0f;
    for (int y = 100; y < 240; ++y) {
        for (int x = 220; x < 380; ++x) {
            const float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
            const float d = std::hypot(px - cx, py - cy);
            const float dShadow = std::hypot(px - (cx + 11.0f), py - (cy - 7.0f));
            const float lit = clamp01(radius - d + 0.5f) * clamp01(dShadow - radius * 0.93f + 0.5f);
            const float halo = std::exp(-std::max(0.0f, d - radius) / 22.0f) * 0.10f;
            Rgb& c = canvas.at(x, y);
            c = c + hex(0xfff0d0) * halo;
            c = mix(c, hex(0xfff4da), lit);
        }
    }
}

// One mountain range: the height of its crest above the canvas top, per column.
struct Range {
    float base;        // crest height where the range is lowest
    float amplitude;   // how far the peaks rise
    float scale;       // horizontal size of the features, in pixels
    std::uint32_t seed;
    Rgb colour;        // rock colour high up
    Rgb haze;          // colour the range fades to at its foot
    float valley;      // how deep the dip over the tarn is
    float snow;        // how much of the highest peaks is white
};

float crestY(const Range& r, float x) {
    const float u = x / r.scale;
    const float h = ridged1(u, 5, r.seed) * 1.2f + 0.18f * fbm1(u * 3.0f, 3, r.seed + 9U);
    // The ranges open into a valley that holds the tarn.
    const float dip = r.valley * std::exp(-std::pow((x - kSunX) / 330.0f, 2.0f));
    return r.base - r.amplitude * h + dip;
}

// Rock relief below the crest: ridged 2-D noise, skewed so the gullies run down and
// sideways the way they do on a real face.
float relief(float x, float y, const Range& r) {
    const float u = (x + 0.45f * y) / (r.scale * 0.35f), v = (x - 0.45f * y) / (r.scale * 0.35f);
    float sum = 0, amp = 0.5f, freq = 1.0f;
    for (int i = 0; i < 4; ++i) {
        const float n = 1.0f - std::fabs(noise2(u * freq, v * freq, r.seed + 300U + static_cast<std::uint32_t>(i)));
        sum += amp * n * n;
        freq *= 2.0f;
        amp *= 0.5f;
    }
    return sum;
}

void paintRange(Canvas& canvas, const Range& r, float rimLight) {
    for (int x = 0; x < kBgWidth; ++x) {
        const float fx = static_cast<float>(x) + 0.5f;
        const float top = crestY(r, fx);
        const float slope = (crestY(r, fx + 1.0f) - crestY(r, fx - 1.0f)) * 0.5f;
        const float edge = std::sqrt(1.0f + slope * slope);
        // Crest slopes that face the afterglow catch a thin line of it.
        const float facing = clamp01((kSunX > fx ? slope : -slope) * 0.8f);
        const float towardsSun = kSunX > fx ? 1.0f : -1.0f;
        for (int y = std::max(0, static_cast<int>(top) - 2); y < static_cast<int>(kHorizon) + 2 && y < kBgHeight; ++y) {
            const float fy = static_cast<float>(y) + 0.5f;
            const float cover = clamp01((fy - top) / edge + 0.5f);
            if (cover <= 0.0f) continue;
            const float depth = fy - top;
            const float hazeAmount = smoothstep(-20.0f, kHorizon - top + 30.0f, depth);
            Rgb rock = mix(r.colour, r.haze, hazeAmount * 0.9f);
            // Faces turned towards the glow are lighter; the haze flattens the relief.
            const float light = (relief(fx + 1.5f, fy, r) - relief(fx - 1.5f, fy, r)) * towardsSun * 4.0f;
            rock = rock * (1.0f + 0.35f * std::clamp(light, -1.0f, 1.0f) * (1.0f - hazeAmount));
            if (r.snow > 0.0f) {
                const float snowLine = r.base - r.amplitude * 0.62f + 26.0f * fbm1(fx / 45.0f, 3, r.seed + 5U);
                const float gullies = relief(fx, fy, r);
                const float snowy = (1.0f - smoothstep(snowLine - 30.0f, snowLine + 10.0f, fy - 40.0f * gullies)) * r.snow;
                const Rgb snowLit = mix(hex(0x8d86c0), hex(0xf0b4b4), clamp01(0.5f + light));
                rock = mix(rock, snowLit, snowy * (1.0f - hazeAmount));
            }
            rock = rock + hex(0xff9a6a) * (rimLight * facing * std::exp(-depth / 3.0f));
            Rgb& c = canvas.at(x, y);
            c = mix(c, rock, cover);
        }
    }
}

// Pines along the near shores: a height field of narrow, jagged triangles.
float treeTop(float x, float ground, std::uint32_t seed, float density) {
    float best = ground;
    const int cell = static_cast<int>(std::floor(x / 9.0f));
    for (int c = cell - 3; c <= cell + 3; ++c) {
        const std::uint32_t h = hash2(c, 17, seed);
        if (unit(h) > density) continue;
        const float cx = (static_cast<float>(c) + unit(hash32(h))) * 9.0f;
        const float height = 26.0f + 46.0f * unit(hash32(h + 1U));
        const float half = height * 0.19f;
        const float dx = std::fabs(x - cx);
        if (dx > half) continue;
        // Tiers of branches make the outline saw-toothed.
        const float t = 1.0f - dx / half;
        const float tiers = 0.12f * std::fabs(std::sin((1.0f - t) * 9.0f + unit(h) * 6.0f));
        best = std::min(best, ground - height * std::max(0.0f, t - tiers) - 4.0f);
    }
    return best;
}

void paintNearShore(Canvas& canvas) {
    const Rgb dark = hex(0x0b0a18);
    for (int x = 0; x < kBgWidth; ++x) {
        const float fx = static_cast<float>(x) + 0.5f;
        // The shore climbs towards both edges and leaves the middle to the water.
        const float leftRise = std::exp(-fx / 330.0f), rightRise = std::exp(-(kBgWidth - fx) / 240.0f);
        const float ground = kHorizon + 3.0f - 150.0f * leftRise - 110.0f * rightRise + 6.0f * fbm1(fx / 60.0f, 3, 41U);
        const float density = clamp01(leftRise * 1.6f + rightRise * 1.6f - 0.3f);
        const float top = treeTop(fx, ground, 43U, density);
        const float slope = (treeTop(fx + 0.5f, ground, 43U, density) - treeTop(fx - 0.5f, ground, 43U, density));
        const float edge = std::sqrt(1.0f + slope * slope);
        for (int y = std::max(0, static_cast<int>(top) - 2); y < static_cast<int>(kHorizon) + 1; ++y) {
            const float fy = static_cast<float>(y) + 0.5f;
            const float cover = std::min(clamp01((fy - top) / edge + 0.5f), clamp01(kHorizon - fy + 0.5f));
            Rgb& c = canvas.at(x, y);
            c = mix(c, dark, cover);
        }
    }
}

void paintWater(Canvas& canvas) {
    const Canvas above = canvas;
    const Rgb deep = hex(0x080b1e);
    for (int y = static_cast<int>(kHorizon); y < kBgHeight; ++y) {
        const float fy = static_cast<float>(y) + 0.5f;
        const float depth = (fy - kHorizon) / (static_cast<float>(kBgHeight) - kHorizon);
        for (int x = 0; x < kBgWidth; ++x) {
            const float fx = static_cast<float>(x) + 0.5f;
            // Ripples grow towards the viewer; their spacing shrinks towards the far shore.
            const float persp = 0.15f + depth * 1.6f;
            const float rip = fbm2(fx / (90.0f * persp), fy / (5.0f * persp), 4, 97U);
            const float mirrorY = 2.0f * kHorizon - fy + rip * 10.0f * persp;
            Rgb c = above.sample(fx + rip * 22.0f * persp, mirrorY);
            c = mix(c * 0.78f, deep, smoothstep(0.0f, 1.0f, depth) * 0.6f);
            // Glints of the afterglow on the crests of the ripples, in a path towards the viewer.
            const float path = std::exp(-std::pow((fx - kSunX) / (70.0f + 260.0f * depth), 2.0f));
            const float glint = smoothstep(0.18f, 0.42f, rip) * path * (1.0f - depth * 0.7f);
            c = c + hex(0xffc08a) * (glint * 0.55f);
            // A faint dark line where the water touches the far shore.
            c = c * (1.0f - 0.35f * std::exp(-(fy - kHorizon) / 1.5f));
            canvas.at(x, y) = c;
        }
    }
}

void paintMist(Canvas& canvas) {
    for (int y = 560; y < 820; ++y) {
        const float fy = static_cast<float>(y) + 0.5f;
        const float band = std::exp(-std::pow((fy - kHorizon + 6.0f) / 34.0f, 2.0f));
        for (int x = 0; x < kBgWidth; ++x) {
            const float fx = static_cast<float>(x) + 0.5f;
            const float wisps = smoothstep(-0.2f, 0.5f, fbm2(fx / 260.0f, fy / 22.0f, 4, 53U));
            const float warm = std::exp(-std::pow((fx - kSunX) / 500.0f, 2.0f));
            const Rgb mist = mix(hex(0x6a5a8e), hex(0xe0a08a), warm);
            Rgb& c = canvas.at(x, y);
            c = mix(c, mist, band * wisps * 0.25f);
        }
    }
}

// A low bank of dark rock in the foreground, with reeds leaning out over the water.
float bankY(float x) {
    return static_cast<float>(kBgHeight) + 10.0f - 120.0f * std::exp(-std::pow(x / 420.0f, 2.0f)) -
           40.0f * std::exp(-std::pow((kBgWidth - x) / 220.0f, 2.0f)) + 14.0f * fbm1(x / 50.0f, 4, 61U);
}

// Coverage of the reeds at a point: tapering blades that bend away from their roots.
float reeds(float x, float y) {
    constexpr float kSpacing = 7.0f;
    float cover = 0.0f;
    const int cell = static_cast<int>(std::floor(x / kSpacing));
    for (int c = cell - 6; c <= cell + 6; ++c) {
        const std::uint32_t h = hash2(c, 3, 67U);
        const float root = (static_cast<float>(c) + unit(h)) * kSpacing;
        const float reach = (30.0f + 80.0f * unit(hash32(h))) * std::exp(-std::pow(root / 400.0f, 2.0f));
        if (reach < 12.0f) continue;
        const float base = bankY(root) + 4.0f;
        const float t = (base - y) / reach;  // 0 at the root, 1 at the tip
        if (t < 0.0f || t > 1.0f) continue;
        const float lean = (unit(hash32(h + 7U)) - 0.35f) * 0.6f * reach;
        const float centre = root + lean * t * t;
        const float halfWidth = 1.6f * (1.0f - t) + 0.35f;
        cover = std::max(cover, clamp01(halfWidth - std::fabs(x - centre) + 0.5f));
    }
    return cover;
}

void paintForeground(Canvas& canvas) {
    const Rgb dark = hex(0x06050d);
    for (int x = 0; x < kBgWidth; ++x) {
        const float fx = static_cast<float>(x) + 0.5f;
        const float bank = bankY(fx);
        const bool reedy = fx < 900.0f;
        for (int y = std::max(0, static_cast<int>(bank) - (reedy ? 120 : 2)); y < kBgHeight; ++y) {
            const float fy = static_cast<float>(y) + 0.5f;
            float cover = clamp01(fy - bank + 0.5f);
            if (reedy && cover < 1.0f) cover = std::max(cover, reeds(fx, fy));
            Rgb& c = canvas.at(x, y);
            c = mix(c, dark, cover);
        }
    }
}

std::vector<std::uint8_t> paintBackground() {
    Canvas canvas(kBgWidth, kBgHeight);
    for (int y = 0; y < kBgHeight; ++y) {
        for (int x = 0; x < kBgWidth; ++x) {
            const float fx = static_cast<float>(x) + 0.5f, fy = static_cast<float>(y) + 0.5f;
            canvas.at(x, y) = addClouds(skyAt(fx, std::min(fy, kHorizon)), fx, fy);
        }
    }
    paintStars(canvas);
    paintMoon(canvas);
    // Far to near: each range darker and sharper than the one behind it.
    const Range ranges[] = {
        {470.0f, 230.0f, 360.0f, 11U, hex(0x3f3672), hex(0x8a5c82), 150.0f, 0.8f},
        {548.0f, 150.0f, 250.0f, 12U, hex(0x2c2757), hex(0x6e4a72), 140.0f, 0.0f},
        {615.0f, 95.0f, 170.0f, 13U, hex(0x1b1838), hex(0x43324f), 110.0f, 0.0f},
        {668.0f, 55.0f, 110.0f, 14U, hex(0x110f22), hex(0x221b33), 50.0f, 0.0f},
    };
    const float rims[] = {0.6f, 0.4f, 0.25f, 0.12f};
    for (std::size_t i = 0; i < std::size(ranges); ++i) paintRange(canvas, ranges[i], rims[i]);
    paintNearShore(canvas);
    paintWater(canvas);
    paintMist(canvas);
    paintForeground(canvas);

    std::vector<std::uint8_t> out(static_cast<std::size_t>(kBgWidth) * kBgHeight * 3);
    for (int y = 0; y < kBgHeight; ++y) {
        for (int x = 0; x < kBgWidth; ++x) {
            const float fx = static_cast<float>(x) / kBgWidth - 0.5f, fy = static_cast<float>(y) / kBgHeight - 0.5f;
            const float vignette = 1.0f - 0.35f * std::pow(fx * fx * 1.2f + fy * fy * 1.6f, 1.2f) * 1.8f;
            const Rgb c = canvas.at(x, y) * vignette;
            const std::size_t i = (static_cast<std::size_t>(y) * kBgWidth + static_cast<std::size_t>(x)) * 3;
            const std::uint32_t h = hash2(x, y, 0xB6U);
            out[i + 0] = toByte(c.r, h, 1.6f);
            out[i + 1] = toByte(c.g, hash32(h + 1U), 1.6f);
            out[i + 2] = toByte(c.b, hash32(h + 2U), 1.6f);
        }
    }
    return out;
}

// ---- the icon ----------------------------------------------------------------------

constexpr int kIconSize = 512;
constexpr std::size_t kIconBytes = 574'268;

// Sample positions are in icon pixels, origin at the top-left, centre at 256, 256.
struct Rgba {
    Rgb c;
    float a = 0;
};

constexpr float kIconCx = 256.0f, kIconCy = 256.0f;
constexpr float kRingOuter = 246.0f, kRingInner = 222.0f;
constexpr float kIconWater = 340.0f;

// The peaks of the crest, far to near: a nearer peak hides the one behind it.
struct Peak {
    float x, y, left, right;  // tip and the slopes of its two flanks
    float cap;                // depth of its snow cap
    Rgb lit, shade;
};
const Peak kPeaks[] = {
    {214.0f, 118.0f, 1.05f, 0.95f, 64.0f, hex(0x8b7fc0), hex(0x2f2a5c)},
    {344.0f, 188.0f, 0.9f, 1.0f, 38.0f, hex(0x7466ac), hex(0x29245a)},
    {100.0f, 262.0f, 0.8f, 0.7f, 0.0f, hex(0x3e3676), hex(0x221e4a)},
};

float flank(const Peak& p, int index, float x) {
    const float dx = x - p.x;
    return p.y + (dx < 0 ? -dx * p.left : dx * p.right) + 2.5f * noise1(x / 6.0f, 5U + static_cast<std::uint32_t>(index));
}

// The nearest peak that covers the point, or -1 for sky.
int peakAt(float x, float y) {
    for (int i = static_cast<int>(std::size(kPeaks)) - 1; i >= 0; --i) {
        if (y >= flank(kPeaks[i], i, x)) return i;
    }
    return -1;
}

Rgb iconMountain(float x, float y, int which) {
    const Peak& p = kPeaks[which];
    // Faceted: a ridge from the tip splits a lit face from a shaded one.
    const float ridgeX = p.x + (y - p.y) * 0.42f + 5.0f * noise1(y / 12.0f, 77U + static_cast<std::uint32_t>(which));
    const bool lit = x < ridgeX;
    const float depth = clamp01((y - p.y) / (kIconWater - p.y));
    Rgb c = lit ? mix(p.lit, hex(0x4a3a78), depth * 0.7f) : mix(p.shade, hex(0x1a1638), depth * 0.7f);
    // Snow caps with a zig-zag lower edge.
    const float zig = 9.0f * std::fabs(std::fmod(std::fabs(x - p.x) / 11.0f, 2.0f) - 1.0f);
    if (y < p.y + p.cap - zig) c = lit ? hex(0xfdf3f0) : hex(0xb2b4e0);
    return c;
}

Rgb iconSky(float x, float y) {
    static constexpr std::array<Stop, 5> sky{{
        {0.00f, hex(0x0b0f33)},
        {0.35f, hex(0x27235f)},
        {0.62f, hex(0x6a3a7c)},
        {0.85f, hex(0xe0706a)},
        {1.00f, hex(0xffb46a)},
    }};
    Rgb c = ramp(sky, (y - 10.0f) / (kIconWater - 10.0f));
    const float d = std::hypot((x - 290.0f) / 150.0f, (y - kIconWater) / 70.0f);
    c = c + hex(0xffd29a) * (0.5f * std::exp(-d * d));
    return c;
}

// A four-pointed star, as a soft coverage.
float sparkle(float x, float y, float cx, float cy, float size) {
    const float dx = std::fabs(x - cx) / size, dy = std::fabs(y - cy) / size;
    // Astroid-like: |x|^0.5 + |y|^0.5 <= 1
    const float v = std::sqrt(dx) + std::sqrt(dy);
    return v <= 1.0f ? 1.0f : 0.0f;
}

Rgba iconSample(float x, float y) {
    const float r = std::hypot(x - kIconCx, y - kIconCy);
    if (r > kRingOuter) return {};
    if (r > kRingInner) {
        // A gold ring lit from the upper left, with a fine bevel at both edges.
        const float angle = std::atan2(y - kIconCy, x - kIconCx);
        const float light = 0.5f + 0.5f * std::cos(angle + 2.35f);
        const float across = (r - kRingInner) / (kRingOuter - kRingInner);
        const float bevel = 1.0f - 0.6f * std::pow(std::fabs(across - 0.5f) * 2.0f, 4.0f);
        Rgb gold = mix(hex(0x8a5a1c), hex(0xffe2a0), light) * bevel;
        if (across < 0.12f || across > 0.9f) gold = gold * 0.62f;
        return {gold, 1.0f};
    }
    Rgb c;
    if (y < kIconWater) {
        c = iconSky(x, y);
        // A few stars and the sparkle above the high peak.
        for (int i = 0; i < 26; ++i) {
            const auto ui = static_cast<std::uint32_t>(i);
            const float sx = 70.0f + unit(hash32(ui * 2U + 900U)) * 372.0f;
            const float sy = 40.0f + unit(hash32(ui * 2U + 901U)) * 150.0f;
            const float d = std::hypot(x - sx, y - sy);
            c = c + hex(0xf4f0ff) * (0.9f * std::exp(-d * d / 2.2f) * (1.0f - sy / 240.0f));
        }
        const float sp = sparkle(x, y, 300.0f, 78.0f, 24.0f);
        c = mix(c, hex(0xfff1c4), sp);
        c = c + hex(0xffe6a8) * (0.35f * std::exp(-std::hypot(x - 300.0f, y - 78.0f) / 14.0f));
        if (const int which = peakAt(x, y); which >= 0) c = iconMountain(x, y, which);
    } else {
        // The tarn: the peaks mirrored and broken by ripples, over deep blue, with a
        // path of glints under the glow.
        const float below = y - kIconWater;
        const float ripple = 4.0f * std::sin(below * 0.7f + 1.3f * noise1(x / 30.0f, 81U)) * clamp01(below / 50.0f);
        const float my = kIconWater - below * 1.1f;
        const int which = peakAt(x + ripple, my);
        const Rgb reflected = which >= 0 ? iconMountain(x + ripple, my, which) : iconSky(x + ripple, my);
        const float depth = clamp01(below / (kRingInner + kIconCy - kIconWater));
        c = mix(reflected * 0.75f, hex(0x0a1030), 0.2f + 0.7f * depth);
        const float wave = std::sin(below * 0.35f * (1.0f + below / 60.0f)) + 0.6f * noise1(x / 14.0f + below, 83U);
        const float path = std::exp(-std::pow((x - 290.0f) / (36.0f + below * 0.9f), 2.0f));
        if (wave > 1.05f) c = mix(c, hex(0xffc890), path * (1.0f - depth) * 0.8f);
        c = c * (1.0f - 0.45f * std::exp(-below / 1.2f));
    }
    // A soft inner shadow under the ring gives the disc depth.
    c = c * (1.0f - 0.45f * std::exp(-(kRingInner - r) / 7.0f));
    return {c, 1.0f};
}

// The crest painted at `size` x `size` pixels. Every size takes as many samples per
// unit of the 512-pixel design as the 512 itself (6 x 6 per pixel there), so a small
// icon is the large one's area average rather than a few point samples that would
// miss the stars and catch the ring's bevel at random.
std::vector<std::uint8_t> paintIcon(int size) {
    const int sub = 6 * kIconSize / size;
    const float scale = static_cast<float>(kIconSize) / static_cast<float>(size);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            Rgb sum;
            float alpha = 0;
            for (int sy = 0; sy < sub; ++sy) {
                for (int sx = 0; sx < sub; ++sx) {
                    const float px = (static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / static_cast<float>(sub)) * scale;
                    const float py = (static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / static_cast<float>(sub)) * scale;
                    const Rgba s = iconSample(px, py);
                    sum = sum + s.c * s.a;
                    alpha += s.a;
                }
            }
            const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)) * 4;
            const auto subF = static_cast<float>(sub);
            alpha /= static_cast<float>(sub * sub);
            // Straight alpha: un-premultiply the averaged colour. (Written as two products,
            // the order the committed Icon-512.png was computed in, so its bytes stay.)
            const Rgb c = alpha > 0 ? sum * (1.0f / (alpha * subF * subF)) : Rgb{};
            const std::uint32_t h = hash2(x, y, 0x1C0U);
            const float grain = alpha >= 1.0f ? 0.8f : 0.0f;
            out[i + 0] = alpha > 0 ? toByte(c.r, h, grain) : 0;
            out[i + 1] = alpha > 0 ? toByte(c.g, hash32(h + 1U), grain) : 0;
            out[i + 2] = alpha > 0 ? toByte(c.b, hash32(h + 2U), grain) : 0;
            out[i + 3] = toByte(alpha, 0, 0.0f);
        }
    }
    return out;
}

// The icon theme's sizes, as the build lists them (TW_THEME_ICON_SIZES).
#ifndef TW_THEME_ICON_SIZES
#error "the build passes the icon theme's sizes"
#endif
constexpr int kThemeSizes[] = {TW_THEME_ICON_SIZES};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    if (!writePng(dir + "/background.png", paintBackground(), kBgWidth, kBgHeight, 3, kBgBytes)) return 1;
    const std::vector<std::uint8_t> icon = paintIcon(kIconSize);
    if (!writePng(dir + "/Icon-512.png", icon, kIconSize, kIconSize, 4, kIconBytes)) return 1;
    const std::string themeDir = dir + "/icons";
    if (mkdir(themeDir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(themeDir.c_str());
        return 1;
    }
    for (const int size : kThemeSizes) {
        const std::string path = themeDir + "/Icon-" + std::to_string(size) + ".png";
        if (!writePng(path, size == kIconSize ? icon : paintIcon(size), size, size, 4, kNoPadding)) return 1;
    }
    return 0;
}
