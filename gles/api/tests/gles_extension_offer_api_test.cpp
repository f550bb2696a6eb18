// Each extension the string offers works through libzentgl.so as an
// application reaches it: its suffixed commands resolve through
// eglGetProcAddress and do their work without an error, and its shading
// side compiles when the directive requires it.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/api/tests/gles_es3_shaders.h"

namespace gles_extension_offer_api_test {

using GlesApiTests::L;
using GlesApiTests::Symbol;

// Looks an entry point up by name through L.GetProcAddress and casts it to the extension's
// function pointer type. The cast checks nothing, so T has to match the real signature of the
// command. A helper tests its pointers before the first call through them. Symbol, in contrast, is
// used here for the core commands. A non-null result alone would not prove that a command works,
// which is why the helpers also call nearly all that they resolve.
template <typename T>
T Proc(const char* name)
{
    return reinterpret_cast<T>(L.GetProcAddress(name));
}

// Fixture that gives the single test below its ES 3.2 context. The table is walked inside one
// test, so its cases share one context, and GL state or an error flag left by one case is seen by
// the next.
class GlesExtensionOffer : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override { SetUpCurrentEs32(); }

    // Reading the error also clears the flag that is returned, so each check covers what ran since
    // the previous one.
    GLenum Error() { return Symbol<decltype(&::glGetError)>("glGetError")(); }

    std::set<std::string> Listed()
    {
        return GlesApiTests::ListedExtensions();
    }

    // The compile status and log of one shader of that stage.
    std::pair<GLint, std::string> Compile(GLenum stage, const std::string& text)
    {
        // Passes the text as a one-element list, so the whole shader, directives included, reaches
        // glShaderSource as a single string.
        return GlesApiTests::CompileShader(stage, {text});
    }
};

// One row of the table: an extension name with up to two proofs that it works, a shader to compile
// and commands to run. Either proof may be absent, and the test then skips that half.
struct Case {
    const char* extension;
    GLenum stage;         // 0: no shading-language side
    // Must not be null when stage is non-zero, because the test builds a std::string from it. Rows
    // with stage 0 leave it null.
    const char* shader;   // compiled with the extension required
    // A row that gives nullptr yields an empty function, which the test detects before calling.
    // The callee reports through gtest assertions rather than a return value.
    std::function<void()> calls;
};

constexpr char kFragmentBody[] = "precision mediump float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";

// Walks one vertex array object through its life. Generating only reserves the name, and the
// object comes into being at the first bind, so the is query must change from false to true
// between the two steps and go back to false after deletion.
void VertexArrays()
{
    auto gen = Proc<PFNGLGENVERTEXARRAYSOESPROC>("glGenVertexArraysOES");
    auto bind = Proc<PFNGLBINDVERTEXARRAYOESPROC>("glBindVertexArrayOES");
    auto is = Proc<PFNGLISVERTEXARRAYOESPROC>("glIsVertexArrayOES");
    auto remove = Proc<PFNGLDELETEVERTEXARRAYSOESPROC>("glDeleteVertexArraysOES");
    // A fatal assertion in a helper returns from that helper only. The test then goes on with its
    // error check, the shader and the remaining rows.
    ASSERT_TRUE(gen && bind && is && remove);
    GLuint vao = 0;
    gen(1, &vao);
    ASSERT_NE(0u, vao);
    EXPECT_EQ(GL_FALSE, is(vao)) << "named but not yet bound";
    bind(vao);
    EXPECT_EQ(GL_TRUE, is(vao));
    GLint bound = 0;
    Symbol<decltype(&::glGetIntegerv)>("glGetIntegerv")(GL_VERTEX_ARRAY_BINDING_OES, &bound);
    EXPECT_EQ(static_cast<GLint>(vao), bound);
    // Leaves the default vertex array bound, so cases that follow do not run on an object of this
    // one.
    bind(0);
    remove(1, &vao);
    EXPECT_EQ(GL_FALSE, is(vao));
}

// Runs one query object around a clear and checks each state on the way. The order matters: the
// target reports a current query only between begin and end, and a generated name counts as a
// query object only once it has been begun.
void Queries(GLenum target)
{
    auto gen = Proc<PFNGLGENQUERIESEXTPROC>("glGenQueriesEXT");
    auto begin = Proc<PFNGLBEGINQUERYEXTPROC>("glBeginQueryEXT");
    auto end = Proc<PFNGLENDQUERYEXTPROC>("glEndQueryEXT");
    auto is = Proc<PFNGLISQUERYEXTPROC>("glIsQueryEXT");
    auto get = Proc<PFNGLGETQUERYIVEXTPROC>("glGetQueryivEXT");
    auto result = Proc<PFNGLGETQUERYOBJECTUIVEXTPROC>("glGetQueryObjectuivEXT");
    auto remove = Proc<PFNGLDELETEQUERIESEXTPROC>("glDeleteQueriesEXT");
    ASSERT_TRUE(gen && begin && end && is && get && result && remove);
    GLuint query = 0;
    gen(1, &query);
    begin(target, query);
    GLint current = 0;
    get(target, GL_CURRENT_QUERY_EXT, &current);
    EXPECT_EQ(static_cast<GLint>(query), current);
    // Gives the query a command to enclose. No particular outcome is expected of it, since the
    // check below accepts both 0 and 1.
    Symbol<decltype(&::glClear)>("glClear")(GL_COLOR_BUFFER_BIT);
    end(target);
    EXPECT_EQ(GL_TRUE, is(query));
    // Starts outside the valid range, so a call that writes nothing leaves 7 and fails the check
    // for at most 1.
    GLuint value = 7;
    // Asking for the result waits until the query has finished, so the availability read that
    // follows has to be true without any polling.
    result(query, GL_QUERY_RESULT_EXT, &value);
    EXPECT_LE(value, 1u);
    GLuint available = 0;
    result(query, GL_QUERY_RESULT_AVAILABLE_EXT, &available);
    EXPECT_EQ(GL_TRUE, available) << "the result was read";
    remove(1, &query);
    EXPECT_EQ(GL_FALSE, is(query));
}

