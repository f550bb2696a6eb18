// Immutable storage, image units and the active texture unit as an EGL
// application sees them: an OpenGL ES 3.2 context of the built
// libzentgl.so, current on a pbuffer of the emulated device, with every GL
// command reached through eglGetProcAddress.
#include <EGL/egl.h>
#include <EGL/eglext.h>
// Has to come before the GL headers, because gl2ext.h declares its extension functions as
// prototypes only if this macro is already defined when it is included.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "gles/cobj/cobj_format.h"
#include "gles/cstate/objects/texture/gles_texture_storage.h"
#include "gles/cstate/tests/gles_egl_fixture.h"
#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/testsupport/loaded_drivers.h"

namespace gles_texture_storage_egl_test {

// The one list of GL commands the suite calls through L. It is expanded twice, once to declare the
// pointers in Lib and once to resolve them in SetUpTestSuite, so a command added here gets both
// its slot and its lookup. A name has to be declared in the GL headers, since the slot's type is
// taken from that declaration.
#define STORAGE_GL_FUNCTIONS(X)                                                                                 \
    X(glGetError) X(glGenTextures) X(glDeleteTextures) X(glBindTexture) X(glTexImage2D)                 \
    X(glTexStorage2D) X(glTexStorage3D) X(glTexStorage2DMultisample) X(glGetTexLevelParameteriv)       \
    X(glGetTexParameteriv) X(glActiveTexture) X(glGetIntegerv) X(glGetIntegeri_v)                       \
    X(glBindImageTexture) X(glFinish) X(glTexImage3D) X(glTexSubImage3D) X(glCompressedTexImage3D)           \
    X(glCompressedTexSubImage3D) X(glCopyTexSubImage3D) X(glPixelStorei) X(glCompressedTexImage2D)  \
    X(glGenBuffers) X(glBindBuffer) X(glBufferData) X(glDeleteBuffers) X(glTexBuffer) X(glTexBufferRange)    \
    X(glGenFramebuffers) X(glDeleteFramebuffers) X(glBindFramebuffer) X(glFramebufferTexture2D) X(glReadPixels)  \
    X(glFramebufferTextureLayer) X(glEnable) X(glDebugMessageCallback)

struct Lib {
// The operand of decltype is not evaluated, so the slot gets the exact pointer type, calling
// convention included, without a link-time reference to the function. The leading :: names the
// header's declaration rather than the member of the same name being declared.
#define SLOT(name) decltype(&::name) name;
    STORAGE_GL_FUNCTIONS(SLOT)
#undef SLOT
};
// Its pointers are null until SetUpTestSuite has resolved them, so nothing may call through L
// before that, for example from a static initializer.
Lib L;

// The suite's context, and the ES 1.1 context a test goes on with.
constexpr cstate_test::EglContextSetup kEs32{.major = 3, .minor = 2, .alpha_size = 8};
constexpr cstate_test::EglContextSetup kEs11{.renderable = EGL_OPENGL_ES_BIT, .major = 1, .minor = 1, .alpha_size = 8};

// The helpers are static and act on whichever context is current, so they go on working after a
// test has switched to a second context. They do not read the GL error themselves: an error raised
// by a query stays pending until the next EXPECT_STORAGE_GL reports it.
class GlesTextureStorageEgl : public cstate_test::GlesEglTest {
protected:
    GlesTextureStorageEgl() : GlesEglTest(kEs32) {}
    static void SetUpTestSuite()
    {
        GlesEglTest::SetUpTestSuite();
        // A fatal assertion in the base class returns from the base function only, not from this
        // one. Without this test the lookups below would run on a setup that has already failed.
        if (HasFatalFailure()) {
            return;
        }
// The macro argument serves both as the member to fill and, turned into a string, as the name to
// look up, so slot and entry point cannot get out of step.
#define PROC(name) ResolveProc(L.name, #name);
        STORAGE_GL_FUNCTIONS(PROC)
#undef PROC
    }
    void TearDown() override
    {
        // A test that stops at a fatal assertion skips its own clean-up, but googletest still runs
        // TearDown, so the model is reset on that path too. It happens before the base class tears
        // its part down.
        KmdModelReset();
        GlesEglTest::TearDown();
    }
    // Queries the texture bound to the target on the active unit. The result starts at -1, so a
    // query that is refused and writes nothing cannot be mistaken for a real answer of 0, which is
    // what an undefined level reports as its width.
    static GLint LevelParameter(GLenum target, GLint level, GLenum pname)
    {
        GLint value = -1;
        L.glGetTexLevelParameteriv(target, level, pname, &value);
        return value;
    }
    // Reads a parameter of the whole texture, not of one level. The tests use it for the immutable
    // flag and the immutable level count, with the same -1 for a query that wrote nothing.
    static GLint Parameter(GLenum target, GLenum pname)
    {
        GLint value = -1;
        L.glGetTexParameteriv(target, pname, &value);
        return value;
    }
    static GLint Integer(GLenum pname)
    {
        GLint value = -1;
        L.glGetIntegerv(pname, &value);
        return value;
    }
    // Reads indexed state, here the image units. The index is the unit, so a test can check one
    // unit without making it current in some way first.
    static GLint Indexed(GLenum pname, GLuint index)
    {
        GLint value = -1;
        L.glGetIntegeri_v(pname, index, &value);
        return value;
    }
    // Generates a name and binds it on the active unit. The first binding is what turns a
    // generated name into a texture of that target. The texture is left bound, and the tests rely
    // on that: the storage, image and query commands that follow reach it through the target
    // alone.
    static GLuint NewTexture(GLenum target)
    {
        GLuint name = 0;
        L.glGenTextures(1, &name);
        L.glBindTexture(target, name);
        return name;
    }
};

// glGetError returns the recorded error and clears it, so a check covers the commands since the
// previous check and leaves a clean state for the next one. The cast avoids comparing a signed
// constant with an unsigned GLenum. There is no semicolon in the macro, so that a message can be
// streamed after it.
#define EXPECT_STORAGE_GL(expected) EXPECT_EQ(static_cast<GLenum>(expected), L.glGetError())

// Walks the two edges of the unit range: index 95 is the last one accepted and 96 the first one
// refused. Unit 3 is selected in between so that the check after the refusal can tell an unchanged
// unit from one reset to 0.
TEST_F(GlesTextureStorageEgl, ActiveTextureSelectsAmongNinetySixUnits)
{
    EXPECT_EQ(GL_TEXTURE0, Integer(GL_ACTIVE_TEXTURE));
    L.glActiveTexture(GL_TEXTURE3);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(GL_TEXTURE3, Integer(GL_ACTIVE_TEXTURE));
    L.glActiveTexture(GL_TEXTURE0 + 96);
    EXPECT_STORAGE_GL(GL_INVALID_ENUM);
    EXPECT_EQ(GL_TEXTURE3, Integer(GL_ACTIVE_TEXTURE)) << "a refused unit changes nothing";
    L.glActiveTexture(GL_TEXTURE0 + 95);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(GL_TEXTURE0 + 95, Integer(GL_ACTIVE_TEXTURE));
    // Bindings follow the unit.
    const GLuint name = NewTexture(GL_TEXTURE_2D);
    EXPECT_EQ(static_cast<GLint>(name), Integer(GL_TEXTURE_BINDING_2D));
    // The texture was bound while unit 95 was active. Unit 0 was not bound to anything in this
    // test, so a binding of 0 here shows that the binding point belongs to the unit and not to the
    // context as a whole.
    L.glActiveTexture(GL_TEXTURE0);
    EXPECT_EQ(0, Integer(GL_TEXTURE_BINDING_2D));
    L.glDeleteTextures(1, &name);
}

// The same boundary test as for ES 3.2, with index 7 accepted and index 8 refused. The limit
// therefore depends on the version of the current context, not on the library as a whole.
TEST_F(GlesTextureStorageEgl, Es1ContextsHaveEightUnits)
{
    DropCurrent();
    // The pointers in L were resolved for the suite's context but stay usable here, since EGL
    // function pointers do not depend on the current context. The fatal check is needed because a
    // failed switch would leave the GL calls below without a context.
    ASSERT_NO_FATAL_FAILURE(MakeCurrent(kEs11));
    L.glActiveTexture(GL_TEXTURE7);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(GL_TEXTURE7, Integer(GL_ACTIVE_TEXTURE));
    L.glActiveTexture(GL_TEXTURE0 + 8);
    EXPECT_STORAGE_GL(GL_INVALID_ENUM);
    EXPECT_EQ(GL_TEXTURE7, Integer(GL_ACTIVE_TEXTURE));
}

// The refused calls and the accepted one go to the same texture. The accepted call can therefore
// succeed only if none of the earlier refusals left the texture immutable or half defined.
TEST_F(GlesTextureStorageEgl, Storage2DLevelRulesAndImmutability)
{
    const GLuint name = NewTexture(GL_TEXTURE_2D);
    struct Case {
        GLsizei levels;
        GLsizei width;
        GLsizei height;
        GLenum error;
    };
    // The first two rows separate two limits that give the same error: a width of 1 << 20 has 21
    // levels, so 32 exceeds that as well as the fixed maximum, while 8 exceeds only what 100 x 100
    // has. A level count of zero and sizes below one are a different class, GL_INVALID_VALUE.
    const Case refused[] = {
        {32, 1 << 20, 1, GL_INVALID_OPERATION},  // never more than 31 levels
        {8, 100, 100, GL_INVALID_OPERATION},     // floor(log2 100) + 1 = 7
        {0, 100, 100, GL_INVALID_VALUE},
        {1, 0, 100, GL_INVALID_VALUE},
        {1, 100, -1, GL_INVALID_VALUE},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(testing::Message() << c.levels << " levels " << c.width << " x " << c.height);
        L.glTexStorage2D(GL_TEXTURE_2D, c.levels, GL_RGBA8, c.width, c.height);
        EXPECT_STORAGE_GL(c.error);
        EXPECT_EQ(GL_FALSE, Parameter(GL_TEXTURE_2D, GL_TEXTURE_IMMUTABLE_FORMAT));
    }
    // Seven is the full chain for 100, because 64 = 2^6 is the largest power of two that fits and
    // the count is 6 + 1. This is the largest count the call takes for this size.
    L.glTexStorage2D(GL_TEXTURE_2D, 7, GL_RGBA8, 100, 100);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(GL_TRUE, Parameter(GL_TEXTURE_2D, GL_TEXTURE_IMMUTABLE_FORMAT));
    EXPECT_EQ(7, Parameter(GL_TEXTURE_2D, GL_TEXTURE_IMMUTABLE_LEVELS));
    // Each size is the one before halved and rounded down, so 25 gives 12 and 3 gives 1. The
    // halving loses the remainder for good: level 3 is 100 >> 3 = 12.
    const GLint widths[] = {100, 50, 25, 12, 6, 3, 1};
    for (GLint level = 0; level < 7; ++level) {
        EXPECT_EQ(widths[level], LevelParameter(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH)) << level;
        EXPECT_EQ(GL_RGBA8, LevelParameter(GL_TEXTURE_2D, level, GL_TEXTURE_INTERNAL_FORMAT)) << level;
    }
    // One level of 4 x 4 would be a valid request on a fresh texture, so the refusal comes from
    // the storage already given and not from the arguments.
    L.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 4, 4);
    EXPECT_STORAGE_GL(GL_INVALID_OPERATION) << "storage is given once";
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_STORAGE_GL(GL_INVALID_OPERATION) << "an immutable level is not redefined";
    // Both refused commands asked for a width of 4. Reading 100 shows that neither of them touched
    // level 0 before it reported its error.
    EXPECT_EQ(100, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));

    // Binding 0 selects the context's default texture of this target. The named texture keeps its
    // storage and is deleted below while it is no longer bound.
    L.glBindTexture(GL_TEXTURE_2D, 0);
    L.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 4, 4);
    EXPECT_STORAGE_GL(GL_INVALID_OPERATION) << "the default texture takes no storage";
    L.glDeleteTextures(1, &name);
    L.glFinish();
    EXPECT_STORAGE_GL(GL_NO_ERROR);
}

