// Sections: the textures (background and fonts); drawing helpers; the content and the dialogs; the
// frame.
#include "shell/painter.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shell/fonts.h"
#include "shell/imgui_renderer.h"
#include "shell/theme.h"
#include "shell/widget_kinds.h"

namespace tw::shell {
namespace {

ImU32 col(theme::Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec2 topLeft(const Rect& r) { return {r.x, r.y}; }
ImVec2 bottomRight(const Rect& r) { return {r.right(), r.bottom()}; }

Rect inflate(const Rect& r, float by) { return {r.x - by, r.y - by, r.w + 2 * by, r.h + 2 * by}; }

// ---- the textures -------------------------------------------------------------------

// Whether the context's extension list names `name` (a compatibility context, where
// the old single-string list still works).
bool hasExtension(const char* name) {
    const auto* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    if (extensions == nullptr) return false;
    const std::size_t length = std::strlen(name);
    for (const char* at = std::strstr(extensions, name); at != nullptr; at = std::strstr(at + length, name)) {
        if ((at == extensions || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0')) return true;
    }
    return false;
}

// What the context can do that drawing chooses by, asked once.
struct GlFeatures {
    int version = 0;  // 100 * major + 10 * minor
    // The whole chain of a texture allocated at once (glTexStorage2D): OpenGL 4.2, or the
    // extension before it.
    bool textureStorage = false;
    // A texture told to read its one red channel as alpha under white (texture swizzle):
    // OpenGL 3.3, or an extension before it.
    bool textureSwizzle = false;

    static GlFeatures probe() {
        GLint major = 0, minor = 0;
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        glGetIntegerv(GL_MINOR_VERSION, &minor);
        GlFeatures f;
        f.version = major * 100 + minor * 10;
        f.textureStorage = f.version >= 420 || hasExtension("GL_ARB_texture_storage");
        f.textureSwizzle =
            f.version >= 330 || hasExtension("GL_ARB_texture_swizzle") || hasExtension("GL_EXT_texture_swizzle");
        return f;
    }
};

// The picture's texture made of its levels from `firstLevel` down: level `firstLevel`
// becomes the texture's level 0. A picture drawn at less than half its size samples the
// same texels, with the same weights, from the texture without its full-size level (the
// level of detail is counted from the smaller base, and the level picked is the same),
// which then takes a quarter of the memory.
GLuint uploadTexture(const MipChain& picture, std::size_t firstLevel, const GlFeatures& gl) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    const auto levels = static_cast<GLsizei>(picture.levelCount() - firstLevel);
    const auto level = [&](GLsizei i) { return picture.level(firstLevel + static_cast<std::size_t>(i)); };
    if (gl.textureStorage) {
        // The whole chain allocated at once, each level written into it: levels given one
        // by one with glTexImage2D are kept apart and copied into one texture again when
        // it is first drawn (Mesa does), which costs the time and memory of a second copy.
        glTexStorage2D(GL_TEXTURE_2D, levels, GL_RGBA8, level(0).width, level(0).height);
        for (GLsizei i = 0; i < levels; ++i) {
            glTexSubImage2D(GL_TEXTURE_2D, i, 0, 0, level(i).width, level(i).height, GL_RGBA, GL_UNSIGNED_BYTE,
                            level(i).rgba);
        }
    } else {
        for (GLsizei i = 0; i < levels; ++i) {
            glTexImage2D(GL_TEXTURE_2D, i, GL_RGBA, level(i).width, level(i).height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         level(i).rgba);
        }
    }
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, levels - 1);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // The picture is mostly drawn smaller than it is: trilinear keeps it smooth.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

// The font atlas as a texture. The glyphs are coverage only, so one byte a texel is
// enough: sampled as (1, 1, 1, coverage), exactly what the renderer's RGBA32 upload of
// the same atlas holds (white with the coverage as alpha), in a quarter of the memory
// and without the conversion. Drivers without swizzling get the RGBA32 form.
GLuint uploadFontTexture(ImFontAtlas& atlas, const GlFeatures& gl) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    if (gl.textureSwizzle) {
        atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
        const GLint swizzle[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
    } else {
        atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(texture)));
    // The texture holds the glyphs now; the atlas's CPU copy is not needed.
    atlas.ClearTexData();
    return texture;
}

}  // namespace

struct Painter::Impl {
    GlFeatures gl;
    std::unique_ptr<ImGuiRenderer> renderer;
    // The context's font atlas, the fonts in it and the scale they were rasterised for.
    std::unique_ptr<RasterisedFonts> atlas;
    GLuint fontTexture = 0;
    GLuint background = 0;
    // Valid during paint() only.
    const MainWindow* model = nullptr;
    const texts::DialogTexts* dialogTexts = nullptr;
    double time = 0;

