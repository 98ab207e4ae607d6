/*
 * Draws Dear ImGui's draw data with OpenGL through one shader program, one vertex array and two
 * streaming buffers. The constructor obtains the program, either from a binary kept by an earlier
 * run or by compiling the sources, and looks up the locations the drawing needs. For each call,
 * render() sets the whole OpenGL state, then uploads and draws one command list after another.
 * programToKeep() turns a freshly compiled program into bytes that a later constructor can take as
 * its kept argument. The constructor and these methods need a current OpenGL context.
 */
#include "shell/imgui_renderer.h"

// Must precede the OpenGL header, which otherwise leaves out the prototypes of the newer functions
// called below.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <imgui.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/program_cache.h"
#include "shell/startup_trace.h"

namespace tw::shell {
namespace {

// Dear ImGui's own sources for GLSL 1.30, to the byte: the same program draws the same
// pixels as its renderer does.
constexpr const char* kVersion = "#version 130\n";
// Has no version line, since compileShader puts kVersion in front. The uniform and input names are
// the strings the constructor looks up, so a rename has to be made in both places.
constexpr const char* kVertexShader =
    "uniform mat4 ProjMtx;\n"
    "in vec2 Position;\n"
    "in vec2 UV;\n"
    "in vec4 Color;\n"
    "out vec2 Frag_UV;\n"
    "out vec4 Frag_Color;\n"
    "void main()\n"
    "{\n"
    "    Frag_UV = UV;\n"
    "    Frag_Color = Color;\n"
    "    gl_Position = ProjMtx * vec4(Position.xy,0,1);\n"
    "}\n";
constexpr const char* kFragmentShader =
    "uniform sampler2D Texture;\n"
    "in vec2 Frag_UV;\n"
    "in vec4 Frag_Color;\n"
    "out vec4 Out_Color;\n"
    "void main()\n"
    "{\n"
    "    Out_Color = Frag_Color * texture(Texture, Frag_UV.st);\n"
    "}\n";

std::string glString(GLenum name) {
    // glGetString returns null on an error, and a std::string must not be built from null.
    const auto* text = reinterpret_cast<const char*>(glGetString(name));
    return text != nullptr ? text : "";
}

// What a kept binary must have been made for: this driver, these sources.
std::string driverIdentity() {
    // The shader sources are part of the identity, so editing either shader changes it just as a
    // new driver does.
    return glString(GL_VENDOR) + '\n' + glString(GL_RENDERER) + '\n' + glString(GL_VERSION) + '\n' +
           glString(GL_SHADING_LANGUAGE_VERSION) + '\n' + kVersion + kVertexShader + kFragmentShader;
}

// Says on standard error why `object` (a shader or a program) did not reach `status`.
template <typename GetParameter, typename GetLog>
void reportFailure(GLuint object, GLenum status, GetParameter getParameter, GetLog getLog, const char* what) {
    GLint ok = GL_FALSE;
    getParameter(object, status, &ok);
    if (ok == GL_TRUE) return;
    // A longer log is cut to 1023 characters and its terminating zero.
    char log[1024] = {};
    getLog(object, sizeof log, nullptr, log);
    std::fprintf(stderr, "tarnwhistle: %s: %s\n", what, log);
}

GLuint compileShader(GLenum type, const char* source) {
    // OpenGL joins the parts into one source. The null length array passed below means that each
    // part ends at its terminating zero.
    const GLchar* parts[] = {kVersion, source};
    const GLuint shader = glCreateShader(type);
    glShaderSource(shader, 2, parts, nullptr);
    glCompileShader(shader);
    // A failure is only reported: the shader is returned all the same, and linking then fails with
    // a message of its own.
    reportFailure(shader, GL_COMPILE_STATUS, glGetShaderiv, glGetShaderInfoLog,
                  type == GL_VERTEX_SHADER ? "the vertex shader does not compile" : "the fragment shader does not compile");
    return shader;
}

GLuint compileProgram() {
    const GLuint vertex = compileShader(GL_VERTEX_SHADER, kVertexShader);
    const GLuint fragment = compileShader(GL_FRAGMENT_SHADER, kFragmentShader);
    const GLuint program = glCreateProgram();
    // The hint takes effect at the next link, so it has to be set before glLinkProgram for
    // programToKeep to get a binary.
    glProgramParameteri(program, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);
    reportFailure(program, GL_LINK_STATUS, glGetProgramiv, glGetProgramInfoLog, "the shader program does not link");
    // The linked program no longer needs the shader objects. Deleting one that is still attached
    // would only mark it for deletion, hence the detach first.
    glDetachShader(program, vertex);
    glDetachShader(program, fragment);
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    return program;
}

// The kept program, or 0 when the driver does not take it back (a new driver version
// may refuse what an older one gave out: then the program is compiled as usual).
GLuint programFromKept(const ProgramBinary& binary) {
    // A driver may support the call and yet offer no binary format, in which case no binary can be
    // loaded.
    GLint formats = 0;
    glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
    if (formats <= 0) return 0;
    const GLuint program = glCreateProgram();
    glProgramBinary(program, binary.format, binary.bytes.data(), static_cast<GLsizei>(binary.bytes.size()));
    GLint ok = GL_FALSE;
    // glProgramBinary reports through the link status, as a link would.
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok == GL_TRUE) return program;
    glDeleteProgram(program);
    return 0;
}

}  // namespace