// Links a small program, takes out its binary and loads that into a second program. The two
// program binary rows of the table share it: the commands belong to the OES extension, while the
// format they must report is the ARM one.
void ProgramBinary()
{
    auto get_binary = Proc<PFNGLGETPROGRAMBINARYOESPROC>("glGetProgramBinaryOES");
    auto set_binary = Proc<PFNGLPROGRAMBINARYOESPROC>("glProgramBinaryOES");
    ASSERT_TRUE(get_binary && set_binary);
    GLint formats = 0;
    Symbol<decltype(&::glGetIntegerv)>("glGetIntegerv")(GL_NUM_PROGRAM_BINARY_FORMATS_OES, &formats);
    // Without at least one binary format there is nothing that could be fetched or loaded back, so
    // the rest would be meaningless.
    ASSERT_GE(formats, 1);
    auto create_program = Symbol<decltype(&::glCreateProgram)>("glCreateProgram");
    auto create = Symbol<decltype(&::glCreateShader)>("glCreateShader");
    auto source = Symbol<decltype(&::glShaderSource)>("glShaderSource");
    auto compile = Symbol<decltype(&::glCompileShader)>("glCompileShader");
    auto attach = Symbol<decltype(&::glAttachShader)>("glAttachShader");
    auto link = Symbol<decltype(&::glLinkProgram)>("glLinkProgram");
    auto getp = Symbol<decltype(&::glGetProgramiv)>("glGetProgramiv");
    // Neither source has a #version line, so both compile as GLSL ES 1.00. That is why the
    // fragment stage writes gl_FragColor instead of a declared output.
    const char* vertex = "void main() { gl_Position = vec4(0.0); }\n";
    const char* fragment = "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n";
    const GLuint program = create_program();
    // Both pairs must deduce to the same type for the braced list to work, which holds because the
    // stage constants share a type and both texts are const char*. The binding text is a local
    // copy, so its address can serve as the one-entry string array of glShaderSource.
    for (auto [stage, text] : {std::pair{GL_VERTEX_SHADER, vertex}, std::pair{GL_FRAGMENT_SHADER, fragment}}) {
        const GLuint shader = create(stage);
        source(shader, 1, &text, nullptr);
        compile(shader);
        attach(program, shader);
    }
    link(program);
    GLint linked = 0;
    getp(program, GL_LINK_STATUS, &linked);
    // Compile status is not read separately, because a shader that failed to compile makes the
    // link fail and is caught here. The binary length below is meaningful only for a linked
    // program.
    ASSERT_EQ(GL_TRUE, linked);
    GLint length = 0;
    getp(program, GL_PROGRAM_BINARY_LENGTH_OES, &length);
    ASSERT_GT(length, 0);
    // The buffer is sized from the reported length and that length is also passed as the limit.
    // The call must then fill it exactly, so written has to equal length.
    std::string bytes(static_cast<size_t>(length), '\0');
    GLenum format = 0;
    GLsizei written = 0;
    get_binary(program, length, &written, &format, bytes.data());
    EXPECT_EQ(length, written);
    EXPECT_EQ(static_cast<GLenum>(GL_MALI_PROGRAM_BINARY_ARM), format);
    const GLuint copy = create_program();
    set_binary(copy, format, bytes.data(), written);
    // Loading a binary sets the link status just as linking does. Starting from 0 means that only
    // an accepted binary can turn this true, as no shader is ever attached to copy.
    GLint copied = 0;
    getp(copy, GL_LINK_STATUS, &copied);
    EXPECT_EQ(GL_TRUE, copied);
}

// Allocates a 4x4x4 texture, updates one texel inside it and attaches one slice to a framebuffer.
// Completeness of that framebuffer shows that the slice can be rendered to.
void Texture3D()
{
    auto image = Proc<PFNGLTEXIMAGE3DOESPROC>("glTexImage3DOES");
    auto sub = Proc<PFNGLTEXSUBIMAGE3DOESPROC>("glTexSubImage3DOES");
    auto attach = Proc<PFNGLFRAMEBUFFERTEXTURE3DOESPROC>("glFramebufferTexture3DOES");
    ASSERT_TRUE(image && sub && attach);
    GLuint texture = 0;
    Symbol<decltype(&::glGenTextures)>("glGenTextures")(1, &texture);
    Symbol<decltype(&::glBindTexture)>("glBindTexture")(GL_TEXTURE_3D_OES, texture);
    image(GL_TEXTURE_3D_OES, 0, GL_RGBA, 4, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    const unsigned char texel[4] = {1, 2, 3, 4};
    // The three ones after the level are the offset and the next three the size, so this writes
    // the single texel at (1, 1, 1). Four bytes of RGBA are all that is read from the array.
    sub(GL_TEXTURE_3D_OES, 0, 1, 1, 1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    GLuint framebuffer = 0;
    Symbol<decltype(&::glGenFramebuffers)>("glGenFramebuffers")(1, &framebuffer);
    Symbol<decltype(&::glBindFramebuffer)>("glBindFramebuffer")(GL_FRAMEBUFFER, framebuffer);
    // The last argument picks slice 2, which lies within the depth of 4, and the 0 before it is
    // the mip level.
    attach(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_3D_OES, texture, 0, 2);
    EXPECT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE),
              Symbol<decltype(&::glCheckFramebufferStatus)>("glCheckFramebufferStatus")(GL_FRAMEBUFFER));
    // Binds the default framebuffer again, so that later cases, such as the clear inside a query,
    // do not act on this one.
    Symbol<decltype(&::glBindFramebuffer)>("glBindFramebuffer")(GL_FRAMEBUFFER, 0);
}