// The three textures sit on three targets of the same unit, so they stay bound side by side and a
// command picks one by its target. The refused calls for the volume come before its valid
// definition, since after that its immutability alone would refuse them.
TEST_F(GlesTextureStorageEgl, Storage3DTargetsAndTheirLimits)
{
    const GLuint names[] = {NewTexture(GL_TEXTURE_3D), NewTexture(GL_TEXTURE_2D_ARRAY),
                            NewTexture(GL_TEXTURE_CUBE_MAP_ARRAY)};
    // A size of 2048 = 2^11 has 12 levels, so 13 is one too many. The next call asks for 33 levels
    // of a single texel, which has exactly one.
    L.glTexStorage3D(GL_TEXTURE_3D, 13, GL_RGBA8, 2048, 2048, 2048);
    EXPECT_STORAGE_GL(GL_INVALID_OPERATION);
    L.glTexStorage3D(GL_TEXTURE_3D, 33, GL_RGBA8, 1, 1, 1);
    EXPECT_STORAGE_GL(GL_INVALID_OPERATION);
    L.glTexStorage3D(GL_TEXTURE_3D, 1, GL_RGBA8, 4, 4, 0);
    EXPECT_STORAGE_GL(GL_INVALID_VALUE);
    // Both the width and the target are wrong here. GL_INVALID_VALUE tells which check runs first,
    // and the next call repeats the target with valid sizes to get the target's own error.
    L.glTexStorage3D(GL_TEXTURE_2D, 1, GL_RGBA8, 0, 4, 4);
    EXPECT_STORAGE_GL(GL_INVALID_VALUE) << "the sizes are checked before the target";
    L.glTexStorage3D(GL_TEXTURE_2D, 1, GL_RGBA8, 4, 4, 4);
    EXPECT_STORAGE_GL(GL_INVALID_ENUM);
    L.glTexStorage3D(GL_TEXTURE_3D, 1, GL_DEPTH_COMPONENT24, 4, 4, 4);
    EXPECT_STORAGE_GL(GL_INVALID_OPERATION) << "no depth volumes";
    // The chain is 8 x 4 x 2, then 4 x 2 x 1, then 2 x 1 x 1. A volume's depth halves like its
    // width and height and stops at 1, which the queries below follow. Three levels are fewer than
    // the four a width of 8 allows, so a partial chain is accepted.
    L.glTexStorage3D(GL_TEXTURE_3D, 3, GL_RGBA8, 8, 4, 2);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(2, LevelParameter(GL_TEXTURE_3D, 0, GL_TEXTURE_DEPTH));
    EXPECT_EQ(1, LevelParameter(GL_TEXTURE_3D, 1, GL_TEXTURE_DEPTH));
    EXPECT_EQ(2, LevelParameter(GL_TEXTURE_3D, 2, GL_TEXTURE_WIDTH));

    // For an array the last size is a number of layers, not a dimension that shrinks: level 1 is 8
    // wide but still has 5 layers. The depth format that was refused for the volume is accepted
    // here.
    L.glTexStorage3D(GL_TEXTURE_2D_ARRAY, 2, GL_DEPTH_COMPONENT24, 16, 16, 5);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(5, LevelParameter(GL_TEXTURE_2D_ARRAY, 1, GL_TEXTURE_DEPTH));
    EXPECT_EQ(8, LevelParameter(GL_TEXTURE_2D_ARRAY, 1, GL_TEXTURE_WIDTH));

    // The depth of a cube map array counts faces, six to a cube. 14 is two cubes and two faces
    // over and is refused, while 18 is three whole cubes.
    L.glTexStorage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 1, GL_RGBA8, 4, 4, 14);
    EXPECT_STORAGE_GL(GL_INVALID_VALUE) << "whole cubes only";
    L.glTexStorage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 1, GL_RGBA8, 4, 4, 18);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(18, LevelParameter(GL_TEXTURE_CUBE_MAP_ARRAY, 0, GL_TEXTURE_DEPTH));
    // An image without multisampling reports fixed sample locations as true. The multisample test
    // below passes GL_FALSE and reads 0, so the two together cover both answers.
    EXPECT_EQ(1, LevelParameter(GL_TEXTURE_CUBE_MAP_ARRAY, 0, GL_TEXTURE_FIXED_SAMPLE_LOCATIONS));
    L.glDeleteTextures(3, names);
    L.glFinish();
    EXPECT_STORAGE_GL(GL_NO_ERROR);
}

// The sample count is checked in two ways: more than the supported maximum is an error, while a
// count in between is raised to the next supported one. The texture is immutable only after the
// last call, so the two refusals before it must not have used up its one chance at storage.
TEST_F(GlesTextureStorageEgl, MultisampleStorage)
{
    const GLuint name = NewTexture(GL_TEXTURE_2D_MULTISAMPLE);
    L.glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 4, GL_RGBA8, 0, 4, GL_TRUE);
    EXPECT_STORAGE_GL(GL_INVALID_VALUE);
    L.glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 8, GL_RGBA8, 4, 4, GL_TRUE);
    EXPECT_STORAGE_GL(GL_INVALID_OPERATION) << "four samples at most";
    // Three samples become four. The query reports the count in use and not the one asked for, so
    // an application has to read it back before it matches other attachments to it.
    L.glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 3, GL_RGBA8, 16, 8, GL_FALSE);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(4, LevelParameter(GL_TEXTURE_2D_MULTISAMPLE, 0, GL_TEXTURE_SAMPLES)) << "rounded up";
    EXPECT_EQ(0, LevelParameter(GL_TEXTURE_2D_MULTISAMPLE, 0, GL_TEXTURE_FIXED_SAMPLE_LOCATIONS));
    EXPECT_EQ(16, LevelParameter(GL_TEXTURE_2D_MULTISAMPLE, 0, GL_TEXTURE_WIDTH));
    L.glDeleteTextures(1, &name);
}