struct ImGuiRenderer::Impl {
    std::string driver;
    bool fromKept = false;
    GLuint program = 0;
    GLint locationTexture = -1;
    // OpenGL silently ignores a uniform set at location -1, so a lookup that finds nothing does no
    // harm.
    GLint locationProjection = -1;
    GLuint locationPosition = 0;
    GLuint locationUv = 0;
    GLuint locationColor = 0;
    GLuint vertexArray = 0;
    GLuint vertexBuffer = 0;
    GLuint indexBuffer = 0;
    // Bytes allocated for each buffer so far. Zero makes the first list that has any data
    // allocate.
    GLsizeiptr vertexBufferSize = 0;
    GLsizeiptr indexBufferSize = 0;
    int glVersion = 0;  // 100 * major + 10 * minor

    void setUpState(const ImDrawData& data, int fbWidth, int fbHeight) const;
};

ImGuiRenderer::ImGuiRenderer(std::string_view kept, int glVersion) : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.glVersion = glVersion;
    // Large meshes may index past 65,535 vertices: drawn with a base vertex.
    if (impl.glVersion >= 320) ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;

    impl.driver = driverIdentity();
    if (const auto binary = decodeProgramCache(kept, impl.driver)) impl.program = programFromKept(*binary);
    impl.fromKept = impl.program != 0;
    if (!impl.fromKept) impl.program = compileProgram();
    markStartup(impl.fromKept ? "program-kept" : "program-compiled");

    impl.locationTexture = glGetUniformLocation(impl.program, "Texture");
    impl.locationProjection = glGetUniformLocation(impl.program, "ProjMtx");
    impl.locationPosition = static_cast<GLuint>(glGetAttribLocation(impl.program, "Position"));
    impl.locationUv = static_cast<GLuint>(glGetAttribLocation(impl.program, "UV"));
    impl.locationColor = static_cast<GLuint>(glGetAttribLocation(impl.program, "Color"));
    // These calls only reserve names; storage and vertex layout come with render().
    glGenVertexArrays(1, &impl.vertexArray);
    glGenBuffers(1, &impl.vertexBuffer);
    glGenBuffers(1, &impl.indexBuffer);
}

// Lives until the process exits with its context: nothing is torn down on the way out.
ImGuiRenderer::~ImGuiRenderer() = default;