// Allocates a 2D and a 2D array texture with the storage commands and checks that both are marked
// immutable, which the glTexImage commands would not do.
void TextureStorage()
{
    auto storage2d = Proc<PFNGLTEXSTORAGE2DEXTPROC>("glTexStorage2DEXT");
    auto storage3d = Proc<PFNGLTEXSTORAGE3DEXTPROC>("glTexStorage3DEXT");
    ASSERT_TRUE(storage2d && storage3d);
    GLuint textures[2] = {};
    Symbol<decltype(&::glGenTextures)>("glGenTextures")(2, textures);
    auto bind = Symbol<decltype(&::glBindTexture)>("glBindTexture");
    auto get = Symbol<decltype(&::glGetTexParameteriv)>("glGetTexParameteriv");
    bind(GL_TEXTURE_2D, textures[0]);
    // Three levels are the full chain for a 4x4 image: 4x4, 2x2 and 1x1. A fourth would be an
    // error.
    storage2d(GL_TEXTURE_2D, 3, GL_RGBA8_OES, 4, 4);
    bind(GL_TEXTURE_2D_ARRAY, textures[1]);
    storage3d(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8_OES, 4, 4, 2);
    // Each texture is bound again before its query, because the parameter is read from whatever is
    // bound to the target. The target is streamed into the message to tell the two passes apart.
    for (auto [target, texture] : {std::pair{GL_TEXTURE_2D, textures[0]}, std::pair{GL_TEXTURE_2D_ARRAY, textures[1]}}) {
        bind(target, texture);
        GLint immutable = 0;
        get(target, GL_TEXTURE_IMMUTABLE_FORMAT_EXT, &immutable);
        EXPECT_EQ(GL_TRUE, immutable) << target;
    }
}

// Renders multisampled into an ordinary single-sampled texture, with a depth renderbuffer of the
// same size and sample count beside it. Both attachments ask for 4 samples, since differing counts
// would make the framebuffer incomplete.
void MultisampledRenderToTexture()
{
    auto storage = Proc<PFNGLRENDERBUFFERSTORAGEMULTISAMPLEEXTPROC>("glRenderbufferStorageMultisampleEXT");
    auto attach = Proc<PFNGLFRAMEBUFFERTEXTURE2DMULTISAMPLEEXTPROC>("glFramebufferTexture2DMultisampleEXT");
    ASSERT_TRUE(storage && attach);
    GLint max_samples = 0;
    Symbol<decltype(&::glGetIntegerv)>("glGetIntegerv")(GL_MAX_SAMPLES_EXT, &max_samples);
    // Both attachments below request 4 samples, and a lower limit would turn those requests into
    // errors.
    ASSERT_GE(max_samples, 4);
    GLuint texture = 0;
    GLuint renderbuffer = 0;
    GLuint framebuffer = 0;
    Symbol<decltype(&::glGenTextures)>("glGenTextures")(1, &texture);
    Symbol<decltype(&::glBindTexture)>("glBindTexture")(GL_TEXTURE_2D, texture);
    Symbol<decltype(&::glTexImage2D)>("glTexImage2D")(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                                      nullptr);
    Symbol<decltype(&::glGenRenderbuffers)>("glGenRenderbuffers")(1, &renderbuffer);
    Symbol<decltype(&::glBindRenderbuffer)>("glBindRenderbuffer")(GL_RENDERBUFFER, renderbuffer);
    storage(GL_RENDERBUFFER, 4, GL_DEPTH_COMPONENT16, 8, 8);
    GLint samples = 0;
    Symbol<decltype(&::glGetRenderbufferParameteriv)>("glGetRenderbufferParameteriv")(
        GL_RENDERBUFFER, GL_RENDERBUFFER_SAMPLES_EXT, &samples);
    EXPECT_EQ(4, samples);
    Symbol<decltype(&::glGenFramebuffers)>("glGenFramebuffers")(1, &framebuffer);
    Symbol<decltype(&::glBindFramebuffer)>("glBindFramebuffer")(GL_FRAMEBUFFER, framebuffer);
    // The sample count belongs to the attachment and not to the texture, which was allocated
    // without one. It is therefore read back below from the framebuffer attachment.
    attach(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0, 4);
    Symbol<decltype(&::glFramebufferRenderbuffer)>("glFramebufferRenderbuffer")(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                                                                GL_RENDERBUFFER, renderbuffer);
    EXPECT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE),
              Symbol<decltype(&::glCheckFramebufferStatus)>("glCheckFramebufferStatus")(GL_FRAMEBUFFER));
    GLint attached = 0;
    Symbol<decltype(&::glGetFramebufferAttachmentParameteriv)>("glGetFramebufferAttachmentParameteriv")(
        GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_SAMPLES_EXT, &attached);
    EXPECT_EQ(4, attached);
    Symbol<decltype(&::glBindFramebuffer)>("glBindFramebuffer")(GL_FRAMEBUFFER, 0);
}