// Checks that a storage command is all or nothing. After a failed allocation the old level, its
// size and the texture's mutability must be what they were, and a later attempt must be able to
// succeed.
TEST_F(GlesTextureStorageEgl, StorageThatFindsNoMemoryLeavesTheTextureAsItWas)
{
    const GLuint name = NewTexture(GL_TEXTURE_2D);
    std::vector<uint8_t> texels(8 * 8 * 4, 0x42);
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    // The failure is switched on for the storage call alone and off again right after it, so that
    // the commands below find memory. The request is 4096 x 4096 texels of 4 bytes, which is 64
    // MiB.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    L.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 4096, 4096);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    EXPECT_STORAGE_GL(GL_OUT_OF_MEMORY);
    EXPECT_EQ(GL_FALSE, Parameter(GL_TEXTURE_2D, GL_TEXTURE_IMMUTABLE_FORMAT));
    EXPECT_EQ(8, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH)) << "the level defined before is kept";
    // Redefining the level works only while the texture is mutable, so this tests by behaviour
    // what the immutable flag above reported by query. The 4 x 4 image reads the first 64 of the
    // 256 bytes in the vector.
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_STORAGE_GL(GL_NO_ERROR) << "still mutable";
    // Storage replaces a level defined before it: the 4 x 4 image gives way to 64 x 64 and 32 x
    // 32. It also shows that the failed attempt did not count as the one time storage may be
    // given.
    L.glTexStorage2D(GL_TEXTURE_2D, 2, GL_RGBA8, 64, 64);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(32, LevelParameter(GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH));
    L.glDeleteTextures(1, &name);
    L.glFinish();
}

// Covers the life of an image unit's binding: refused, set, put back by name 0 and cleared when
// its texture is deleted. Units 0, 5 and 1 are used for separate steps so that a result left by
// one step cannot pass for the next.
TEST_F(GlesTextureStorageEgl, ImageUnitsTakeImmutableTexturesOnly)
{
    const GLuint names[] = {NewTexture(GL_TEXTURE_2D), 0};
    // The level is defined but mutable, which is the one thing wrong with the binding that
    // follows. The query after it shows that the refused call left the unit empty.
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    L.glBindImageTexture(0, names[0], 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA8);
    EXPECT_STORAGE_GL(GL_INVALID_OPERATION);
    EXPECT_EQ(0, Indexed(GL_IMAGE_BINDING_NAME, 0));

    GLuint immutable = NewTexture(GL_TEXTURE_2D_ARRAY);
    L.glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, 4, 4, 3);
    struct Case {
        GLuint unit;
        GLint level;
        GLint layer;
        GLenum access;
        GLenum format;
        GLenum error;
    };
    // The rows differ from a valid binding in one argument each. An unknown access is
    // GL_INVALID_ENUM, but an unsuitable format is GL_INVALID_VALUE although it is an enum too.
    // Unit 8 is one past the last unit, 7.
    const Case refused[] = {
        {8, 0, 0, GL_READ_ONLY, GL_RGBA8, GL_INVALID_VALUE},
        {0, -1, 0, GL_READ_ONLY, GL_RGBA8, GL_INVALID_VALUE},
        {0, 0, -1, GL_READ_ONLY, GL_RGBA8, GL_INVALID_VALUE},
        {0, 0, 0, GL_RGBA8, GL_RGBA8, GL_INVALID_ENUM},
        {0, 0, 0, GL_READ_ONLY, GL_R8UI, GL_INVALID_VALUE},  // the driver's own format
        {0, 0, 0, GL_READ_ONLY, GL_RGB8, GL_INVALID_VALUE},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(testing::Message() << "unit " << c.unit << " format " << std::hex << c.format);
        L.glBindImageTexture(c.unit, immutable, c.level, GL_FALSE, c.layer, c.access, c.format);
        EXPECT_STORAGE_GL(c.error);
    }
    L.glBindImageTexture(5, 12345, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA8);
    EXPECT_STORAGE_GL(GL_INVALID_VALUE) << "no such texture";

    // The format given to the unit need not be the texture's own: the texels are GL_RGBA8 and the
    // unit reads them as GL_R32F, both 4 bytes. Layer 2 is the last of the three. Layered, layer,
    // access and format all differ from their defaults, so the queries below show stored values
    // and not untouched ones.
    L.glBindImageTexture(5, immutable, 0, GL_TRUE, 2, GL_WRITE_ONLY, GL_R32F);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(static_cast<GLint>(immutable), Indexed(GL_IMAGE_BINDING_NAME, 5));
    EXPECT_EQ(GL_TRUE, Indexed(GL_IMAGE_BINDING_LAYERED, 5));
    EXPECT_EQ(2, Indexed(GL_IMAGE_BINDING_LAYER, 5));
    EXPECT_EQ(GL_WRITE_ONLY, Indexed(GL_IMAGE_BINDING_ACCESS, 5));
    EXPECT_EQ(GL_R32F, Indexed(GL_IMAGE_BINDING_FORMAT, 5));

    // Name 0 puts the defaults back, whatever else is passed.
    L.glBindImageTexture(5, 0, 3, GL_TRUE, 4, GL_READ_WRITE, GL_RGBA16F);
    // Level 3 and layer 4 do not exist in the texture used above, and no error is raised, since
    // the other arguments are ignored when the name is 0. The unit reads back GL_R32UI as its
    // default format, not the GL_RGBA16F that was passed.
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(0, Indexed(GL_IMAGE_BINDING_NAME, 5));
    EXPECT_EQ(0, Indexed(GL_IMAGE_BINDING_LEVEL, 5));
    EXPECT_EQ(GL_FALSE, Indexed(GL_IMAGE_BINDING_LAYERED, 5));
    EXPECT_EQ(0, Indexed(GL_IMAGE_BINDING_LAYER, 5));
    EXPECT_EQ(GL_READ_ONLY, Indexed(GL_IMAGE_BINDING_ACCESS, 5));
    EXPECT_EQ(GL_R32UI, Indexed(GL_IMAGE_BINDING_FORMAT, 5));

    // A deleted texture leaves the units.
    L.glBindImageTexture(1, immutable, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA8);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    // The unit is not unbound by hand. Deleting the texture has to reset the unit in the current
    // context, or the query below would still return a name that no longer exists.
    L.glDeleteTextures(1, &immutable);
    EXPECT_EQ(0, Indexed(GL_IMAGE_BINDING_NAME, 1));
    L.glDeleteTextures(1, names);
    L.glFinish();
    EXPECT_STORAGE_GL(GL_NO_ERROR);
}