std::string ImGuiRenderer::programToKeep() const {
    const Impl& impl = *impl_;
    // A program that came from the kept bytes gives nothing new to store, so an empty result means
    // there is nothing to write.
    if (impl.fromKept) return {};
    GLint length = 0;
    glGetProgramiv(impl.program, GL_PROGRAM_BINARY_LENGTH, &length);
    if (length <= 0) return {};
    ProgramBinary binary;
    binary.bytes.resize(static_cast<std::size_t>(length));
    GLsizei written = 0;
    GLenum format = 0;
    glGetProgramBinary(impl.program, length, &written, &format, binary.bytes.data());
    if (written <= 0) return {};
    // The driver may write fewer bytes than the length it announced, so the record is trimmed to
    // what was written.
    binary.bytes.resize(static_cast<std::size_t>(written));
    binary.format = format;
    return encodeProgramCache(impl.driver, binary);
}

void ImGuiRenderer::Impl::setUpState(const ImDrawData& data, int fbWidth, int fbHeight) const {
    glEnable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    // Colour uses straight alpha, while alpha itself has a source factor of one so that coverage
    // adds up. Alpha 0.5 over an opaque pixel gives 0.5 + 1 * 0.5 = 1, still opaque; with
    // GL_SRC_ALPHA it would drop to 0.75.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    glEnable(GL_SCISSOR_TEST);
    // This switch exists only from OpenGL 3.1 on.
    if (glVersion >= 310) glDisable(GL_PRIMITIVE_RESTART);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);

    glViewport(0, 0, fbWidth, fbHeight);
    const float l = data.DisplayPos.x;
    const float r = data.DisplayPos.x + data.DisplaySize.x;
    const float t = data.DisplayPos.y;
    const float b = data.DisplayPos.y + data.DisplaySize.y;
    // Stored column by column, mapping ImGui's coordinates to -1..1 with y turned over. For an 800
    // x 600 display at the origin, x = 800 gives 2 - 1 = 1, y = 0 gives 1 (the top) and y = 600
    // gives -2 + 1 = -1.
    const float projection[4][4] = {
        {2.0f / (r - l), 0.0f, 0.0f, 0.0f},
        {0.0f, 2.0f / (t - b), 0.0f, 0.0f},
        {0.0f, 0.0f, -1.0f, 0.0f},
        {(r + l) / (l - r), (t + b) / (b - t), 0.0f, 1.0f},
    };
    glUseProgram(program);
    glUniform1i(locationTexture, 0);
    glUniformMatrix4fv(locationProjection, 1, GL_FALSE, &projection[0][0]);
    // A sampler object left bound to the unit would override the texture's own filtering. They
    // exist from OpenGL 3.3 on.
    if (glVersion >= 330) glBindSampler(0, 0);
    glActiveTexture(GL_TEXTURE0);

    // The vertex array comes first because it records the index buffer binding and the attribute
    // pointers, and each pointer captures the vertex buffer bound when it is set.
    glBindVertexArray(vertexArray);
    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer);
    glEnableVertexAttribArray(locationPosition);
    glEnableVertexAttribArray(locationUv);
    glEnableVertexAttribArray(locationColor);
    const auto offset = [](std::size_t bytes) { return reinterpret_cast<const GLvoid*>(bytes); };
    glVertexAttribPointer(locationPosition, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert), offset(offsetof(ImDrawVert, pos)));
    glVertexAttribPointer(locationUv, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert), offset(offsetof(ImDrawVert, uv)));
    // Normalised: a colour byte of 255 reaches the shader as 1.0.
    glVertexAttribPointer(locationColor, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(ImDrawVert),
                          offset(offsetof(ImDrawVert, col)));
}