// Allocates a multisampled array texture of 8x8 texels with 4 samples and 3 layers. The layer
// count is read back as the depth of level 0, the only level such a texture has.
void Multisample2dArray()
{
    auto storage = Proc<PFNGLTEXSTORAGE3DMULTISAMPLEOESPROC>("glTexStorage3DMultisampleOES");
    ASSERT_TRUE(storage);
    GLuint texture = 0;
    Symbol<decltype(&::glGenTextures)>("glGenTextures")(1, &texture);
    Symbol<decltype(&::glBindTexture)>("glBindTexture")(GL_TEXTURE_2D_MULTISAMPLE_ARRAY_OES, texture);
    storage(GL_TEXTURE_2D_MULTISAMPLE_ARRAY_OES, 4, GL_RGBA8, 8, 8, 3, GL_TRUE);
    GLint depth = 0;
    Symbol<decltype(&::glGetTexLevelParameteriv)>("glGetTexLevelParameteriv")(GL_TEXTURE_2D_MULTISAMPLE_ARRAY_OES, 0,
                                                                              GL_TEXTURE_DEPTH, &depth);
    EXPECT_EQ(3, depth);
}

// Runs the per-buffer blend and mask commands under one suffix, EXT or OES. The EXT pointer types
// serve for both, because the two extensions give these commands the same signatures. Draw buffers
// 1 to 3 are set differently, so a command that ignored its index would show up in the queries.
void DrawBuffersIndexed(const std::string& suffix)
{
    auto enable = Proc<PFNGLENABLEIEXTPROC>(("glEnablei" + suffix).c_str());
    auto disable = Proc<PFNGLDISABLEIEXTPROC>(("glDisablei" + suffix).c_str());
    auto is = Proc<PFNGLISENABLEDIEXTPROC>(("glIsEnabledi" + suffix).c_str());
    auto equation = Proc<PFNGLBLENDEQUATIONIEXTPROC>(("glBlendEquationi" + suffix).c_str());
    auto equations = Proc<PFNGLBLENDEQUATIONSEPARATEIEXTPROC>(("glBlendEquationSeparatei" + suffix).c_str());
    auto func = Proc<PFNGLBLENDFUNCIEXTPROC>(("glBlendFunci" + suffix).c_str());
    auto funcs = Proc<PFNGLBLENDFUNCSEPARATEIEXTPROC>(("glBlendFuncSeparatei" + suffix).c_str());
    auto mask = Proc<PFNGLCOLORMASKIEXTPROC>(("glColorMaski" + suffix).c_str());
    ASSERT_TRUE(enable && disable && is && equation && equations && func && funcs && mask);
    enable(GL_BLEND, 1);
    EXPECT_EQ(GL_TRUE, is(GL_BLEND, 1));
    // Buffer 0 must stay disabled. This separates the indexed command from plain glEnable, which
    // would switch blending on for every draw buffer.
    EXPECT_EQ(GL_FALSE, is(GL_BLEND, 0));
    disable(GL_BLEND, 1);
    EXPECT_EQ(GL_FALSE, is(GL_BLEND, 1));
    equation(2, GL_FUNC_SUBTRACT);
    // RGB and alpha get different equations, so reading alpha back as the reverse subtraction
    // shows that the two arguments were not swapped or merged.
    equations(3, GL_FUNC_ADD, GL_FUNC_REVERSE_SUBTRACT);
    func(2, GL_ONE, GL_ONE);
    funcs(3, GL_SRC_ALPHA, GL_ONE, GL_ZERO, GL_ONE);
    // Lets only red and blue be written in buffer 1. The alternating pattern makes a shifted or
    // uniform mask fail the check at the end.
    mask(1, GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    auto get = Symbol<decltype(&::glGetIntegeri_v)>("glGetIntegeri_v");
    auto getb = Symbol<decltype(&::glGetBooleani_v)>("glGetBooleani_v");
    GLint value = 0;
    get(GL_BLEND_EQUATION_RGB, 2, &value);
    EXPECT_EQ(GL_FUNC_SUBTRACT, value);
    get(GL_BLEND_EQUATION_ALPHA, 3, &value);
    EXPECT_EQ(GL_FUNC_REVERSE_SUBTRACT, value);
    get(GL_BLEND_SRC_RGB, 3, &value);
    EXPECT_EQ(GL_SRC_ALPHA, value);
    GLboolean masks[4] = {};
    getb(GL_COLOR_WRITEMASK, 1, masks);
    EXPECT_TRUE(masks[0] && !masks[1] && masks[2] && !masks[3]);
}

// Sets integer border colours on a texture and on a sampler, each through one signedness, and
// reads them back through the other. Small positive values mean the same in both, so the numbers
// must return unchanged.
void BorderClamp(const std::string& suffix)
{
    auto set = Proc<PFNGLTEXPARAMETERIIVEXTPROC>(("glTexParameterIiv" + suffix).c_str());
    auto get = Proc<PFNGLGETTEXPARAMETERIUIVEXTPROC>(("glGetTexParameterIuiv" + suffix).c_str());
    auto sampler_set = Proc<PFNGLSAMPLERPARAMETERIUIVEXTPROC>(("glSamplerParameterIuiv" + suffix).c_str());
    auto sampler_get = Proc<PFNGLGETSAMPLERPARAMETERIIVEXTPROC>(("glGetSamplerParameterIiv" + suffix).c_str());
    ASSERT_TRUE(set && get && sampler_set && sampler_get);
    GLuint texture = 0;
    Symbol<decltype(&::glGenTextures)>("glGenTextures")(1, &texture);
    Symbol<decltype(&::glBindTexture)>("glBindTexture")(GL_TEXTURE_2D, texture);
    Symbol<decltype(&::glTexParameteri)>("glTexParameteri")(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER_EXT);
    const GLint colour[4] = {1, 2, 3, 4};
    set(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR_EXT, colour);
    GLuint back[4] = {};
    get(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR_EXT, back);
    EXPECT_EQ(4u, back[3]);
    GLuint sampler = 0;
    Symbol<decltype(&::glGenSamplers)>("glGenSamplers")(1, &sampler);
    // The sampler uses other numbers than the texture, so its first component has to come back as
    // 5. A 1 there would mean that the colour of the texture was returned.
    const GLuint ucolour[4] = {5, 6, 7, 8};
    sampler_set(sampler, GL_TEXTURE_BORDER_COLOR_EXT, ucolour);
    GLint sback[4] = {};
    sampler_get(sampler, GL_TEXTURE_BORDER_COLOR_EXT, sback);
    EXPECT_EQ(5, sback[0]);
    GLint wrap = 0;
    Symbol<decltype(&::glGetTexParameteriv)>("glGetTexParameteriv")(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrap);
    EXPECT_EQ(GL_CLAMP_TO_BORDER_EXT, wrap);
}

// Sets the patch size through the suffixed command and reads it back. A fresh context starts at 3
// vertices per patch, so the 4 does not match the default.
void PatchParameter(const char* name)
{
    auto patch = Proc<PFNGLPATCHPARAMETERIEXTPROC>(name);
    ASSERT_TRUE(patch);
    patch(GL_PATCH_VERTICES_EXT, 4);
    GLint vertices = 0;
    Symbol<decltype(&::glGetIntegerv)>("glGetIntegerv")(GL_PATCH_VERTICES_EXT, &vertices);
    EXPECT_EQ(4, vertices);
}

// Attaches a whole level of a three-layer array texture through the suffixed command named by the
// caller. No layer is given, so all three are attached together and the attachment must report
// itself as layered.
void FramebufferLayers(const char* name)
{
    auto attach = Proc<PFNGLFRAMEBUFFERTEXTUREEXTPROC>(name);
    ASSERT_TRUE(attach);
    GLuint texture = 0;
    GLuint framebuffer = 0;
    Symbol<decltype(&::glGenTextures)>("glGenTextures")(1, &texture);
    Symbol<decltype(&::glBindTexture)>("glBindTexture")(GL_TEXTURE_2D_ARRAY, texture);
    Symbol<decltype(&::glTexStorage3D)>("glTexStorage3D")(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, 8, 8, 3);
    Symbol<decltype(&::glGenFramebuffers)>("glGenFramebuffers")(1, &framebuffer);
    Symbol<decltype(&::glBindFramebuffer)>("glBindFramebuffer")(GL_FRAMEBUFFER, framebuffer);
    attach(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0);
    GLint layered = 0;
    Symbol<decltype(&::glGetFramebufferAttachmentParameteriv)>("glGetFramebufferAttachmentParameteriv")(
        GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_LAYERED_EXT, &layered);
    EXPECT_EQ(GL_TRUE, layered);
    EXPECT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE),
              Symbol<decltype(&::glCheckFramebufferStatus)>("glCheckFramebufferStatus")(GL_FRAMEBUFFER));
    Symbol<decltype(&::glBindFramebuffer)>("glBindFramebuffer")(GL_FRAMEBUFFER, 0);
}