// Runs definitions of the three layered targets through one table. The rows share the textures, so
// an accepted row leaves a level behind that the later rows and the depth checks after the loop
// see.
TEST_F(GlesTextureStorageEgl, LayeredImageCommandsCheckTargetsAndLimits)
{
    const GLuint names[] = {NewTexture(GL_TEXTURE_3D), NewTexture(GL_TEXTURE_2D_ARRAY),
                            NewTexture(GL_TEXTURE_CUBE_MAP_ARRAY)};
    struct Case {
        GLenum target;
        GLint level;
        GLenum internal;
        GLsizei width;
        GLsizei height;
        GLsizei depth;
        GLenum format;
        GLenum type;
        GLenum error;
    };
    // The limits are probed one step past their edge. For a volume 2048 = 2^11 gives levels 0 to
    // 11, so level 12 is refused, and level 1 may be 2048 / 2 = 1024 wide, so 1025 is refused. For
    // arrays 8192 = 2^13 ends at level 13, and 2049 is one layer too many. Cube arrays need square
    // faces and a multiple of six.
    const Case cases[] = {
        {GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE, GL_INVALID_ENUM},
        {GL_TEXTURE_3D, 12, GL_RGBA8, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, GL_INVALID_VALUE},
        {GL_TEXTURE_3D, 1, GL_RGBA8, 1025, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, GL_INVALID_VALUE},
        {GL_TEXTURE_2D_ARRAY, 14, GL_RGBA8, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, GL_INVALID_VALUE},
        {GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, 8193, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, GL_INVALID_VALUE},
        {GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, 1, 1, 2049, GL_RGBA, GL_UNSIGNED_BYTE, GL_INVALID_VALUE},
        {GL_TEXTURE_CUBE_MAP_ARRAY, 0, GL_RGBA8, 16, 8, 12, GL_RGBA, GL_UNSIGNED_BYTE, GL_INVALID_VALUE},
        {GL_TEXTURE_CUBE_MAP_ARRAY, 0, GL_RGBA8, 8, 8, 14, GL_RGBA, GL_UNSIGNED_BYTE, GL_INVALID_VALUE},
        {GL_TEXTURE_3D, 0, GL_DEPTH_COMPONENT24, 4, 4, 4, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, GL_INVALID_OPERATION},
        {GL_TEXTURE_2D_ARRAY, 0, GL_DEPTH_COMPONENT24, 4, 4, 4, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, GL_NO_ERROR},
        {GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, 4, 4, -1, GL_RGBA, GL_UNSIGNED_BYTE, GL_INVALID_VALUE},
        {GL_TEXTURE_3D, 0, GL_RGBA8, 4, 4, 2, GL_RGBA, GL_UNSIGNED_BYTE, GL_NO_ERROR},
        {GL_TEXTURE_CUBE_MAP_ARRAY, 0, GL_RGBA8, 8, 8, 12, GL_RGBA, GL_UNSIGNED_BYTE, GL_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.target << std::dec << " level " << c.level << " "
                                        << c.width << " x " << c.height << " x " << c.depth);
        // Null data defines the level without contents, so no row needs texels of its size. The
        // border is 0 in every row and is not what a refusal is about.
        L.glTexImage3D(c.target, c.level, static_cast<GLint>(c.internal), c.width, c.height, c.depth, 0, c.format,
                       c.type, nullptr);
        EXPECT_STORAGE_GL(c.error);
    }
    // The depths come from the three accepted rows. The row with depth -1 follows the accepted
    // array row, so a depth of 4 also shows that a refused definition leaves the level alone.
    EXPECT_EQ(2, LevelParameter(GL_TEXTURE_3D, 0, GL_TEXTURE_DEPTH));
    EXPECT_EQ(4, LevelParameter(GL_TEXTURE_2D_ARRAY, 0, GL_TEXTURE_DEPTH));
    EXPECT_EQ(12, LevelParameter(GL_TEXTURE_CUBE_MAP_ARRAY, 0, GL_TEXTURE_DEPTH));
    L.glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 4, 4, 1, 0, GL_RGBA, GL_BYTE + 100, nullptr);
    EXPECT_STORAGE_GL(GL_INVALID_ENUM) << "the type is checked first";
    L.glDeleteTextures(3, names);
    L.glFinish();
    EXPECT_STORAGE_GL(GL_NO_ERROR);
}

// The OES_texture_3D forms take GL_TEXTURE_3D only, and refuse any other
// target before they look at anything else; their compressed forms take
// ASTC and S3TC only.
TEST_F(GlesTextureStorageEgl, TheOesVolumeFormsTakeVolumesOnly)
{
    // These entry points are not in the suite's list, so the test looks them up itself and asserts
    // them one by one. A missing one stops the test here instead of being called as a null
    // pointer.
    const auto proc = [](const char* name) { return Egl().eglGetProcAddress(name); };
    const auto image = reinterpret_cast<PFNGLTEXIMAGE3DOESPROC>(proc("glTexImage3DOES"));
    const auto sub_image = reinterpret_cast<PFNGLTEXSUBIMAGE3DOESPROC>(proc("glTexSubImage3DOES"));
    const auto compressed = reinterpret_cast<PFNGLCOMPRESSEDTEXIMAGE3DOESPROC>(proc("glCompressedTexImage3DOES"));
    const auto compressed_sub =
        reinterpret_cast<PFNGLCOMPRESSEDTEXSUBIMAGE3DOESPROC>(proc("glCompressedTexSubImage3DOES"));
    const auto copy = reinterpret_cast<PFNGLCOPYTEXSUBIMAGE3DOESPROC>(proc("glCopyTexSubImage3DOES"));
    ASSERT_NE(nullptr, image);
    ASSERT_NE(nullptr, sub_image);
    ASSERT_NE(nullptr, compressed);
    ASSERT_NE(nullptr, compressed_sub);
    ASSERT_NE(nullptr, copy);
    const GLuint names[] = {NewTexture(GL_TEXTURE_3D), NewTexture(GL_TEXTURE_2D_ARRAY)};
    const std::vector<uint8_t> data(4096, 0x3C);
    // Gives the array a valid level first. Without it the sub-image and copy rows for the 2D array
    // would have a second reason to fail, an undefined image.
    L.glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, 8, 8, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    // The order of the rows matters. The volume is first defined as 8 x 8 x 4 in GL_RGBA8, which
    // the sub-image row updates up to its last corner, 4 + 4 and 3 + 1. The ASTC row then replaces
    // it with 8 x 8 x 2: four blocks of 16 bytes per slice, 128 bytes in all. The compressed
    // sub-image rows need that image.
    const struct {
        const char* call;
        std::function<void()> run;
        GLenum error;
    } cases[] = {
        // glTexImage3D would report the format and type mismatch first.
        {"image, 2D array, mismatched type",
         [&] {
             image(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, 4, 4, 1, 0, GL_RGBA, GL_UNSIGNED_SHORT_5_6_5, data.data());
         },
         GL_INVALID_ENUM},
        {"image, volume",
         [&] { image(GL_TEXTURE_3D, 0, GL_RGBA8, 8, 8, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, data.data()); },
         GL_NO_ERROR},
        {"image, volume, level 12",
         [&] { image(GL_TEXTURE_3D, 12, GL_RGBA8, 1, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, data.data()); },
         GL_INVALID_VALUE},
        {"sub-image, 2D array",
         [&] { sub_image(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, 4, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE, data.data()); },
         GL_INVALID_ENUM},
        {"sub-image, volume",
         [&] { sub_image(GL_TEXTURE_3D, 0, 4, 4, 3, 4, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE, data.data()); },
         GL_NO_ERROR},
        {"copy, 2D array", [&] { copy(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, 0, 0, 4, 4); }, GL_INVALID_ENUM},
        // glCompressedTexImage3D takes ETC2 for array layers.
        {"compressed, 2D array, ETC2",
         [&] { compressed(GL_TEXTURE_2D_ARRAY, 0, GL_COMPRESSED_RGB8_ETC2, 8, 8, 1, 0, 32, data.data()); },
         GL_INVALID_ENUM},
        {"compressed, volume, ETC2",
         [&] { compressed(GL_TEXTURE_3D, 0, GL_COMPRESSED_RGB8_ETC2, 8, 8, 1, 0, 32, data.data()); },
         GL_INVALID_OPERATION},
        {"compressed, volume, no compressed format",
         [&] { compressed(GL_TEXTURE_3D, 0, GL_RGBA8, 8, 8, 1, 0, 32, data.data()); }, GL_INVALID_ENUM},
        {"compressed, volume, ASTC 4x4",
         [&] { compressed(GL_TEXTURE_3D, 0, GL_COMPRESSED_RGBA_ASTC_4x4_KHR, 8, 8, 2, 0, 128, data.data()); },
         GL_NO_ERROR},
        {"compressed sub-image, volume, no compressed format",
         [&] { compressed_sub(GL_TEXTURE_3D, 0, 0, 0, 0, 4, 4, 1, GL_RGBA8, 16, data.data()); },
         GL_INVALID_OPERATION},
        {"compressed sub-image, volume, ASTC 4x4",
         [&] {
             // Updates the one block at x 4, y 0 of slice 1, the last slice. A 4 x 4 block is 16
             // bytes, which is the size passed.
             compressed_sub(GL_TEXTURE_3D, 0, 4, 0, 1, 4, 4, 1, GL_COMPRESSED_RGBA_ASTC_4x4_KHR, 16, data.data());
         },
         GL_NO_ERROR},
        {"compressed sub-image, 2D array",
         [&] {
             // The array's level is GL_RGBA8, so an ASTC update would not match its format either,
             // and that mismatch is GL_INVALID_OPERATION for a volume. Getting GL_INVALID_ENUM
             // shows that the target is looked at first.
             compressed_sub(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, 4, 4, 1, GL_COMPRESSED_RGBA_ASTC_4x4_KHR, 16,
                            data.data());
         },
         GL_INVALID_ENUM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        c.run();
        EXPECT_STORAGE_GL(c.error);
    }
    // Both values belong to the ASTC definition, which was the last accepted one. The refused rows
    // before and after it changed neither the depth nor the format.
    EXPECT_EQ(2, LevelParameter(GL_TEXTURE_3D, 0, GL_TEXTURE_DEPTH));
    EXPECT_EQ(GL_COMPRESSED_RGBA_ASTC_4x4_KHR, LevelParameter(GL_TEXTURE_3D, 0, GL_TEXTURE_INTERNAL_FORMAT));
    L.glDeleteTextures(2, names);
    L.glFinish();
    EXPECT_STORAGE_GL(GL_NO_ERROR);
}

// Follows one array level through full definition, partial updates, refused boxes and a smaller
// redefinition. The bounds of an update are those of the level as last defined, so the same layer
// can be valid early in the test and out of range at its end.
TEST_F(GlesTextureStorageEgl, ArrayLevelsAreDefinedAndUpdatedLayerByLayer)
{
    const GLuint name = NewTexture(GL_TEXTURE_2D_ARRAY);
    std::vector<uint8_t> texels(8 * 8 * 6 * 4, 0x33);
    L.glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, 8, 8, 6, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    // The box starts at layer 3 and is 3 deep, so it covers layers 3 to 5 and ends exactly at the
    // sixth and last layer.
    L.glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 2, 2, 3, 4, 4, 3, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    // GL_UNPACK_IMAGE_HEIGHT and GL_UNPACK_SKIP_IMAGES walk the client's
    // images: two 8-row images, the first skipped.
    L.glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 8);
    L.glPixelStorei(GL_UNPACK_SKIP_IMAGES, 1);
    // A row is 8 x 4 = 32 bytes and an image 8 rows, or 256 bytes. Skipping one image starts the
    // read at byte 256, and the second layer comes from byte 512, although only 4 rows of each
    // image are used. The read ends at byte 640 of the 1536 in the vector.
    L.glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 4, 8, 4, 2, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    // Pixel store values belong to the context and not to a single upload. If they were left set,
    // the uploads below would also start one image further into the client's data.
    L.glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
    L.glPixelStorei(GL_UNPACK_SKIP_IMAGES, 0);
    L.glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 5, 8, 8, 2, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_STORAGE_GL(GL_INVALID_VALUE) << "layers 5 and 6 of 6";
    L.glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_STORAGE_GL(GL_NO_ERROR) << "an empty box uploads nothing";
    L.glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 1, 0, 0, 0, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_STORAGE_GL(GL_INVALID_OPERATION) << "level 1 was never defined";
    L.glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, -1, 0, 0, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_STORAGE_GL(GL_INVALID_VALUE);

    // A shallower definition empties the layers the level had beyond it.
    L.glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, 8, 8, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    // Layer 1 is now the last valid one, so this update and the next lie on the two sides of the
    // new limit of 2 layers.
    L.glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 1, 8, 8, 1, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    L.glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 2, 8, 8, 1, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_STORAGE_GL(GL_INVALID_VALUE) << "layer 2 is gone";
    L.glDeleteTextures(1, &name);
    L.glFinish();
    EXPECT_STORAGE_GL(GL_NO_ERROR);
}