    void drawContent(ImDrawList& dl, const Layout& layout, float s);
    // One draw function per kind of widget, each given the widget and its rectangle.
    void drawLabel(ImDrawList& dl, WidgetId id, const Rect& r, float s);
    void drawSeparator(ImDrawList& dl, WidgetId id, const Rect& r, float s);
    void drawDeterminate(ImDrawList& dl, WidgetId id, const Rect& r, float s);
    void drawIndeterminate(ImDrawList& dl, WidgetId id, const Rect& r, float s);
    void drawCheckBox(ImDrawList& dl, WidgetId id, const Rect& r, float s);
    void drawPushButton(ImDrawList& dl, WidgetId id, const Rect& r, float s);
    void drawDialogs(ImDrawList& dl, const std::vector<DialogLayout>& dialogs, Size size, float s);
};

// ---- drawing helpers ----------------------------------------------------------------

namespace {

void drawText(ImDrawList& dl, const ImGuiFonts& fonts, Font font, Point at, theme::Color color,
              std::string_view text) {
    ImFont* f = fonts.get(font);
    std::string storage;
    const std::string_view drawable = drawableText(text, storage);
    dl.AddText(f, f->FontSize, {std::round(at.x), std::round(at.y)}, col(color), drawable.data(),
               drawable.data() + drawable.size());
}

// Text placed in a row: at its left edge, centred vertically.
void drawRowText(ImDrawList& dl, const ImGuiFonts& fonts, Font font, const Rect& row, theme::Color color,
                 std::string_view text) {
    drawText(dl, fonts, font, {row.x, row.y + (row.h - fonts.lineHeight(font)) / 2}, color, text);
}

void drawCentredText(ImDrawList& dl, const ImGuiFonts& fonts, Font font, const Rect& r, theme::Color color,
                     std::string_view text) {
    const float w = fonts.textWidth(font, text);
    drawText(dl, fonts, font, {r.x + (r.w - w) / 2, r.y + (r.h - fonts.lineHeight(font)) / 2}, color, text);
}

void fillOutline(ImDrawList& dl, const std::vector<Point>& outline, theme::Color color) {
    if (outline.size() < 3) return;
    std::vector<ImVec2> points;
    points.reserve(outline.size());
    for (const Point& p : outline) points.push_back({p.x, p.y});
    dl.AddConvexPolyFilled(points.data(), static_cast<int>(points.size()), col(color));
}

void drawFocusRing(ImDrawList& dl, const Rect& r, float s) {
    const Rect ring = inflate(r, std::round(2 * s));
    dl.AddRect(topLeft(ring), bottomRight(ring), col(theme::kFocusRing), (theme::kWidgetRadius + 2) * s,
               ImDrawFlags_RoundCornersAll, theme::kFocusRingWidth * s);
}

enum class ButtonLook { Normal, Hovered, Pressed, Disabled };

void drawButton(ImDrawList& dl, const ImGuiFonts& fonts, const Rect& r, std::string_view text, ButtonLook look,
                float s) {
    theme::Color fill = theme::kButton;
    if (look == ButtonLook::Hovered) fill = theme::kButtonHover;
    if (look == ButtonLook::Pressed) fill = theme::kButtonPressed;
    if (look == ButtonLook::Disabled) fill = theme::kButtonDisabled;
    dl.AddRectFilled(topLeft(r), bottomRight(r), col(fill), theme::kWidgetRadius * s);
    const theme::Color border = look == ButtonLook::Disabled ? theme::kButtonBorderDisabled : theme::kButtonBorder;
    dl.AddRect(topLeft(r), bottomRight(r), col(border), theme::kWidgetRadius * s, ImDrawFlags_RoundCornersAll, 1.0f);
    drawCentredText(dl, fonts, Font::Regular, r, look == ButtonLook::Disabled ? theme::kTextDisabled : theme::kText,
                    text);
}

// An enabled button's look under the pointer.
ButtonLook lookOf(const MainWindow& m, Target target) {
    if (m.pressed() == target && m.hovered() == target) return ButtonLook::Pressed;
    if (m.hovered() == target && m.pressed() == Target::none()) return ButtonLook::Hovered;
    return ButtonLook::Normal;
}

void drawCheckMark(ImDrawList& dl, const Rect& box, float s) {
    const ImVec2 points[] = {
        {box.x + box.w * 0.22f, box.y + box.h * 0.52f},
        {box.x + box.w * 0.42f, box.y + box.h * 0.72f},
        {box.x + box.w * 0.78f, box.y + box.h * 0.30f},
    };
    dl.AddPolyline(points, 3, col(theme::kOnAccent), ImDrawFlags_None, std::max(2.0f, 2.2f * s));
}

void drawErrorIcon(ImDrawList& dl, const Rect& r, float s) {
    const ImVec2 centre{r.x + r.w / 2, r.y + r.h / 2};
    dl.AddCircleFilled(centre, r.w / 2, col(theme::kError), 32);
    const float stroke = std::max(2.0f, std::round(2.4f * s));
    dl.AddRectFilled({centre.x - stroke / 2, r.y + r.h * 0.2f}, {centre.x + stroke / 2, r.y + r.h * 0.6f},
                     col(theme::kOnAccent), stroke / 2);
    dl.AddCircleFilled({centre.x, r.y + r.h * 0.76f}, stroke * 0.65f, col(theme::kOnAccent), 12);
}

}  // namespace

// ---- the content and the dialogs ----------------------------------------------------

void Painter::Impl::drawContent(ImDrawList& dl, const Layout& l, float s) {
    if (background != 0) {
        dl.AddImage(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(background)), topLeft(l.content),
                    bottomRight(l.content));
    }
    dl.AddRectFilled(topLeft(l.content), bottomRight(l.content), col(theme::kOverlay));
    dl.AddRectFilled(topLeft(l.card), bottomRight(l.card), col(theme::kCard), theme::kCardRadius * s);