// Attaches one buffer to two buffer textures, first as a whole and then as a range, and reads the
// binding and the size back from level 0. The suffix selects the EXT or OES names, which share
// their signatures.
void TextureBuffer(const std::string& suffix)
{
    auto whole = Proc<PFNGLTEXBUFFEREXTPROC>(("glTexBuffer" + suffix).c_str());
    auto range = Proc<PFNGLTEXBUFFERRANGEEXTPROC>(("glTexBufferRange" + suffix).c_str());
    ASSERT_TRUE(whole && range);
    GLuint buffer = 0;
    GLuint textures[2] = {};
    Symbol<decltype(&::glGenBuffers)>("glGenBuffers")(1, &buffer);
    Symbol<decltype(&::glBindBuffer)>("glBindBuffer")(GL_TEXTURE_BUFFER_EXT, buffer);
    // 1024 bytes leave room for the range below at the largest alignment accepted: offset 256 plus
    // size 256 ends at 512.
    Symbol<decltype(&::glBufferData)>("glBufferData")(GL_TEXTURE_BUFFER_EXT, 1024, nullptr, GL_STATIC_DRAW);
    Symbol<decltype(&::glGenTextures)>("glGenTextures")(2, textures);
    auto bind = Symbol<decltype(&::glBindTexture)>("glBindTexture");
    auto level = Symbol<decltype(&::glGetTexLevelParameteriv)>("glGetTexLevelParameteriv");
    bind(GL_TEXTURE_BUFFER_EXT, textures[0]);
    whole(GL_TEXTURE_BUFFER_EXT, GL_RGBA8, buffer);
    GLint bound = 0;
    level(GL_TEXTURE_BUFFER_EXT, 0, GL_TEXTURE_BUFFER_DATA_STORE_BINDING_EXT, &bound);
    EXPECT_EQ(static_cast<GLint>(buffer), bound);
    GLint offset_alignment = 0;
    Symbol<decltype(&::glGetIntegerv)>("glGetIntegerv")(GL_TEXTURE_BUFFER_OFFSET_ALIGNMENT_EXT, &offset_alignment);
    ASSERT_GT(offset_alignment, 0);
    ASSERT_LE(offset_alignment, 256);
    bind(GL_TEXTURE_BUFFER_EXT, textures[1]);
    // A range must start at a multiple of the reported alignment, and using the alignment itself
    // gives the smallest offset that is not zero. The 256 bytes hold 64 texels of four bytes each.
    range(GL_TEXTURE_BUFFER_EXT, GL_R32F, buffer, offset_alignment, 256);
    GLint size = 0;
    level(GL_TEXTURE_BUFFER_EXT, 0, GL_TEXTURE_BUFFER_SIZE_EXT, &size);
    EXPECT_EQ(256, size);
}