// Block formats add three rules to the usual bounds: which targets a format may be used with, an
// exact byte count, and boxes aligned to whole blocks. The refusals use sizes that are right for
// their format where the size is not the point, so that the error has one cause.
TEST_F(GlesTextureStorageEgl, CompressedLayeredImagesFollowTheFormatClasses)
{
    const GLuint names[] = {NewTexture(GL_TEXTURE_3D), NewTexture(GL_TEXTURE_2D_ARRAY)};
    const std::vector<uint8_t> blocks(4096, 0x5C);
    // The size is correct: 8 x 8 texels are four blocks of 8 bytes, 32 in all. What is refused is
    // the pairing of format and target.
    L.glCompressedTexImage3D(GL_TEXTURE_3D, 0, GL_COMPRESSED_RGB8_ETC2, 8, 8, 1, 0, 32, blocks.data());
    EXPECT_STORAGE_GL(GL_INVALID_OPERATION) << "ETC2 has no volumes";
    L.glCompressedTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_COMPRESSED_RGBA_ASTC_3x3x3_OES, 3, 3, 3, 0, 16,
                             blocks.data());
    EXPECT_STORAGE_GL(GL_INVALID_OPERATION) << "3D blocks make no array layers";
    // A width of 7 needs two blocks, the second one partly filled, so a slice takes 2 x 16 = 32
    // bytes and two slices take 64. The size has to match exactly, and 63 is one byte short.
    L.glCompressedTexImage3D(GL_TEXTURE_3D, 0, GL_COMPRESSED_RGBA_ASTC_4x4_KHR, 7, 4, 2, 0, 63, blocks.data());
    EXPECT_STORAGE_GL(GL_INVALID_VALUE) << "two 4 x 4 blocks of 16 bytes per slice";
    L.glCompressedTexImage3D(GL_TEXTURE_3D, 0, GL_COMPRESSED_RGBA_ASTC_4x4_KHR, 7, 4, 2, 0, 64, blocks.data());
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(GL_COMPRESSED_RGBA_ASTC_4x4_KHR, LevelParameter(GL_TEXTURE_3D, 0, GL_TEXTURE_INTERNAL_FORMAT));

    L.glCompressedTexSubImage3D(GL_TEXTURE_3D, 0, 2, 0, 0, 4, 4, 1, GL_COMPRESSED_RGBA_ASTC_4x4_KHR, 16,
                                blocks.data());
    EXPECT_STORAGE_GL(GL_INVALID_OPERATION) << "offsets on block edges only";
    // Blocks may be written in part only where the image itself ends inside them. Here x 4 plus
    // width 3 is 7, the image's width, so the 3 texels are the whole visible part of the second
    // block, and the data still holds a full block of 16 bytes.
    L.glCompressedTexSubImage3D(GL_TEXTURE_3D, 0, 4, 0, 1, 3, 4, 1, GL_COMPRESSED_RGBA_ASTC_4x4_KHR, 16,
                                blocks.data());
    EXPECT_STORAGE_GL(GL_NO_ERROR) << "a partial block that reaches the edge";
    L.glCompressedTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, 4, 4, 1, GL_COMPRESSED_RGBA_ASTC_5x5_KHR, 16,
                                blocks.data());
    EXPECT_STORAGE_GL(GL_INVALID_OPERATION) << "another format than the image's";
    // The same uncompressed format gives different errors in the two commands:
    // GL_INVALID_OPERATION when it updates an image, and GL_INVALID_ENUM when it defines one, as
    // the next call shows.
    L.glCompressedTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, 4, 4, 1, GL_RGBA8, 16, blocks.data());
    EXPECT_STORAGE_GL(GL_INVALID_OPERATION) << "no compressed row: not GL_INVALID_ENUM here";
    L.glCompressedTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 4, 4, 1, 0, 16, blocks.data());
    EXPECT_STORAGE_GL(GL_INVALID_ENUM);

    L.glCompressedTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_COMPRESSED_RGB8_ETC2, 8, 8, 3, 0, 96, blocks.data());
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(3, LevelParameter(GL_TEXTURE_2D_ARRAY, 0, GL_TEXTURE_DEPTH));
    // One 4 x 4 block of 8 bytes for each of the two layers makes 16 bytes. The box takes the
    // lower right block of layers 1 and 2, the last two of the three.
    L.glCompressedTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 4, 4, 1, 4, 4, 2, GL_COMPRESSED_RGB8_ETC2, 16,
                                blocks.data());
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    L.glDeleteTextures(2, names);
    L.glFinish();
    EXPECT_STORAGE_GL(GL_NO_ERROR);
}

// Checks only the validation of the copy's destination. Both textures get a defined level 0, so
// that a refusal is about the place named in it and not about a missing image, apart from the row
// that asks for level 1 on purpose.
TEST_F(GlesTextureStorageEgl, CopiesNameAnExistingLayerOrSlice)
{
    const GLuint names[] = {NewTexture(GL_TEXTURE_CUBE_MAP_ARRAY), NewTexture(GL_TEXTURE_3D)};
    L.glTexImage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 0, GL_RGBA8, 8, 8, 12, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    L.glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 8, 8, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    // Refused before the read framebuffer is touched.
    struct Case {
        GLenum target;
        GLint level;
        GLint x_offset;
        GLint z_offset;
        GLsizei width;
        GLenum error;
    };
    // An out-of-range layer is reported differently by target: face 12 of the cube array's 12
    // faces is GL_INVALID_OPERATION, slice 4 of the volume's 4 is GL_INVALID_VALUE. Levels differ
    // in the same way: level 1 could exist but is undefined, while level 12 is beyond the last
    // possible one. The third row fails because 5 + 4 = 9 passes the width of 8.
    const Case cases[] = {
        {GL_TEXTURE_CUBE_MAP_ARRAY, 0, 0, 12, 8, GL_INVALID_OPERATION},  // no third cube
        {GL_TEXTURE_3D, 0, 0, 4, 4, GL_INVALID_VALUE},                   // slice 4 of 4
        {GL_TEXTURE_3D, 0, 5, 0, 4, GL_INVALID_VALUE},                   // past the right edge
        {GL_TEXTURE_3D, 1, 0, 0, 4, GL_INVALID_OPERATION},               // level 1 undefined
        {GL_TEXTURE_3D, 12, 0, 0, 1, GL_INVALID_VALUE},
        {GL_TEXTURE_3D, 0, 0, -1, 1, GL_INVALID_VALUE},
        {GL_TEXTURE_3D, 0, 0, 0, -1, GL_INVALID_VALUE},
        {GL_TEXTURE_2D, 0, 0, 0, 1, GL_INVALID_ENUM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.target << std::dec << " z " << c.z_offset);
        L.glCopyTexSubImage3D(c.target, c.level, c.x_offset, 0, c.z_offset, 0, 0, c.width, 4);
        EXPECT_STORAGE_GL(c.error);
    }
    L.glDeleteTextures(2, names);
    L.glFinish();
    EXPECT_STORAGE_GL(GL_NO_ERROR);
}