    for (WidgetId id : allWidgets()) {
        const std::optional<Rect> r = l[id];
        if (!r) continue;
        switch (kindOf(id)) {
        case WidgetKind::Label: drawLabel(dl, id, *r, s); break;
        case WidgetKind::Separator: drawSeparator(dl, id, *r, s); break;
        case WidgetKind::DeterminateBar: drawDeterminate(dl, id, *r, s); break;
        case WidgetKind::IndeterminateBar: drawIndeterminate(dl, id, *r, s); break;
        case WidgetKind::CheckBox: drawCheckBox(dl, id, *r, s); break;
        case WidgetKind::Button: drawPushButton(dl, id, *r, s); break;
        }
    }
}

void Painter::Impl::drawLabel(ImDrawList& dl, WidgetId id, const Rect& r, float) {
    const Label& label = *model->label(id);
    drawRowText(dl, atlas->fonts, label.font, r, theme::kText, label.text);
}

void Painter::Impl::drawSeparator(ImDrawList& dl, WidgetId, const Rect& r, float) {
    dl.AddRectFilled(topLeft(r), bottomRight(r), col(theme::kSeparator));
}

void Painter::Impl::drawPushButton(ImDrawList& dl, WidgetId id, const Rect& r, float s) {
    const MainWindow& m = *model;
    const PushButton& b = *m.button(id);
    drawButton(dl, atlas->fonts, r, b.text, b.enabled ? lookOf(m, Target::of(id)) : ButtonLook::Disabled, s);
    if (m.focus() == id && b.enabled && m.dialogs().empty()) drawFocusRing(dl, r, s);
}

void Painter::Impl::drawDeterminate(ImDrawList& dl, WidgetId, const Rect& r, float s) {
    const float radius = theme::kWidgetRadius * s;
    dl.AddRectFilled(topLeft(r), bottomRight(r), col(theme::kTrack), radius);
    const float filled = std::round(r.w * static_cast<float>(model->determinate.value));
    fillOutline(dl, barFillOutline(r, radius, r.x, r.x + filled), theme::kAccent);
    drawCentredText(dl, atlas->fonts, Font::Regular, r, theme::kText, percentText(model->determinate.value));
}

void Painter::Impl::drawIndeterminate(ImDrawList& dl, WidgetId, const Rect& r, float s) {
    const float radius = theme::kWidgetRadius * s;
    dl.AddRectFilled(topLeft(r), bottomRight(r), col(theme::kTrack), radius);
    // A segment sweeping left to right: drawn only while shown, and it animates whenever
    // it is shown.
    constexpr double kPeriod = 1.4;
    const double phase = std::fmod(time, kPeriod) / kPeriod;
    const float segment = r.w * 0.3f;
    const float x = r.x - segment + static_cast<float>(phase) * (r.w + segment);
    fillOutline(dl, barFillOutline(r, radius, x, x + segment), theme::kAccent);
}

void Painter::Impl::drawCheckBox(ImDrawList& dl, WidgetId id, const Rect& r, float s) {
    const MainWindow& m = *model;
    const float inset = std::round(theme::kLineInset * s);
    const CheckBoxParts parts = checkBoxParts(r, atlas->fonts, m.autoLaunch.text(), s);
    const Rect& box = parts.square;
    const bool hovered = m.hovered() == Target::of(id);
    const float radius = theme::kCheckBoxRadius * s;
    if (m.autoLaunch.checked()) {
        dl.AddRectFilled(topLeft(box), bottomRight(box), col(hovered ? theme::kAccentHover : theme::kAccent), radius);
        drawCheckMark(dl, box, s);
    } else {
        dl.AddRectFilled(topLeft(box), bottomRight(box), col(hovered ? theme::kButtonHover : theme::kButton), radius);
        dl.AddRect(topLeft(box), bottomRight(box), col(theme::kCheckBoxBorder), radius, ImDrawFlags_RoundCornersAll,
                   std::max(1.0f, 1.5f * s));
    }
    drawText(dl, atlas->fonts, Font::Regular, parts.textAt, theme::kText, m.autoLaunch.text());
    if (m.focus() == id && m.dialogs().empty()) drawFocusRing(dl, {box.x, box.y, parts.hit.w + inset, box.h}, s);
}

void Painter::Impl::drawDialogs(ImDrawList& dl, const std::vector<DialogLayout>& dialogs, Size size, float s) {
    if (dialogs.empty()) return;
    // One shade over the whole window marks everything behind the dialogs as blocked.
    dl.AddRectFilled({0, 0}, {size.w, size.h}, col(theme::kDialogShade));
    for (std::size_t i = 0; i < dialogs.size(); ++i) {
        const bool newest = i + 1 == dialogs.size();
        const DialogLayout& d = dialogs[i];
        const float radius = theme::kDialogRadius * s;
        // A soft drop shadow, then the box.
        for (int k = 3; k >= 1; --k) {
            const Rect shadow = inflate(d.box, static_cast<float>(k) * 2 * s);
            dl.AddRectFilled(topLeft(shadow), bottomRight(shadow), col(theme::kDialogShadow), radius + k * 2 * s);
        }
        dl.AddRectFilled(topLeft(d.box), bottomRight(d.box), col(theme::kDialogFill), radius);
        dl.AddRect(topLeft(d.box), bottomRight(d.box), col(theme::kDialogBorder), radius, ImDrawFlags_RoundCornersAll,
                   1.0f);
        drawErrorIcon(dl, d.icon, s);
        drawText(dl, atlas->fonts, Font::Bold, d.titleAt, theme::kText, dialogTexts->title);
        for (const DialogLine& line : d.lines) drawText(dl, atlas->fonts, Font::Regular, {line.x, line.y}, theme::kText, line.text);
        ButtonLook look = ButtonLook::Normal;
        if (newest) look = lookOf(*model, Target::dialogOk());
        // The OK button is the dialog's default: drawn in the accent colour.
        theme::Color fill = theme::kAccent;
        if (look == ButtonLook::Hovered) fill = theme::kAccentHover;
        if (look == ButtonLook::Pressed) fill = theme::kAccentPressed;
        dl.AddRectFilled(topLeft(d.ok), bottomRight(d.ok), col(fill), theme::kWidgetRadius * s);
        drawCentredText(dl, atlas->fonts, Font::Regular, d.ok, theme::kOnAccent, dialogTexts->ok);
        if (newest) drawFocusRing(dl, d.ok, s);
    }
}

// ---- the frame ----------------------------------------------------------------------

Painter::Painter(std::string_view keptProgram, std::unique_ptr<RasterisedFonts> fonts)
    : impl_(std::make_unique<Impl>()) {
    IMGUI_CHECKVERSION();
    Impl& impl = *impl_;
    impl.atlas = std::move(fonts);
    ImGui::CreateContext(&impl.atlas->atlas);
    ImGuiIO& io = ImGui::GetIO();
    // The window writes nothing to disk.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // Fixed dark theme, whatever the desktop prefers.
    ImGui::StyleColorsDark();
    ImGui::GetStyle().AntiAliasedLines = true;
    ImGui::GetStyle().AntiAliasedFill = true;
    impl.gl = GlFeatures::probe();
    impl.renderer = std::make_unique<ImGuiRenderer>(keptProgram, impl.gl.version);
    impl.fontTexture = uploadFontTexture(impl.atlas->atlas, impl.gl);
}

// The painter lives until the process exits; nothing is torn down on the way out.
Painter::~Painter() = default;

void Painter::ensureFonts(float scale) {
    Impl& impl = *impl_;
    RasterisedFonts& fonts = *impl.atlas;
    if (scale == fonts.scale) return;
    if (impl.fontTexture != 0) glDeleteTextures(1, &impl.fontTexture);
    loadFonts(fonts.atlas, fonts.fonts, scale);
    impl.fontTexture = uploadFontTexture(fonts.atlas, impl.gl);
    fonts.scale = scale;
}

const FontMetrics& Painter::fonts() const { return impl_->atlas->fonts; }

std::string Painter::programToKeep() const { return impl_->renderer->programToKeep(); }

void Painter::setBackground(const TextureLevels& levels) {
    Impl& impl = *impl_;
    if (impl.background != 0) glDeleteTextures(1, &impl.background);
    impl.background = 0;
    if (levels.picture.levelCount() == 0) return;
    impl.background = uploadTexture(levels.picture, levels.firstLevel, impl.gl);
}

void Painter::paint(const MainWindow& model, const FrameLayout& layout, const texts::DialogTexts& dialogTexts,
                    Size size, float scale, double time, float deltaTime, Pass pass) {
    Impl& impl = *impl_;
    impl.model = &model;
    impl.dialogTexts = &dialogTexts;
    impl.time = time;

    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {size.w, size.h};
    io.DisplayFramebufferScale = {1, 1};
    io.DeltaTime = deltaTime;
    ImGui::NewFrame();
    ImDrawList& dl = *ImGui::GetBackgroundDrawList();
    if (model.hasContent) impl.drawContent(dl, layout.main, scale);
    impl.drawDialogs(dl, layout.dialogs, size, scale);
    ImGui::Render();

    glViewport(0, 0, static_cast<GLsizei>(size.w), static_cast<GLsizei>(size.h));
    if (pass == Pass::Shown) {
        glClearColor(theme::kBackground.r / 255.0f, theme::kBackground.g / 255.0f, theme::kBackground.b / 255.0f,
                     1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    impl.renderer->render(*ImGui::GetDrawData(), pass);
    impl.model = nullptr;
    impl.dialogTexts = nullptr;
}

}  // namespace tw::shell
