// Paints the MainWindow model with Dear ImGui through OpenGL: rasterises the embedded
// fonts for the monitor's scale, holds the background texture and draws one frame into
// the current framebuffer. Knows nothing of GLFW: the window makes its OpenGL context
// current, sizes the frame and presents it. UI thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/texts.h"
#include "shell/layout.h"
#include "shell/main_window.h"
#include "shell/picture.h"

namespace tw::shell {

struct RasterisedFonts;

class Painter {
public:
    // Creates the ImGui context with the fixed dark style and `fonts`, and the OpenGL 3
    // renderer, whose program comes from `keptProgram` (the program cache file's bytes,
    // empty for none) when the driver takes it back. The window's OpenGL context must be
    // current.
    Painter(std::string_view keptProgram, std::unique_ptr<RasterisedFonts> fonts);
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    // (Re)rasterises both fonts when `scale` differs from the last one, so that text
    // stays crisp on any monitor.
    void ensureFonts(float scale);
    // Text measured with the fonts as last rasterised.
    const FontMetrics& fonts() const;

    // The picture drawn stretched behind the card, with smooth (trilinear) scaling. With
    // `withBaseLevel` false the texture leaves out level 0 (three quarters of the chain):
    // drawn at less than half its size (with a margin: baseLevelSampled), the picture
    // looks the same without it, and costs neither its upload nor its memory until then.
    void setBackground(const MipChain& picture, bool withBaseLevel);
    // Whether the texture lacks the level 0 that drawing it over `drawn` pixels reads;
    // addBackgroundBaseLevel then makes it again, whole, from the same picture.
    bool backgroundLacksBaseLevel(Size drawn) const;
    void addBackgroundBaseLevel(const MipChain& picture);

    // The program cache file's bytes for the next start; empty when there is nothing
    // new to keep (imgui_renderer.h).
    std::string programToKeep() const;

    // One frame of `size` pixels: the window's content (when the model has any) and the
    // open dialogs. `time` (seconds, any origin) moves the busy bar; `deltaTime` is the
    // time since the last frame. `warmUp`: the frame is not to be seen, only to have the
    // driver prepare its draws (ImGuiRenderer::Pass::WarmUp); nothing is cleared.
    void paint(const MainWindow& model, const Layout& layout, const texts::DialogTexts& dialogTexts, Size size,
               float scale, double time, float deltaTime, bool warmUp = false);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::shell