// Attaches two consecutive layers of a four-layer array as the views of one framebuffer, with or
// without multisampling. Both commands must resolve in either mode, so the plain multiview rows
// also depend on the multisampled one.
void Multiview(bool multisampled)
{
    auto attach = Proc<PFNGLFRAMEBUFFERTEXTUREMULTIVIEWOVRPROC>("glFramebufferTextureMultiviewOVR");
    auto attach_ms =
        Proc<PFNGLFRAMEBUFFERTEXTUREMULTISAMPLEMULTIVIEWOVRPROC>("glFramebufferTextureMultisampleMultiviewOVR");
    ASSERT_TRUE(attach && attach_ms);
    GLint max_views = 0;
    Symbol<decltype(&::glGetIntegerv)>("glGetIntegerv")(GL_MAX_VIEWS_OVR, &max_views);
    ASSERT_GE(max_views, 2);
    GLuint texture = 0;
    GLuint framebuffer = 0;
    Symbol<decltype(&::glGenTextures)>("glGenTextures")(1, &texture);
    Symbol<decltype(&::glBindTexture)>("glBindTexture")(GL_TEXTURE_2D_ARRAY, texture);
    Symbol<decltype(&::glTexStorage3D)>("glTexStorage3D")(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, 8, 8, 4);
    Symbol<decltype(&::glGenFramebuffers)>("glGenFramebuffers")(1, &framebuffer);
    Symbol<decltype(&::glBindFramebuffer)>("glBindFramebuffer")(GL_FRAMEBUFFER, framebuffer);
    if (multisampled) {
        // After the level come 4 samples, base view 1 and 2 views, so layers 1 and 2 are rendered.
        // The plain call takes the same arguments without the sample count. A base other than 0
        // makes sure that the value read back was really stored.
        attach_ms(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, 4, 1, 2);
    } else {
        attach(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, 1, 2);
    }
    auto get = Symbol<decltype(&::glGetFramebufferAttachmentParameteriv)>("glGetFramebufferAttachmentParameteriv");
    GLint views = 0;
    GLint base = 0;
    get(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_NUM_VIEWS_OVR, &views);
    get(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_BASE_VIEW_INDEX_OVR, &base);
    EXPECT_EQ(2, views);
    EXPECT_EQ(1, base);
    EXPECT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE),
              Symbol<decltype(&::glCheckFramebufferStatus)>("glCheckFramebufferStatus")(GL_FRAMEBUFFER));
    Symbol<decltype(&::glBindFramebuffer)>("glBindFramebuffer")(GL_FRAMEBUFFER, 0);
}

// Binds a new texture to the external target and checks the binding and its initial filter. No
// image is attached, and the command that would do so is only looked up.
void ExternalTexture()
{
    GLuint texture = 0;
    Symbol<decltype(&::glGenTextures)>("glGenTextures")(1, &texture);
    Symbol<decltype(&::glBindTexture)>("glBindTexture")(GL_TEXTURE_EXTERNAL_OES, texture);
    GLint bound = 0;
    Symbol<decltype(&::glGetIntegerv)>("glGetIntegerv")(GL_TEXTURE_BINDING_EXTERNAL_OES, &bound);
    EXPECT_EQ(static_cast<GLint>(texture), bound);
    GLint filter = 0;
    Symbol<decltype(&::glGetTexParameteriv)>("glGetTexParameteriv")(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER,
                                                                    &filter);
    // Other texture targets start with a mipmapped minifying filter. External textures have no
    // mipmaps, so their initial filter has to differ.
    EXPECT_EQ(GL_LINEAR, filter) << "an external texture samples linearly from the start";
    ASSERT_NE(nullptr, L.GetProcAddress("glEGLImageTargetTexture2DOES"));
}

// The EXT and OES sources differ in the directive they require. Each is the smallest control stage
// that sets tessellation levels and passes its three positions through.
constexpr char kTessControl[] =
    "#version 310 es\n#extension GL_EXT_tessellation_shader : require\nlayout(vertices = 3) out;\n"
    "void main() { gl_TessLevelInner[0] = 1.0; gl_TessLevelOuter[0] = 1.0;\n"
    "  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position; }\n";
constexpr char kTessControlOes[] =
    "#version 310 es\n#extension GL_OES_tessellation_shader : require\nlayout(vertices = 3) out;\n"
    "void main() { gl_TessLevelInner[0] = 1.0; gl_TessLevelOuter[0] = 1.0;\n"
    "  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position; }\n";
// Also writes gl_Layer, the shader side of the layered attachment that FramebufferLayers makes for
// the same extension.
constexpr char kGeometry[] =
    "#version 310 es\n#extension GL_EXT_geometry_shader : require\n"
    "layout(points) in;\nlayout(points, max_vertices = 1) out;\n"
    "void main() { gl_Position = gl_in[0].gl_Position; gl_Layer = 1; EmitVertex(); EndPrimitive(); }\n";