// Paletted data holds one palette followed by the indices of its levels, largest level first. The
// level argument is zero or negative: -n means that levels 0 to n are all in the data, so a single
// call defines the whole chain.
TEST_F(GlesTextureStorageEgl, PalettedImagesDefineEveryLevelTheirDataHolds)
{
    const GLuint names[] = {NewTexture(GL_TEXTURE_2D), NewTexture(GL_TEXTURE_CUBE_MAP)};
    L.glBindTexture(GL_TEXTURE_2D, names[0]);
    // 2048 bytes cover the largest size passed below, 1045. The bytes vary so that the palette
    // entries and indices are not all alike.
    std::vector<uint8_t> data(2048);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    struct Case {
        GLenum target;
        GLenum format;
        GLint level;
        GLsizei width;
        GLsizei height;
        GLsizei size;
        GLenum error;
    };
    // Palettes of 16 x 3 and 256 x 4 bytes, then the indices of each level.
    const Case cases[] = {
        {GL_TEXTURE_2D, GL_PALETTE4_RGB8_OES, 0, 16, 16, 175, GL_INVALID_VALUE},
        {GL_TEXTURE_2D, GL_PALETTE4_RGB8_OES, 0, 16, 16, 176, GL_NO_ERROR},
        {GL_TEXTURE_2D, GL_PALETTE4_RGB8_OES, 1, 16, 16, 176, GL_INVALID_VALUE},
        {GL_TEXTURE_2D, GL_PALETTE4_RGB8_OES, -14, 16, 16, 176, GL_INVALID_VALUE},
        {GL_TEXTURE_2D, GL_PALETTE4_RGB8_OES, 0, 16, -1, 176, GL_INVALID_VALUE},
        {GL_TEXTURE_CUBE_MAP_POSITIVE_X, GL_PALETTE4_RGB8_OES, 0, 8, 4, 64, GL_INVALID_VALUE},
        {GL_TEXTURE_CUBE_MAP, GL_PALETTE4_RGB8_OES, 0, 8, 8, 80, GL_INVALID_ENUM},
        {GL_TEXTURE_2D, GL_PALETTE8_RGBA8_OES, -2, 4, 4, 1045, GL_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.format << std::dec << " level " << c.level << " size "
                                        << c.size);
        L.glCompressedTexImage2D(c.target, c.level, c.format, c.width, c.height, 0, c.size, data.data());
        EXPECT_STORAGE_GL(c.error);
    }
    // The last row of the table replaced the 16 x 16 level of the second one, so the sizes are
    // those of the chain from 4 down to 1, all three given by one call with level -2.
    const GLint widths[] = {4, 2, 1};
    for (GLint level = 0; level < 3; ++level) {
        EXPECT_EQ(widths[level], LevelParameter(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH)) << level;
        // The query returns the paletted format the application passed, although the texels are
        // expanded from the palette when the levels are built.
        EXPECT_EQ(GL_PALETTE8_RGBA8_OES, LevelParameter(GL_TEXTURE_2D, level, GL_TEXTURE_INTERNAL_FORMAT)) << level;
    }
    // Level 3 lies past the end of the data's chain. An undefined level reports a width of 0 and
    // raises no error.
    EXPECT_EQ(0, LevelParameter(GL_TEXTURE_2D, 3, GL_TEXTURE_WIDTH));

    // Without data: an empty level 0 of the one face named.
    L.glBindTexture(GL_TEXTURE_CUBE_MAP, names[1]);
    // The size is still that of real data, 16 x 4 palette bytes plus 64 / 2 index bytes, which is
    // 96. The null pointer leaves out the contents but not the size rule.
    L.glCompressedTexImage2D(GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, 0, GL_PALETTE4_RGBA8_OES, 8, 8, 0, 96, nullptr);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(8, LevelParameter(GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, 0, GL_TEXTURE_WIDTH));
    EXPECT_EQ(0, LevelParameter(GL_TEXTURE_CUBE_MAP_POSITIVE_X, 0, GL_TEXTURE_WIDTH));
    // The expansion jobs run and free the data they shared.
    L.glFinish();
    L.glDeleteTextures(2, names);
    L.glFinish();
    EXPECT_STORAGE_GL(GL_NO_ERROR);
}

// Follows a buffer texture through attaching a whole buffer, attaching a range, outliving the
// buffer's name and detaching. It has no levels of its own: its width is worked out from the
// attached bytes and the texel size, rounded down.
TEST_F(GlesTextureStorageEgl, BufferTexturesTakeTheirTexelsFromABuffer)
{
    const GLuint texture = NewTexture(GL_TEXTURE_BUFFER);
    // Two of the three buffers get a store below. The third stays without one for the check that
    // such a buffer is refused.
    GLuint buffers[3] = {};
    L.glGenBuffers(3, buffers);
    const GLsizeiptr sizes[2] = {100, 272};
    for (int i = 0; i < 2; ++i) {
        // The buffer binding point and the texture binding point share the name GL_TEXTURE_BUFFER
        // but are separate state. Binding a buffer here does not attach it to the texture; the
        // glTexBuffer calls below do that by the buffer's name.
        L.glBindBuffer(GL_TEXTURE_BUFFER, buffers[i]);
        L.glBufferData(GL_TEXTURE_BUFFER, sizes[i], nullptr, GL_STATIC_DRAW);
    }
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    L.glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA8, buffers[0]);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    // 100 bytes at 4 bytes per GL_RGBA8 texel make 25 texels.
    EXPECT_EQ(25, LevelParameter(GL_TEXTURE_BUFFER, 0, GL_TEXTURE_WIDTH));
    EXPECT_EQ(static_cast<GLint>(buffers[0]), LevelParameter(GL_TEXTURE_BUFFER, 0, GL_TEXTURE_BUFFER_DATA_STORE_BINDING));
    EXPECT_EQ(100, LevelParameter(GL_TEXTURE_BUFFER, 0, GL_TEXTURE_BUFFER_SIZE));

    struct Case {
        GLenum target;
        GLenum format;
        GLuint buffer;
        GLintptr offset;
        GLsizeiptr size;
        GLenum error;
    };
    // The store of 272 bytes is 256 + 16, so offset 256 with size 16 fits to the last byte and
    // size 17 does not. Offset 128 would fit as well and is refused for its alignment alone. The
    // accepted row comes last, so that the queries after the loop see its range.
    const Case cases[] = {
        {GL_TEXTURE_BUFFER, GL_RGBA8, buffers[1], 128, 16, GL_INVALID_VALUE},  // alignment
        {GL_TEXTURE_2D, GL_RGBA8, buffers[1], -1, 16, GL_INVALID_VALUE},       // before the target
        {GL_TEXTURE_BUFFER, GL_RGBA8, buffers[1], 0, 0, GL_INVALID_VALUE},
        {GL_TEXTURE_BUFFER, GL_RGBA8, buffers[1], 256, 17, GL_INVALID_VALUE},  // 273 > 272
        {GL_TEXTURE_BUFFER, GL_RGB8, buffers[1], 256, 16, GL_INVALID_ENUM},
        {GL_TEXTURE_BUFFER, GL_RGBA8, 999, 256, 16, GL_INVALID_OPERATION},
        {GL_TEXTURE_BUFFER, GL_RGBA8, buffers[1], 256, 16, GL_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size);
        L.glTexBufferRange(c.target, c.format, c.buffer, c.offset, c.size);
        EXPECT_STORAGE_GL(c.error);
    }
    EXPECT_EQ(256, LevelParameter(GL_TEXTURE_BUFFER, 0, GL_TEXTURE_BUFFER_OFFSET));
    EXPECT_EQ(16, LevelParameter(GL_TEXTURE_BUFFER, 0, GL_TEXTURE_BUFFER_SIZE));
    EXPECT_EQ(4, LevelParameter(GL_TEXTURE_BUFFER, 0, GL_TEXTURE_WIDTH));
    // Respecifying the store one byte smaller makes the range that was just accepted fail, since
    // 256 + 16 is 272 and the store has 271. The range is measured against the store's size at the
    // time of the call.
    L.glBindBuffer(GL_TEXTURE_BUFFER, buffers[1]);
    L.glBufferData(GL_TEXTURE_BUFFER, 271, nullptr, GL_STATIC_DRAW);
    L.glTexBufferRange(GL_TEXTURE_BUFFER, GL_RGBA8, buffers[1], 256, 16);
    EXPECT_STORAGE_GL(GL_INVALID_VALUE) << "the range ends past the store";

    // 100 / 12 is 8 with 4 bytes left over, and the incomplete ninth texel is not counted.
    L.glTexBuffer(GL_TEXTURE_BUFFER, GL_RGB32F, buffers[0]);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(8, LevelParameter(GL_TEXTURE_BUFFER, 0, GL_TEXTURE_WIDTH)) << "12-byte texels";
    // Binding turns the generated name into a buffer object, so the error is GL_INVALID_VALUE for
    // the missing store, not the GL_INVALID_OPERATION that the unknown name 999 gave above.
    L.glBindBuffer(GL_TEXTURE_BUFFER, buffers[2]);
    L.glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA8, buffers[2]);
    EXPECT_STORAGE_GL(GL_INVALID_VALUE) << "a buffer without a store";

    // A buffer texture needs no immutable storage for an image unit.
    L.glBindImageTexture(0, texture, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    // Clears the unit again, so that it does not hold the texture while the checks below look at
    // what keeps the buffer alive.
    L.glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);

    // The buffer stays alive as long as the texture holds it.
    L.glDeleteBuffers(1, &buffers[0]);
    EXPECT_EQ(static_cast<GLint>(buffers[0]), LevelParameter(GL_TEXTURE_BUFFER, 0, GL_TEXTURE_BUFFER_DATA_STORE_BINDING));
    // Buffer 0 detaches the store: the binding reads 0 and the width falls back to 0, as for a
    // texture that has no image.
    L.glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA8, 0);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(0, LevelParameter(GL_TEXTURE_BUFFER, 0, GL_TEXTURE_BUFFER_DATA_STORE_BINDING));
    EXPECT_EQ(0, LevelParameter(GL_TEXTURE_BUFFER, 0, GL_TEXTURE_WIDTH));
    // The first buffer was deleted above, so this starts at the second entry and removes the
    // remaining two.
    L.glDeleteBuffers(2, &buffers[1]);
    L.glDeleteTextures(1, &texture);
    L.glFinish();
    EXPECT_STORAGE_GL(GL_NO_ERROR);
}

