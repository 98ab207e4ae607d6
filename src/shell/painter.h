// Paints the MainWindow model with Dear ImGui through OpenGL: rasterises the embedded
// fonts for the monitor's scale, holds the background texture and draws one frame into
// the current framebuffer. Knows nothing of GLFW: the window makes its OpenGL context
// current, sizes the frame and presents it. UI thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/texts.h"
#include "shell/background.h"
#include "shell/imgui_renderer.h"
#include "shell/layout.h"
#include "shell/main_window.h"

namespace tw::shell {

struct RasterisedFonts;

class Painter {
public:
    // Creates the ImGui context with the fixed dark style and `fonts`, and the OpenGL 3
    // renderer, whose program comes from `keptProgram` (the program cache file's bytes,
    // empty for none) when the driver takes it back. The window's OpenGL context must be
    // current; what it can do is asked once, here.
    Painter(std::string_view keptProgram, std::unique_ptr<RasterisedFonts> fonts);
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    // (Re)rasterises both fonts when `scale` differs from the last one, so that text
    // stays crisp on any monitor.
    void ensureFonts(float scale);
    // Text measured with the fonts as last rasterised.
    const FontMetrics& fonts() const;

    // The picture drawn stretched behind the card, with smooth (trilinear) scaling: the
    // texture is made anew from `levels` (Background::texture says which).
    void setBackground(const TextureLevels& levels);

    // The program cache file's bytes for the next start; empty when there is nothing
    // new to keep (imgui_renderer.h).
    std::string programToKeep() const;

    using Pass = ImGuiRenderer::Pass;
    // One frame of `size` pixels as `layout` places it: the window's content (when the
    // model has any) and the open dialogs. `time` (seconds, any origin) moves the busy
    // bar; `deltaTime` is the time since the last frame. A WarmUp frame is not to be
    // seen, only to have the driver prepare its draws; nothing is cleared.
    void paint(const MainWindow& model, const FrameLayout& layout, const texts::DialogTexts& dialogTexts, Size size,
               float scale, double time, float deltaTime, Pass pass);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::shell