constexpr char kGeometryOes[] =
    "#version 310 es\n#extension GL_OES_geometry_shader : require\n"
    "layout(points) in;\nlayout(points, max_vertices = 1) out;\n"
    "void main() { gl_Position = gl_in[0].gl_Position; EmitVertex(); }\n";
// Needs two directives: one opens the geometry stage, and the other makes gl_PointSize available
// in it. This source both reads the incoming size and writes the outgoing one.
constexpr char kGeometryPointSize[] =
    "#version 310 es\n#extension GL_EXT_geometry_shader : require\n#extension GL_EXT_geometry_point_size : require\n"
    "layout(points) in;\nlayout(points, max_vertices = 1) out;\n"
    "void main() { gl_Position = gl_in[0].gl_Position; gl_PointSize = gl_in[0].gl_PointSize; EmitVertex(); }\n";
constexpr char kGeometryPointSizeOes[] =
    "#version 310 es\n#extension GL_OES_geometry_shader : require\n#extension GL_OES_geometry_point_size : require\n"
    "layout(points) in;\nlayout(points, max_vertices = 1) out;\n"
    "void main() { gl_Position = gl_in[0].gl_Position; gl_PointSize = 2.0; EmitVertex(); }\n";
// An evaluation stage in point_mode, so the tessellator emits points and the point size it writes
// has a use. As in the geometry sources, the stage and the point size are required separately.
constexpr char kTessPointSize[] =
    "#version 310 es\n#extension GL_EXT_tessellation_shader : require\n"
    "#extension GL_EXT_tessellation_point_size : require\nlayout(triangles, point_mode) in;\n"
    "void main() { gl_Position = gl_in[0].gl_Position; gl_PointSize = gl_in[0].gl_PointSize; }\n";
constexpr char kTessPointSizeOes[] =
    "#version 310 es\n#extension GL_OES_tessellation_shader : require\n"
    "#extension GL_OES_tessellation_point_size : require\nlayout(triangles, point_mode) in;\n"
    "void main() { gl_Position = gl_in[0].gl_Position; gl_PointSize = 2.0; }\n";
// The sampler carries an explicit precision because GLSL ES gives samplerBuffer no default, and
// without one the declaration would not compile. The fetch takes a plain texel index and no level.
constexpr char kTextureBuffer[] =
    "#version 310 es\n#extension GL_EXT_texture_buffer : require\nprecision mediump float;\n"
    "uniform highp samplerBuffer b;\nout vec4 c;\nvoid main() { c = texelFetch(b, 3); }\n";
constexpr char kTextureBufferOes[] =
    "#version 310 es\n#extension GL_OES_texture_buffer : require\nprecision mediump float;\n"
    "uniform highp samplerBuffer b;\nout vec4 c;\nvoid main() { c = texelFetch(b, 3); }\n";
// Has no #version line, so this is the GLSL ES 1.00 form, sampled with texture2D. The essl3 source
// below uses the same sampler type under version 300, where the function is texture and the
// extension name differs.
constexpr char kExternal[] =
    "#extension GL_OES_EGL_image_external : require\nprecision mediump float;\n"
    "uniform samplerExternalOES s;\nvoid main() { gl_FragColor = texture2D(s, vec2(0.5)); }\n";
constexpr char kExternalEssl3[] =
    "#version 300 es\n#extension GL_OES_EGL_image_external_essl3 : require\nprecision mediump float;\n"
    "uniform samplerExternalOES s;\nout vec4 c;\nvoid main() { c = texture(s, vec2(0.5)); }\n";
// Touches the separate language additions of the extension in one shader: the sampler type, the
// yuv output qualifier, the conversion function and its colour standard constant. It is only
// compiled, so the colours it would produce do not matter.
constexpr char kYuvTarget[] =
    "#version 300 es\n#extension GL_EXT_YUV_target : require\nprecision mediump float;\n"
    "uniform __samplerExternal2DY2YEXT s;\nlayout(yuv) out vec4 c;\n"
    "void main() { c = vec4(rgb_2_yuv(texture(s, vec2(0.5)).rgb, itu_601), 1.0); }\n";
// The view count is declared in the shader and equals the 2 views that Multiview attaches.
// gl_ViewID_OVR is an unsigned integer, and GLSL ES has no implicit conversion, hence the float().
constexpr char kMultiview[] =
    "#version 300 es\n#extension GL_OVR_multiview : require\nlayout(num_views = 2) in;\n"
    "void main() { gl_Position = vec4(float(gl_ViewID_OVR)); }\n";
constexpr char kMultiview2[] =
    "#version 300 es\n#extension GL_OVR_multiview2 : require\nlayout(num_views = 2) in;\nin vec4 p;\n"
    "void main() { gl_Position = p + vec4(float(gl_ViewID_OVR)); }\n";
// GLSL ES 1.00 has no sampler3D of its own, so both the type and texture3D come from the required
// extension. The sampler states its precision because it has no default.
constexpr char kTexture3D[] =
    "#extension GL_OES_texture_3D : require\nprecision mediump float;\nuniform mediump sampler3D s;\n"
    "void main() { gl_FragColor = texture3D(s, vec3(0.5)); }\n";
