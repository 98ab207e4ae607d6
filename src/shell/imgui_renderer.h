// Draws Dear ImGui's draw data through OpenGL 3 with the same shaders, state and draw
// calls as the OpenGL 3 renderer that comes with Dear ImGui, so the pixels are the same.
// What differs is where its program comes from: the binary kept from the last start
// when the driver takes it back (program_cache.h says why), else compiled.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct ImDrawData;

namespace tw::shell {

class ImGuiRenderer {
public:
    // With the context current. `kept`: the program cache file's bytes (empty: none).
    // `glVersion`: the context's, as 100 * major + 10 * minor.
    ImGuiRenderer(std::string_view kept, int glVersion);
    ~ImGuiRenderer();
    ImGuiRenderer(const ImGuiRenderer&) = delete;
    ImGuiRenderer& operator=(const ImGuiRenderer&) = delete;

    // How a frame is drawn: to be seen, or only so that the driver prepares everything
    // the frame's draws need (with software OpenGL, compiling code for each kind of
    // draw): every draw then covers one pixel, and the frame costs almost nothing to
    // rasterise.
    enum class Pass { Shown, WarmUp };

    // Leaves the context as the renderer found it where later drawing depends on it:
    // no scissor test, no blending.
    void render(const ImDrawData& data, Pass pass);

    // The program cache file's bytes for the next start: empty when the program came
    // from the kept file, which is still good, or when the driver gives no binary.
    std::string programToKeep() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::shell