// Shares one texture level between two contexts through an EGLImage and follows who holds its
// memory. The contexts are not in a share group, so the image is the one link between them, and
// the level has to outlive first its redefinition and then the image handle itself.
TEST_F(GlesTextureStorageEgl, TextureLevelsBecomeImagesOtherContextsSample)
{
    const char* extensions = Egl().eglQueryString(dpy, EGL_EXTENSIONS);
    ASSERT_NE(nullptr, extensions);
    EXPECT_NE(nullptr, strstr(extensions, "EGL_KHR_gl_texture_2D_image"));
    EXPECT_NE(nullptr, strstr(extensions, "EGL_KHR_gl_texture_cubemap_image"));
    const auto create = Egl().eglCreateImageKHR;
    const auto destroy = Egl().eglDestroyImageKHR;
    const auto target_texture = Egl().glEGLImageTargetTexture2DOES;

    // What the level's memory adds, to see it go again once the image and
    // both textures are released.
    L.glFinish();
    // Taken after glFinish, so that work still pending from before is done and does not shift the
    // baseline. The same count is compared at the end, again after glFinish.
    const size_t gem_idle = KmdDrmLiveGemCount();
    const GLuint source = NewTexture(GL_TEXTURE_2D);
    std::vector<uint8_t> texels(8 * 8 * 4);
    for (size_t i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    // Defines level 2 but leaves out level 1, which makes the chain incomplete on purpose for the
    // refused image below.
    L.glTexImage2D(GL_TEXTURE_2D, 2, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    // EGL takes a texture's GL name as an EGLClientBuffer. The name is widened to pointer size
    // first, because converting a 32-bit integer straight to a pointer would mix sizes.
    const auto buffer = reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(source));
    const EGLint level2[] = {EGL_GL_TEXTURE_LEVEL_KHR, 2, EGL_NONE};
    EXPECT_EQ(EGL_NO_IMAGE_KHR, create(dpy, context, EGL_GL_TEXTURE_2D_KHR, buffer, level2))
        << "level 2 of a texture that is not mipmap complete";
    EXPECT_EQ(EGL_BAD_PARAMETER, Egl().eglGetError());
    // Redefining level 2 as 0 x 0 empties it again. Level 0 is then the only level with an image,
    // and it can be shared on its own.
    L.glTexImage2D(GL_TEXTURE_2D, 2, GL_RGBA8, 0, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    const EGLint level0[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
    EGLImageKHR image = create(dpy, context, EGL_GL_TEXTURE_2D_KHR, buffer, level0);
    ASSERT_NE(EGL_NO_IMAGE_KHR, image) << std::hex << Egl().eglGetError();
    EXPECT_EQ(EGL_NO_IMAGE_KHR, create(dpy, context, EGL_GL_TEXTURE_2D_KHR, buffer, level0)) << "shared already";
    EXPECT_STORAGE_GL(GL_NO_ERROR) << "image sources leave no GL error";

    // Another context samples the image as its level 0.
    const EGLContext first = context;
    const EGLSurface first_surface = surface;
    const EGLint version[] = {EGL_CONTEXT_MAJOR_VERSION_KHR, 3, EGL_CONTEXT_MINOR_VERSION_KHR, 2, EGL_NONE};
    // EGL_NO_CONTEXT as the share argument keeps the texture names of the two contexts apart.
    // Names such as target and source are therefore valid only while their own context is current,
    // which is why the test switches back before it uses either.
    EGLContext second = Egl().eglCreateContext(dpy, config, EGL_NO_CONTEXT, version);
    ASSERT_NE(EGL_NO_CONTEXT, second);
    // Both contexts can use the one surface, because just one of them is current at a time on this
    // thread.
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, first_surface, first_surface, second));
    const GLuint target = NewTexture(GL_TEXTURE_2D);
    target_texture(GL_TEXTURE_3D, image);
    EXPECT_STORAGE_GL(GL_INVALID_ENUM);
    target_texture(GL_TEXTURE_2D, image);
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(8, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));
    EXPECT_EQ(GL_RGBA8, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT));
    // The uploaded bytes, read back in the second context.
    const auto read_level = [](GLuint texture) {
        GLuint framebuffer = 0;
        L.glGenFramebuffers(1, &framebuffer);
        L.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        L.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        std::vector<uint8_t> out(8 * 8 * 4);
        L.glReadPixels(0, 0, 8, 8, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        L.glDeleteFramebuffers(1, &framebuffer);
        return out;
    };
    EXPECT_EQ(texels, read_level(target));
    EXPECT_STORAGE_GL(GL_NO_ERROR);

    // The source redefines the level: it lets go of the shared surface,
    // and the image keeps its contents for the other context.
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, first_surface, first_surface, first));
    // The new image is 4 x 4 in the source, while the shared level stays 8 x 8. The checks in both
    // contexts compare the two sizes and then the bytes, so writing into the shared memory instead
    // of replacing it would show.
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(4, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, first_surface, first_surface, second));
    EXPECT_EQ(8, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));
    EXPECT_EQ(texels, read_level(target));
    // The target texture still holds the level when the image handle goes, and deleting the target
    // afterwards removes the last holder. The order tests that destroying the handle does not pull
    // the memory from under the texture.
    EXPECT_EQ(EGL_TRUE, destroy(dpy, image));
    L.glDeleteTextures(1, &target);
    L.glFinish();
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    // The second context must not be current when it is destroyed: EGL delays the destruction of a
    // current context until it is released. The source belongs to the first context, so it can be
    // deleted only after this switch as well.
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, first_surface, first_surface, first));
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroyContext(dpy, second));
    L.glDeleteTextures(1, &source);
    L.glFinish();
    EXPECT_STORAGE_GL(GL_NO_ERROR);
    EXPECT_EQ(gem_idle, KmdDrmLiveGemCount()) << "the shared level's memory went with its last holder";
}

// The text is an owned copy, since the string handed to a debug callback belongs to GL and need
// not last beyond the call.
struct DebugMessage {
    GLenum type;
    std::string text;
};

// The signature and GL_APIENTRY have to match GLDEBUGPROC for the driver to call it. The user
// pointer arrives as const void, so the const is cast away to reach the vector that was
// registered, which must stay alive for as long as the callback is installed.
void GL_APIENTRY CollectMessage(GLenum, GLenum type, GLuint, GLenum, GLsizei length, const GLchar* text,
                                const void* user)
{
    auto* messages = static_cast<std::vector<DebugMessage>*>(const_cast<void*>(user));
    messages->push_back({type, std::string(text, static_cast<size_t>(length))});
}