// The last argument of texelFetch is a sample index here, not a level, and the third coordinate
// selects the layer.
constexpr char kMultisample2dArray[] =
    "#version 310 es\n#extension GL_OES_texture_storage_multisample_2d_array : require\nprecision mediump float;\n"
    "uniform highp sampler2DMSArray s;\nout vec4 c;\nvoid main() { c = texelFetch(s, ivec3(0), 1); }\n";

// Extensions that add the same commands share a helper, and the EXT and OES twins differ in suffix
// and shader. The point size rows have no commands, as those extensions only extend the shading
// language, so they are proven by compiling alone. A row needs at least one of the two proofs, or
// only its listing would be tested.
const Case kCases[] = {
    {"GL_OES_EGL_image_external", GL_FRAGMENT_SHADER, kExternal, ExternalTexture},
    {"GL_OES_EGL_image_external_essl3", GL_FRAGMENT_SHADER, kExternalEssl3, ExternalTexture},
    {"GL_OES_vertex_array_object", 0, nullptr, VertexArrays},
    {"GL_EXT_occlusion_query_boolean", 0, nullptr, []() { Queries(GL_ANY_SAMPLES_PASSED_EXT); }},
    {"GL_OES_get_program_binary", 0, nullptr, ProgramBinary},
    {"GL_ARM_mali_program_binary", 0, nullptr, ProgramBinary},
    {"GL_OES_texture_3D", GL_FRAGMENT_SHADER, kTexture3D, Texture3D},
    {"GL_EXT_texture_storage", 0, nullptr, TextureStorage},
    {"GL_EXT_multisampled_render_to_texture", 0, nullptr, MultisampledRenderToTexture},
    {"GL_EXT_multisampled_render_to_texture2", 0, nullptr, MultisampledRenderToTexture},
    {"GL_OES_texture_storage_multisample_2d_array", GL_FRAGMENT_SHADER, kMultisample2dArray, Multisample2dArray},
    {"GL_EXT_draw_buffers_indexed", 0, nullptr, []() { DrawBuffersIndexed("EXT"); }},
    {"GL_OES_draw_buffers_indexed", 0, nullptr, []() { DrawBuffersIndexed("OES"); }},
    {"GL_EXT_texture_border_clamp", 0, nullptr, []() { BorderClamp("EXT"); }},
    {"GL_OES_texture_border_clamp", 0, nullptr, []() { BorderClamp("OES"); }},
    {"GL_EXT_tessellation_shader", GL_TESS_CONTROL_SHADER, kTessControl,
     []() { PatchParameter("glPatchParameteriEXT"); }},
    {"GL_OES_tessellation_shader", GL_TESS_CONTROL_SHADER, kTessControlOes,
     []() { PatchParameter("glPatchParameteriOES"); }},
    {"GL_EXT_geometry_shader", GL_GEOMETRY_SHADER, kGeometry,
     []() { FramebufferLayers("glFramebufferTextureEXT"); }},
    {"GL_OES_geometry_shader", GL_GEOMETRY_SHADER, kGeometryOes,
     []() { FramebufferLayers("glFramebufferTextureOES"); }},
    {"GL_EXT_texture_buffer", GL_FRAGMENT_SHADER, kTextureBuffer, []() { TextureBuffer("EXT"); }},
    {"GL_OES_texture_buffer", GL_FRAGMENT_SHADER, kTextureBufferOes,
     []() { TextureBuffer("OES"); }},
    {"GL_EXT_YUV_target", GL_FRAGMENT_SHADER, kYuvTarget, ExternalTexture},
    {"GL_OVR_multiview", GL_VERTEX_SHADER, kMultiview, []() { Multiview(false); }},
    {"GL_OVR_multiview2", GL_VERTEX_SHADER, kMultiview2, []() { Multiview(false); }},
    {"GL_OVR_multiview_multisampled_render_to_texture", 0, nullptr, []() { Multiview(true); }},
    {"GL_EXT_geometry_point_size", GL_GEOMETRY_SHADER, kGeometryPointSize, nullptr},
    {"GL_OES_geometry_point_size", GL_GEOMETRY_SHADER, kGeometryPointSizeOes, nullptr},
    {"GL_EXT_tessellation_point_size", GL_TESS_EVALUATION_SHADER, kTessPointSize, nullptr},
    {"GL_OES_tessellation_point_size", GL_TESS_EVALUATION_SHADER, kTessPointSizeOes, nullptr},
};

TEST_F(GlesExtensionOffer, EachOfferedExtensionWorksThroughEgl)
{
    // Read once before the loop, since the extension string does not change during the life of a
    // context.
    const std::set<std::string> listed = Listed();
    for (const Case& c : kCases) {
        // Adds the extension name to every failure reported in this pass, including those raised
        // inside the helpers, which do not know which row called them.
        SCOPED_TRACE(c.extension);
        // The names form a set, so the count is 0 or 1. A missing name is a failure but does not
        // stop the row, whose commands and shader are still tried.
        EXPECT_EQ(1u, listed.count(c.extension));
        if (c.calls) {
            c.calls();
            // Checked before the compile, so an error raised by the commands is not blamed on the
            // shader. The helpers themselves do not look at the error flag.
            EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), Error());
        }
        if (c.stage != 0) {
            const auto [status, log] = Compile(c.stage, c.shader);
            // A shader that does not compile raises no GL error, so the status is the only sign of
            // it. The source and the info log are printed together to make the failure readable.
            EXPECT_EQ(GL_TRUE, status) << c.shader << log;
        }
        // Covers the compile step, and for rows without commands it is the only error check. It
        // also leaves the flag clear for the next row.
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), Error());
    }
}

}  // namespace gles_extension_offer_api_test