void ImGuiRenderer::render(const ImDrawData& data, Pass pass) {
    Impl& impl = *impl_;
    const int fbWidth = static_cast<int>(data.DisplaySize.x * data.FramebufferScale.x);
    const int fbHeight = static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
    // A minimised window can have no area, which would also make the projection divide by zero.
    if (fbWidth <= 0 || fbHeight <= 0) return;
    impl.setUpState(data, fbWidth, fbHeight);

    const ImVec2 clipOffset = data.DisplayPos;
    const ImVec2 clipScale = data.FramebufferScale;
    constexpr GLenum kIndexType = sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& list = *data.CmdLists[n];
        const auto vertexBytes = static_cast<GLsizeiptr>(list.VtxBuffer.Size) * static_cast<GLsizeiptr>(sizeof(ImDrawVert));
        const auto indexBytes = static_cast<GLsizeiptr>(list.IdxBuffer.Size) * static_cast<GLsizeiptr>(sizeof(ImDrawIdx));
        // The buffers only grow: reallocated when a frame needs more than any before.
        if (impl.vertexBufferSize < vertexBytes) {
            impl.vertexBufferSize = vertexBytes;
            glBufferData(GL_ARRAY_BUFFER, impl.vertexBufferSize, nullptr, GL_STREAM_DRAW);
        }
        if (impl.indexBufferSize < indexBytes) {
            impl.indexBufferSize = indexBytes;
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, impl.indexBufferSize, nullptr, GL_STREAM_DRAW);
        }
        // Each list overwrites the one before from offset 0, so its commands must be issued before
        // the next upload.
        glBufferSubData(GL_ARRAY_BUFFER, 0, vertexBytes, list.VtxBuffer.Data);
        glBufferSubData(GL_ELEMENT_ARRAY_BUFFER, 0, indexBytes, list.IdxBuffer.Data);

        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            if (cmd.UserCallback != nullptr) {
                // This value is a marker, not a function, and must not be called.
                if (cmd.UserCallback == ImDrawCallback_ResetRenderState) {
                    impl.setUpState(data, fbWidth, fbHeight);
                } else {
                    cmd.UserCallback(&list, &cmd);
                }
                continue;
            }
            // From ImGui's coordinates to framebuffer pixels: with the display at the origin and
            // scale 2, the rectangle (10, 20)-(110, 70) becomes (20, 40)-(220, 140). In a
            // framebuffer 600 high its scissor then starts at y = 600 - 140 = 460.
            const ImVec2 clipMin((cmd.ClipRect.x - clipOffset.x) * clipScale.x, (cmd.ClipRect.y - clipOffset.y) * clipScale.y);
            const ImVec2 clipMax((cmd.ClipRect.z - clipOffset.x) * clipScale.x, (cmd.ClipRect.w - clipOffset.y) * clipScale.y);
            // Also keeps a negative width or height from glScissor, which would reject it and
            // leave the previous scissor in force.
            if (clipMax.x <= clipMin.x || clipMax.y <= clipMin.y) continue;
            if (pass == Pass::WarmUp) {
                // The draw calls are still issued in full, but can touch no more than the bottom
                // left pixel.
                glScissor(0, 0, 1, 1);
            } else {
                // OpenGL counts y from the bottom.
                glScissor(static_cast<int>(clipMin.x), static_cast<int>(static_cast<float>(fbHeight) - clipMax.y),
                          static_cast<int>(clipMax.x - clipMin.x), static_cast<int>(clipMax.y - clipMin.y));
            }
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(cmd.GetTexID())));
            // IdxOffset counts indices while OpenGL wants bytes: with 16-bit indices, offset 300
            // becomes byte 600.
            const auto* first = reinterpret_cast<const GLvoid*>(static_cast<std::uintptr_t>(cmd.IdxOffset) * sizeof(ImDrawIdx));
            if (impl.glVersion >= 320) {
                glDrawElementsBaseVertex(GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount), kIndexType, first,
                                         static_cast<GLint>(cmd.VtxOffset));
            } else {
                // Without the flag the constructor sets from 3.2 on, ImGui leaves VtxOffset at
                // zero, so no base vertex is needed.
                glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount), kIndexType, first);
            }
        }
    }
    // The next frame's clear covers the whole window only without a scissor.
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glBindVertexArray(0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glUseProgram(0);
}

}  // namespace tw::shell