// The refusals of the storage, paletted, buffer-texture, image-unit and
// unit-selection commands as debug output reports them: the error and
// its exact text, once per call.
TEST_F(GlesTextureStorageEgl, RefusalsReportTheirExactMessages)
{
    // One texture for each of the four targets, all bound on the same unit, so the table's calls
    // need no binding of their own. The 2D texture gets a mutable level, which the image-unit row
    // about immutability depends on.
    const GLuint names[] = {NewTexture(GL_TEXTURE_2D), NewTexture(GL_TEXTURE_BUFFER), NewTexture(GL_TEXTURE_3D),
                            NewTexture(GL_TEXTURE_2D_MULTISAMPLE)};
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    GLuint buffer = 0;
    L.glGenBuffers(1, &buffer);
    L.glBindBuffer(GL_TEXTURE_BUFFER, buffer);
    // With 271 bytes the range 256 + 16 misses by one byte, while the row with offset 128 stays
    // inside the store and fails only on alignment.
    L.glBufferData(GL_TEXTURE_BUFFER, 271, nullptr, GL_STATIC_DRAW);
    const std::vector<uint8_t> data(512, 0x5A);
    auto target_texture = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
        Egl().eglGetProcAddress("glEGLImageTargetTexture2DOES"));
    ASSERT_NE(nullptr, target_texture);
    std::vector<DebugMessage> messages;
    // Installed after the objects are set up, so that nothing reported during the setup lands in
    // the list. Debug output has to be enabled as well, since it starts off in a context that was
    // not created as a debug context.
    L.glDebugMessageCallback(CollectMessage, &messages);
    L.glEnable(GL_DEBUG_OUTPUT);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    // A row holds the expected text, the expected error and the call. Where a call breaks two
    // rules, the text shows which check wins: the image-unit rows for unit 8 and for GL_R8UI also
    // use a mutable texture, yet the unit and the format are reported. The calls capture locals by
    // reference, so the table must not outlive this test.
    const std::vector<std::tuple<std::string, GLenum, std::function<void()>>> cases = {
        {"Error:glCompressedTexImage2D::<image_size> is invalid", GL_INVALID_VALUE,
         [&] { L.glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_PALETTE4_RGB8_OES, 16, 16, 0, 175, data.data()); }},
        {"Error:glCompressedTexImage2D::<level> is not an accepted value", GL_INVALID_VALUE,
         [&] { L.glCompressedTexImage2D(GL_TEXTURE_2D, 1, GL_PALETTE4_RGB8_OES, 16, 16, 0, 176, data.data()); }},
        {"Error:glTexBufferRange::invalid buffer offset alignment", GL_INVALID_VALUE,
         [&] { L.glTexBufferRange(GL_TEXTURE_BUFFER, GL_RGBA8, buffer, 128, 16); }},
        {"Error:glTexBufferRange::<offset> + <size> define a region of memory that extends beyond the allocated "
         "buffer",
         GL_INVALID_VALUE, [&] { L.glTexBufferRange(GL_TEXTURE_BUFFER, GL_RGBA8, buffer, 256, 16); }},
        {"Error:glTexBuffer::<internalformat> is not an accepted value", GL_INVALID_ENUM,
         [&] { L.glTexBuffer(GL_TEXTURE_BUFFER, GL_RGB8, buffer); }},
        {"Error:glTexStorage2D::<levels> is not an accepted value", GL_INVALID_OPERATION,
         [&] { L.glTexStorage2D(GL_TEXTURE_2D, 32, GL_RGBA8, 1 << 20, 1); }},
        {"Error:glTexStorage2D::<levels> is not an accepted value", GL_INVALID_OPERATION,
         [&] { L.glTexStorage2D(GL_TEXTURE_2D, 8, GL_RGBA8, 100, 100); }},
        {"Error:glTexStorage3D::<depth> is less than or equal to 0", GL_INVALID_VALUE,
         [&] { L.glTexStorage3D(GL_TEXTURE_3D, 1, GL_RGBA8, 4, 4, 0); }},
        {"Error:glTexStorage2DMultisample::invalid number of samples", GL_INVALID_OPERATION,
         [&] { L.glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 8, GL_RGBA8, 4, 4, GL_TRUE); }},
        {"Error:glTexSubImage3D::texture image does not exist", GL_INVALID_OPERATION,
         [&] { L.glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, data.data()); }},
        {"Error:glBindImageTexture::image unit assigned to uniform is outside allowed range", GL_INVALID_VALUE,
         [&] { L.glBindImageTexture(8, names[0], 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA8); }},
        {"Error:glBindImageTexture::the texture bound to image unit is not immutable", GL_INVALID_OPERATION,
         [&] { L.glBindImageTexture(0, names[0], 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA8); }},
        {"Error:glBindImageTexture::<format> is not an accepted value", GL_INVALID_VALUE,
         [&] { L.glBindImageTexture(0, names[0], 0, GL_FALSE, 0, GL_READ_ONLY, GL_R8UI); }},
        {"Error:glActiveTexture::<texture> is not an accepted value", GL_INVALID_ENUM,
         [&] { L.glActiveTexture(GL_TEXTURE0 + 96); }},
        {"Error:glEGLImageTargetTexture2DOES::<target> is not an accepted value", GL_INVALID_ENUM,
         [&] { target_texture(GL_TEXTURE_3D, nullptr); }},
    };
    for (const auto& [text, error, call] : cases) {
        SCOPED_TRACE(text);
        // Emptied before the call, so the count below is what this one call reported.
        messages.clear();
        call();
        // Fatal, because the two checks after it read the first message, which does not exist if
        // nothing was reported. Exactly one also rules out a refusal that is reported twice on its
        // way through the layers.
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ(static_cast<GLenum>(GL_DEBUG_TYPE_ERROR), messages[0].type);
        EXPECT_EQ(text, messages[0].text);
        EXPECT_STORAGE_GL(error);
    }
    // Removed before the clean-up commands, because the callback writes into a vector local to
    // this test, and a message arriving after the test returns would write to memory that is gone.
    L.glDebugMessageCallback(nullptr, nullptr);
    L.glDeleteBuffers(1, &buffer);
    L.glDeleteTextures(4, names);
    L.glFinish();
    EXPECT_STORAGE_GL(GL_NO_ERROR);
}

// The allocation sizes of storage chains: the GPU allocates small levels
// at the power of two the level before halves to.
TEST(GlesTextureStorageLevels, SmallLevelsAreAllocatedAtTheHalvedPowerOfTwo)
{
    // Block size of an uncompressed format, one texel in each direction. The function works on
    // this and the two sizes alone, so these checks use a plain TEST without a context.
    const cobj_size texel{1, 1, 1};
    cobj_size image{100, 100, 1};
    cobj_size allocation = image;
    // Pairs of image size and allocated size. They are equal down to 3 and part at the last level,
    // where an image of 1 is allocated as 2. Width and height start equal, so one number stands
    // for both.
    const uint32_t expected[][2] = {{100, 100}, {50, 50}, {25, 25}, {12, 12}, {6, 6}, {3, 3}, {1, 2}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e[0]);
        EXPECT_EQ(e[0], image.width);
        EXPECT_EQ(e[1], allocation.width);
        EXPECT_EQ(e[1], allocation.height);
        cobj_size next_image{};
        cobj_size next_allocation{};
        // Takes the current level's image and allocation and writes the next level's pair into
        // separate variables. Both results are fed back in, because the next allocation depends on
        // the previous one and not on the image size alone.
        gles_texture_storage_next_level(&image, &allocation, &texel, &next_image, &next_allocation);
        image = next_image;
        allocation = next_allocation;
    }
    // Once a level is allocated larger, the next ones halve the allocation.
    const cobj_size odd{3, 3, 1};
    // An image of 3 in an allocation of 4: the image goes to 1 and the allocation to 4 / 2 = 2.
    // The two sizes are carried along separately from here on.
    const cobj_size odd_allocation{4, 4, 1};
    cobj_size next_image{};
    cobj_size next_allocation{};
    gles_texture_storage_next_level(&odd, &odd_allocation, &texel, &next_image, &next_allocation);
    EXPECT_EQ(1u, next_image.width);
    EXPECT_EQ(2u, next_allocation.width);
    // Compressed 4 x 4 blocks: 64 x 64 blocks and more need no rounding.
    const cobj_size block{4, 4, 1};
    // 256 texels are 64 blocks of 4. The result is in texels, as the arguments are: plainly half,
    // 128.
    const cobj_size big{256, 256, 1};
    gles_texture_storage_next_level(&big, &big, &block, &next_image, &next_allocation);
    EXPECT_EQ(128u, next_allocation.width);
    const cobj_size small{20, 20, 1};  // 5 x 5 blocks; halved 4, next 3 -> 4 blocks
    // The sizes stay in texels here too: 20 halves to 10 for the image, and the allocation matches
    // it, although 10 is not a multiple of the block width.
    gles_texture_storage_next_level(&small, &small, &block, &next_image, &next_allocation);
    EXPECT_EQ(10u, next_image.width);
    EXPECT_EQ(10u, next_allocation.width);
}

}  // namespace gles_texture_storage_egl_test
#undef EXPECT_STORAGE_GL
#undef STORAGE_EGL_FUNCTIONS
#undef STORAGE_GL_FUNCTIONS
