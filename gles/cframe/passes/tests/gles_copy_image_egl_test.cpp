// Copies into textures as an application sees them, glCopyImageSubData
// and the copies from the read framebuffer (glCopyTexImage2D,
// glCopyTexSubImage2D and glCopyTexSubImage3D): an ES 3.2 context of the
// built libzentgl.so current on a pbuffer of the emulated device.  The
// device runs no shaders, so the tests look at the copy jobs it ran,
// copied while they ran, and not at texel bytes.  Where a surface lies is
// learnt as an application can: from the render job of a clear of the
// image attached to a framebuffer.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <thread>
#include <vector>

#include "gles/cframe/passes/cframe_frame_shader.h"
#include "gles/cstate/draw/pso/cstate_vertex_inputs.h"
#include "gles/cstate/tests/gles_egl_fixture.h"
#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_job_recorder.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/gles_frame_descriptor.h"
#include "platform/uapi/gles_job_chain.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/resource_desc.h"
#include "umd/utils/testsupport/workers.h"

namespace gles_copy_image_egl_test {

#define GL_FUNCTIONS(X)                                                                                    \
    X(glGetError) X(glGenTextures) X(glDeleteTextures) X(glBindTexture) X(glTexImage2D) X(glTexImage3D)    \
        X(glTexParameteri) X(glFinish) X(glCopyImageSubData) X(glCompressedTexImage2D) X(glGenFramebuffers)  \
            X(glDeleteFramebuffers) X(glBindFramebuffer) X(glFramebufferTextureLayer) X(glFramebufferTexture2D) \
                X(glClear) X(glCheckFramebufferStatus) X(glCopyTexImage2D) X(glCopyTexSubImage2D)         \
                    X(glCopyTexSubImage3D) X(glGetTexLevelParameteriv) X(glTexStorage2D) X(eglGetProcAddress) \
                        X(glGenRenderbuffers) X(glDeleteRenderbuffers) X(glBindRenderbuffer) X(glRenderbufferStorage) \
                            X(glFramebufferRenderbuffer) X(glClearColor) X(glPixelStorei) X(glTexSubImage2D) \
                                X(glRenderbufferStorageMultisample) X(glTexStorage3D)

struct Lib {
#define SLOT(name) decltype(&::name) name;
    GL_FUNCTIONS(SLOT)
#undef SLOT
};
Lib L;

// What a test checks of a job, copied while it runs: a render job's
// colour write address, whether it writes the compressed layout and the
// headers it writes then; a
// binning job's scissor, the surface its draw samples (its headers, the
// first layer it reads and its layers less one) and its quad: four
// vertices of clip-space (x, y, 0, 1), then where each reads the source.
struct Ran {
    uint32_t type;
    uint64_t write;
    uint32_t compressed;
    uint64_t header;
    uint64_t sampled;
    uint64_t sampled_header;
    uint64_t sampled_layer;
    uint64_t sampled_depth;
    uint32_t scissor[4];  // x0, y0, inclusive x1, y1
    uint32_t quad_floats;
    float quad[24];
};

// The jobs of one type, in the order they ran.
std::vector<const Ran*> OfType(const std::vector<Ran>& jobs, uint32_t type)
{
    std::vector<const Ran*> of;
    for (const Ran& job : jobs) {
        if (job.type == type) {
            of.push_back(&job);
        }
    }
    return of;
}

// Where a descriptor names a record by the low 32 bits of its address:
// the record in the 4 GiB window of the descriptor that names it.
const uint8_t* Named(const uint8_t* from, uint64_t low)
{
    return reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(from) & ~uintptr_t{0xFFFFFFFF}) |
                                            (low & 0xFFFFFFFF));
}

// The first texture descriptor of a draw.
const uint8_t* SampledTexture(const uint8_t* dcd)
{
    namespace DL = DescLayout;
    // The descriptor table's texture word, 24 bytes in: the first texture
    // descriptor's address / 16 in its low 28 bits.
    constexpr size_t kTextureWord = 24;
    const uint8_t* table = Named(dcd, DL::Load<DL::Dcd::DescrTblPtr>(dcd));
    uint32_t textures = 0;
    memcpy(&textures, table + kTextureWord, sizeof(textures));
    return Named(dcd, static_cast<uint64_t>(textures & 0x0FFFFFFFu) * 16u);
}

bool CopyRan(const KmdModelJob* job, Ran* seen)
{
    seen->type = job->type;
    if (job->type == Kmd::GLES_JOB_RENDER) {
        const uint64_t rtd = cstate_test::Followed(*job, Kmd::CP_POINTER_RTD);
        if (rtd != 0) {
            const auto* at = reinterpret_cast<const uint8_t*>(rtd);
            seen->write = Kmd::GlesCmdGet(at, Kmd::RTD_COLOR_WRITE_ADDRESS);
            seen->compressed = static_cast<uint32_t>(Kmd::GlesCmdGet(at, Kmd::RTD_COMPRESSION_ENABLE));
            seen->header = seen->compressed != 0 ? Kmd::GlesCmdGet(at, Kmd::RTD_HEADER_ADDRESS) : 0;
        }

        return true;
    }
    if (job->type != Kmd::GLES_JOB_BINNING) {
        return true;
    }
    const uint64_t dcd = cstate_test::Followed(*job, Kmd::CP_POINTER_DCD);
    if (dcd != 0) {
        namespace DL = DescLayout;
        const uint8_t* texture = SampledTexture(reinterpret_cast<const uint8_t*>(dcd));
        seen->sampled = DL::Load<DL::Tsharp::SurfaceAddress>(texture);
        seen->sampled_header = DL::Tsharp::HeaderAddress::Load(texture);
        seen->sampled_layer = DL::Load<DL::Tsharp::BaseArrayLayer>(texture);
        seen->sampled_depth = DL::Load<DL::Tsharp::Depth>(texture);
    }
    const uint64_t dyd = cstate_test::Followed(*job, Kmd::CP_POINTER_DYD);
    if (dyd != 0) {
        namespace DL = DescLayout;
        const auto* at = reinterpret_cast<const uint8_t*>(dyd);
        seen->scissor[0] = DL::Load<DL::Vpd::ScissorMinX>(at);
        seen->scissor[1] = DL::Load<DL::Vpd::ScissorMinY>(at);
        seen->scissor[2] = DL::Load<DL::Vpd::ScissorMaxX>(at);
        seen->scissor[3] = DL::Load<DL::Vpd::ScissorMaxY>(at);
    }
    // The emulated device's addresses are the driver's own.
    const auto* table = reinterpret_cast<const cstate_vbsharp*>(
        static_cast<uintptr_t>(cstate_test::Followed(*job, Kmd::CP_POINTER_RENDERING_VERTEX_BUFFERS)));
    if (table != nullptr) {
        const uint64_t block = gles_block_load(*table, CSTATE_VBSHARP_ADDRESS_LOW) |
                               static_cast<uint64_t>(gles_block_load(*table, CSTATE_VBSHARP_ADDRESS_HIGH)) << 32;
        const uint32_t size = gles_block_load(*table, CSTATE_VBSHARP_SIZE);
        seen->quad_floats = size / sizeof(float) < 24 ? size / sizeof(float) : 24;
        memcpy(seen->quad, reinterpret_cast<const void*>(static_cast<uintptr_t>(block)),
               seen->quad_floats * sizeof(float));
    }
    return true;
}

class GlesCopyImageEgl : public cstate_test::GlesEglTest {
protected:
    GlesCopyImageEgl() : GlesEglTest(EGL_OPENGL_ES3_BIT_KHR, 3) {}
    static void SetUpTestSuite()
    {
        GlesEglTest::SetUpTestSuite();
        if (HasFatalFailure()) {
            return;
        }
#define RESOLVE(name) Resolve(L.name, #name);
        GL_FUNCTIONS(RESOLVE)
#undef RESOLVE
    }
    void TearDown() override
    {
        if (!textures.empty()) {
            L.glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
        }
        GlesEglTest::TearDown();
    }
    // A texture of `layers` layers or slices (1: a 2D texture), one level.
    GLuint Texture(GLenum target, GLenum internal, GLenum format, GLenum type, GLsizei width, GLsizei height,
                   GLsizei layers)
    {
        std::vector<uint8_t> zeros(static_cast<size_t>(width) * height * layers * 16, 0);
        GLuint name = 0;
        L.glGenTextures(1, &name);
        textures.push_back(name);
        L.glBindTexture(target, name);
        if (target == GL_TEXTURE_2D) {
            L.glTexImage2D(target, 0, static_cast<GLint>(internal), width, height, 0, format, type, zeros.data());
        } else {
            L.glTexImage3D(target, 0, static_cast<GLint>(internal), width, height, layers, 0, format, type,
                           zeros.data());
        }
        L.glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        return name;
    }
    // Where a layer of a colour-renderable texture's level 0 lies: the
    // address a clear of it writes.
    // A layer of -1 attaches a 2D texture.
    uint64_t AddressOf(GLuint texture, GLint layer) { return ClearOf(texture, layer).write; }
    // The render job of that clear.
    Ran ClearOf(GLuint texture, GLint layer)
    {
        GLuint framebuffer = 0;
        L.glGenFramebuffers(1, &framebuffer);
        L.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        if (layer < 0) {
            L.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        } else {
            L.glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, layer);
        }
        EXPECT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), L.glCheckFramebufferStatus(GL_FRAMEBUFFER));
        // Earlier work (an upload's job, say) is done before the recording.
        L.glFinish();
        KmdJobRecorder<Ran> ran(CopyRan);
        L.glClear(GL_COLOR_BUFFER_BIT);
        L.glFinish();
        L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        L.glDeleteFramebuffers(1, &framebuffer);
        for (const Ran& job : ran.All()) {
            if (job.type == Kmd::GLES_JOB_RENDER) {
                return job;
            }
        }
        ADD_FAILURE() << "no clear of texture " << texture << " layer " << layer << " ran";
        return Ran{};
    }
    // Where a renderbuffer's storage lies: the address a clear of it writes.
    uint64_t RenderbufferAddress(GLuint renderbuffer) { return RenderbufferClear(renderbuffer).write; }
    // The render job of that clear.
    Ran RenderbufferClear(GLuint renderbuffer)
    {
        GLuint framebuffer = 0;
        L.glGenFramebuffers(1, &framebuffer);
        L.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        L.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
        EXPECT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), L.glCheckFramebufferStatus(GL_FRAMEBUFFER));
        // Earlier work (an upload's job, say) is done before the recording.
        L.glFinish();
        KmdJobRecorder<Ran> ran(CopyRan);
        L.glClear(GL_COLOR_BUFFER_BIT);
        L.glFinish();
        L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        L.glDeleteFramebuffers(1, &framebuffer);
        for (const Ran& job : ran.All()) {
            if (job.type == Kmd::GLES_JOB_RENDER) {
                return job;
            }
        }
        ADD_FAILURE() << "no clear of renderbuffer " << renderbuffer << " ran";
        return Ran{};
    }
    // Where the default framebuffer's colour buffer lies.
    uint64_t DefaultAddress()
    {
        L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        L.glFinish();
        KmdJobRecorder<Ran> ran(CopyRan);
        L.glClear(GL_COLOR_BUFFER_BIT);
        L.glFinish();
        for (const Ran& job : ran.All()) {
            if (job.type == Kmd::GLES_JOB_RENDER) {
                return job.write;
            }
        }
        ADD_FAILURE() << "no clear of the default framebuffer ran";
        return 0;
    }

    std::vector<GLuint> textures;
};

// Each slice is one GPU copy that has run when the call returns: its
// render job writes the destination slice, its draw samples the source
// slice, and its scissor ends where the destination box does.
TEST_F(GlesCopyImageEgl, EachSliceIsOneCopyJobNamingBothSurfacesAndTheBox)
{
    struct Case {
        const char* what;
        GLenum src_target;
        GLsizei src_layers;
        GLint src_x, src_y, src_z;
        GLenum dst_target;
        GLsizei dst_layers;
        GLint dst_x, dst_y, dst_z;
        GLsizei width, height, depth;
    };
    const Case cases[] = {
        {"2D into 2D at an offset", GL_TEXTURE_2D, 1, 1, 2, 0, GL_TEXTURE_2D, 1, 3, 1, 0, 4, 5, 1},
        {"3D slices into array layers", GL_TEXTURE_3D, 4, 0, 0, 1, GL_TEXTURE_2D_ARRAY, 3, 2, 2, 0, 6, 6, 3},
        {"array layers into 3D slices", GL_TEXTURE_2D_ARRAY, 2, 5, 0, 0, GL_TEXTURE_3D, 3, 0, 4, 1, 3, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GLuint src = Texture(c.src_target, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 8, 8, c.src_layers);
        const GLuint dst = Texture(c.dst_target, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 8, 8, c.dst_layers);
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        std::vector<uint64_t> from;
        std::vector<uint64_t> to;
        for (GLint i = 0; i < c.depth; ++i) {
            from.push_back(c.src_target == GL_TEXTURE_2D ? AddressOf(src, -1) : AddressOf(src, c.src_z + i));
            to.push_back(c.dst_target == GL_TEXTURE_2D ? AddressOf(dst, -1) : AddressOf(dst, c.dst_z + i));
        }
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        KmdJobRecorder<Ran> ran(CopyRan);
        L.glCopyImageSubData(src, c.src_target, 0, c.src_x, c.src_y, c.src_z, dst, c.dst_target, 0, c.dst_x,
                             c.dst_y, c.dst_z, c.width, c.height, c.depth);
        // No glFinish: the copies have run by the time the call returns.
        const std::vector<Ran> jobs = ran.All();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        const std::vector<const Ran*> draws = OfType(jobs, Kmd::GLES_JOB_BINNING);
        const std::vector<const Ran*> renders = OfType(jobs, Kmd::GLES_JOB_RENDER);
        ASSERT_EQ(static_cast<size_t>(c.depth), renders.size()) << "one copy job per slice";
        ASSERT_EQ(static_cast<size_t>(c.depth), draws.size());
        for (GLint i = 0; i < c.depth; ++i) {
            SCOPED_TRACE(testing::Message() << "slice " << i);
            EXPECT_EQ(to[i], renders[i]->write);
            EXPECT_EQ(from[i], draws[i]->sampled) << "the source slice is sampled";
            // The pass's scissor ends at the box's far corner.
            EXPECT_EQ(static_cast<uint32_t>(c.dst_x + c.width - 1), draws[i]->scissor[2]);
            EXPECT_EQ(static_cast<uint32_t>(c.dst_y + c.height - 1), draws[i]->scissor[3]);
        }
    }
}

// A multisampled image holds each sample in a layer of its own: a copy
// between two of them is one GPU copy per sample, each writing the
// destination's sample layer from the source's same sample layer.  From
// 32 x 32 on, renderbuffers keep the compressed layout, whose header
// plane has a part for each layer, as far in as the layer's blocks lie in
// the payload over 128: each copy writes its layer's headers.  The draw's
// texture descriptor names headers in 256-byte units, which a 4 KiB
// layer's 32 bytes of headers do not start on: a compressed source is
// read through a descriptor of the whole image, at its own address and
// headers, from the sample's layer on.
TEST_F(GlesCopyImageEgl, ACopyBetweenMultisampledRenderbuffersCopiesEverySample)
{
    struct Case {
        GLsizei size;
        GLsizei samples;  // 0: single-sampled
        uint32_t compressed;
    };
    const Case cases[] = {
        {8, 4, 0},
        {32, 0, 1},
        {128, 4, 1},
        {32, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " x " << c.size << ", " << c.samples << " samples");
        GLuint renderbuffers[2] = {};
        L.glGenRenderbuffers(2, renderbuffers);
        for (GLuint renderbuffer : renderbuffers) {
            L.glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
            L.glRenderbufferStorageMultisample(GL_RENDERBUFFER, c.samples, GL_RGBA8, c.size, c.size);
        }
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        const Ran from = RenderbufferClear(renderbuffers[0]);
        const Ran to = RenderbufferClear(renderbuffers[1]);
        ASSERT_EQ(c.compressed, from.compressed);
        ASSERT_EQ(c.compressed, to.compressed);
        KmdJobRecorder<Ran> ran(CopyRan);
        L.glCopyImageSubData(renderbuffers[0], GL_RENDERBUFFER, 0, 0, 0, 0, renderbuffers[1], GL_RENDERBUFFER, 0, 0,
                             0, 0, c.size, c.size, 1);
        const std::vector<Ran> jobs = ran.All();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        L.glDeleteRenderbuffers(2, renderbuffers);
        const std::vector<const Ran*> draws = OfType(jobs, Kmd::GLES_JOB_BINNING);
        const std::vector<const Ran*> renders = OfType(jobs, Kmd::GLES_JOB_RENDER);
        const size_t copies = c.samples != 0 ? static_cast<size_t>(c.samples) : 1u;
        ASSERT_EQ(copies, renders.size()) << "one copy per sample, each rendered";
        ASSERT_EQ(copies, draws.size());
        EXPECT_EQ(to.write, renders[0]->write);
        EXPECT_EQ(from.write, draws[0]->sampled);
        for (size_t k = 0; k < copies; ++k) {
            SCOPED_TRACE(testing::Message() << "sample " << k);
            const uint64_t layer_bytes = renders[k]->write - to.write;
            if (k > 0) {
                EXPECT_GT(renders[k]->write, renders[k - 1]->write) << "each sample's own layer";
            }
            EXPECT_EQ(c.compressed, renders[k]->compressed);
            if (c.compressed == 0) {
                EXPECT_EQ(layer_bytes, draws[k]->sampled - from.write) << "read from the source's same sample";
                EXPECT_EQ(0u, draws[k]->sampled_layer);
                continue;
            }
            EXPECT_EQ(to.header + layer_bytes / 128, renders[k]->header) << "the written layer's headers";
            EXPECT_EQ(from.write, draws[k]->sampled) << "the whole source is read";
            EXPECT_EQ(from.header, draws[k]->sampled_header);
            EXPECT_EQ(k, draws[k]->sampled_layer) << "from the source's same sample";
            if (k > 0) {
                EXPECT_EQ(copies - 1, draws[k]->sampled_depth) << "over every layer of the source";
            }
        }
    }
}

// With the application profile that batches uploads, copies that replace
// a whole destination slice wait in the upload
// object's transfer frame: it goes to the device when its chain is full
// (two jobs a copy, so at the eighth copy; the call then waits for it),
// and what is left goes before the next command, which glFinish waits
// for.  Each copy is one render job of its own, writing its destination
// slice; a copy into part of a slice is drawn at once.
TEST_F(GlesCopyImageEgl, BatchedCopiesWaitInTheTransferFrameUntilItIsFullOrTheNextCommand)
{
    constexpr GLsizei kSlices = 10;
    const GLuint src = Texture(GL_TEXTURE_3D, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 8, 8, kSlices);
    const GLuint dst = Texture(GL_TEXTURE_3D, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 8, 8, kSlices);
    std::vector<uint64_t> to;
    for (GLint i = 0; i < kSlices; ++i) {
        to.push_back(AddressOf(dst, i));
    }
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    const uint32_t flags = gl->driver_context->application_flags;
    gl->driver_context->application_flags = flags | 0x10000u;
    const auto renders = [](const std::vector<Ran>& jobs) {
        std::vector<uint64_t> writes;
        for (const Ran& job : jobs) {
            if (job.type == Kmd::GLES_JOB_RENDER) {
                writes.push_back(job.write);
            }
        }
        return writes;
    };
    std::vector<uint64_t> at_return;
    std::vector<uint64_t> after_finish;
    uint8_t pending = 0;
    {
        KmdJobRecorder<Ran> ran(CopyRan);
        L.glCopyImageSubData(src, GL_TEXTURE_3D, 0, 0, 0, 0, dst, GL_TEXTURE_3D, 0, 0, 0, 0, 8, 8, kSlices);
        at_return = renders(ran.All());
        pending = gl->upload.pending_transfer;
        L.glBindTexture(GL_TEXTURE_3D, 0);
        L.glFinish();
        after_finish = renders(ran.All());
    }
    EXPECT_EQ(1, pending) << "two copies were left in the transfer frame";
    EXPECT_EQ(0, gl->upload.pending_transfer) << "the next command sent them";
    ASSERT_EQ(8u, at_return.size()) << "the full chain went out with the eighth copy";
    ASSERT_EQ(static_cast<size_t>(kSlices), after_finish.size());
    for (GLint i = 0; i < kSlices; ++i) {
        EXPECT_EQ(to[i], after_finish[i]) << "slice " << i;
    }
    // Into part of a slice: drawn on the main path, nothing left.
    {
        KmdJobRecorder<Ran> ran(CopyRan);
        L.glCopyImageSubData(src, GL_TEXTURE_3D, 0, 1, 0, 0, dst, GL_TEXTURE_3D, 0, 0, 0, 0, 7, 8, 1);
        EXPECT_EQ(1u, renders(ran.All()).size());
        EXPECT_EQ(0, gl->upload.pending_transfer);
    }
    gl->driver_context->application_flags = flags;
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// What a batched copy's job loads, copied while it runs: its pre-frame
// draw reads its one texture (at its address) by unnormalised fragment
// coordinate plus an offset, two floats at the start of the draw's
// constants; and where the job writes.
struct Load {
    uint32_t type;
    uint64_t write;
    uint64_t texture;
    uint32_t unnormalised;
    float offset[2];
};
bool CopyLoad(const KmdModelJob* job, Load* seen)
{
    namespace DL = DescLayout;
    seen->type = job->type;
    const uint64_t rtd = job->type == Kmd::GLES_JOB_RENDER ? cstate_test::Followed(*job, Kmd::CP_POINTER_RTD) : 0;
    if (rtd != 0) {
        seen->write = Kmd::GlesCmdGet(reinterpret_cast<const uint8_t*>(rtd), Kmd::RTD_COLOR_WRITE_ADDRESS);
    }
    // The frame-buffer descriptor names its frame shaders' draws (the
    // pre-frame one first) by the low 32 bits of their address.
    const uint64_t fbd = job->type == Kmd::GLES_JOB_RENDER ? cstate_test::Followed(*job, Kmd::CP_POINTER_FBD) : 0;
    const uint64_t low = fbd != 0 ? Kmd::GlesCmdGet(reinterpret_cast<const uint8_t*>(fbd),
                                                    Kmd::FBD_FRAME_SHADER_DCD_PTR)
                                  : 0;
    if (low == 0) {
        return true;
    }
    const uint8_t* pair = Named(reinterpret_cast<const uint8_t*>(fbd), low);
    const uint8_t* block = Named(pair, DL::Load<DL::Dcd::PsoPtr>(pair));
    seen->texture = DL::Load<DL::Tsharp::SurfaceAddress>(block + CFRAME_FS_TEXTURES_BYTE);
    seen->unnormalised = block[CFRAME_FS_TEXTURES_BYTE + CFRAME_FS_TEXTURE_BYTES + 2] & 0x10u;
    uint32_t constants = 0;
    memcpy(&constants, block + CFRAME_FS_CONSTANTS_BYTE + 28, sizeof(constants));
    if ((constants & 0x0FFFFFFFu) != 0) {
        memcpy(seen->offset, Named(block, static_cast<uint64_t>(constants & 0x0FFFFFFFu) << 4),
               sizeof(seen->offset));
    }
    return true;
}

// A batched copy from inside its source is drawn at the source position
// from what its job loads: the job's load reads the source texture from
// (x, y) on, as many texels as the destination holds, and the copy waits
// in the transfer frame like one from the origin.
TEST_F(GlesCopyImageEgl, ABatchedCopyFromInsideItsSourceLoadsTheSourceFromThere)
{
    const GLuint src = Texture(GL_TEXTURE_2D, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 16, 16, 1);
    const GLuint dst = Texture(GL_TEXTURE_2D, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 8, 8, 1);
    const uint64_t from = AddressOf(src, -1);
    const uint64_t to = AddressOf(dst, -1);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    const uint32_t flags = gl->driver_context->application_flags;
    gl->driver_context->application_flags = flags | 0x10000u;
    std::vector<Load> loads;
    uint8_t pending = 0;
    {
        KmdJobRecorder<Load> loaded(CopyLoad);
        L.glCopyImageSubData(src, GL_TEXTURE_2D, 0, 3, 5, 0, dst, GL_TEXTURE_2D, 0, 0, 0, 0, 8, 8, 1);
        pending = gl->upload.pending_transfer;
        L.glFinish();
        loads = loaded.All();
    }
    gl->driver_context->application_flags = flags;
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(1, pending) << "batched";
    std::vector<const Load*> renders;
    for (const Load& job : loads) {
        if (job.type == Kmd::GLES_JOB_RENDER) {
            renders.push_back(&job);
        }
    }
    ASSERT_EQ(1u, renders.size());
    EXPECT_EQ(to, renders[0]->write) << "into the destination";
    EXPECT_EQ(from, renders[0]->texture) << "the source is loaded";
    EXPECT_NE(0u, renders[0]->unnormalised) << "by texel, not by fraction of the source";
    EXPECT_EQ(3.0f, renders[0]->offset[0]);
    EXPECT_EQ(5.0f, renders[0]->offset[1]);
}

// The extensions' names of the command, found as an application finds
// them, copy as the core command does, between a texture and a
// renderbuffer either way, and refuse what it refuses.
TEST_F(GlesCopyImageEgl, TheExtensionCommandsCopyBetweenTexturesAndRenderbuffers)
{
    struct Side {
        GLuint name;
        GLenum target;
    };
    const auto address = [&](const Side& side) {
        return side.target == GL_RENDERBUFFER ? RenderbufferAddress(side.name) : AddressOf(side.name, -1);
    };
    struct Case {
        const char* name;
        int src;
        int dst;
    };
    const Case cases[] = {{"glCopyImageSubDataEXT", 0, 1}, {"glCopyImageSubDataOES", 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GLuint texture = Texture(GL_TEXTURE_2D, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 8, 8, 1);
        GLuint renderbuffer = 0;
        L.glGenRenderbuffers(1, &renderbuffer);
        L.glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
        L.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 8, 8);
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        const Side sides[] = {{texture, GL_TEXTURE_2D}, {renderbuffer, GL_RENDERBUFFER}};
        const auto copy = reinterpret_cast<decltype(&::glCopyImageSubData)>(L.eglGetProcAddress(c.name));
        ASSERT_NE(nullptr, copy);
        const Side& src = sides[c.src];
        const Side& dst = sides[c.dst];
        std::vector<Ran> jobs;
        {
            KmdJobRecorder<Ran> ran(CopyRan);
            copy(src.name, src.target, 0, 1, 1, 0, dst.name, dst.target, 0, 2, 2, 0, 4, 4, 1);
            jobs = ran.All();
        }
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        // Learnt after the copy: a renderbuffer may take storage of its own
        // for it.
        const uint64_t from = address(src);
        const uint64_t to = address(dst);
        const std::vector<const Ran*> draws = OfType(jobs, Kmd::GLES_JOB_BINNING);
        const std::vector<const Ran*> renders = OfType(jobs, Kmd::GLES_JOB_RENDER);
        ASSERT_EQ(1u, renders.size());
        ASSERT_EQ(1u, draws.size());
        EXPECT_EQ(to, renders[0]->write);
        EXPECT_EQ(from, draws[0]->sampled);
        EXPECT_EQ(5u, draws[0]->scissor[2]);
        EXPECT_EQ(5u, draws[0]->scissor[3]);

        // A level the image does not have, and a box past its edge.
        KmdJobRecorder<Ran> ran(CopyRan);
        copy(src.name, src.target, 1, 0, 0, 0, dst.name, dst.target, 0, 0, 0, 0, 4, 4, 1);
        EXPECT_EQ(static_cast<GLenum>(GL_INVALID_VALUE), L.glGetError());
        copy(src.name, src.target, 0, 6, 0, 0, dst.name, dst.target, 0, 0, 0, 0, 4, 4, 1);
        EXPECT_EQ(static_cast<GLenum>(GL_INVALID_VALUE), L.glGetError());
        L.glFinish();
        EXPECT_TRUE(ran.All().empty()) << "no job touched either image";
        L.glDeleteRenderbuffers(1, &renderbuffer);
    }
}

// A compressed source's blocks land one per texel of the destination, and
// a call refused before the copy, or one with nothing to copy, runs no job
// on either image.
TEST_F(GlesCopyImageEgl, BlocksLandOnTexelsAndRefusedCallsRunNoJob)
{
    const std::vector<uint8_t> zeros(8 * 8 * 8, 0);
    GLuint etc2[3] = {};
    L.glGenTextures(3, etc2);
    const GLsizei sizes[3] = {8, 2, 30};
    for (int i = 0; i < 3; ++i) {
        const GLsizei blocks = (sizes[i] + 3) / 4;
        textures.push_back(etc2[i]);
        L.glBindTexture(GL_TEXTURE_2D, etc2[i]);
        L.glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, sizes[i], sizes[i], 0, blocks * blocks * 8,
                                 zeros.data());
        L.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    }
    const GLuint half = Texture(GL_TEXTURE_2D, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 4, 4, 1);
    const GLuint rgba8 = Texture(GL_TEXTURE_2D, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4, 4, 1);
    const GLuint edge = Texture(GL_TEXTURE_2D, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 7, 7, 1);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    struct Landing {
        const char* what;
        GLuint src;
        GLuint dst;
        GLint dst_xy;
        GLsizei size;
        uint32_t last;  // the scissor's inclusive far corner
    };
    // Two by two blocks into the texels from (1, 1); the whole of a 30 x 30
    // image, whose last blocks are partial, is accepted and lands on the
    // 7 x 7 texels its box scales to.
    const Landing landings[] = {{"8 x 8 at (1, 1)", etc2[0], half, 1, 8, 2}, {"30 x 30", etc2[2], edge, 0, 30, 6}};
    for (const Landing& c : landings) {
        SCOPED_TRACE(c.what);
        const uint64_t destination = AddressOf(c.dst, -1);
        KmdJobRecorder<Ran> ran(CopyRan);
        L.glCopyImageSubData(c.src, GL_TEXTURE_2D, 0, 0, 0, 0, c.dst, GL_TEXTURE_2D, 0, c.dst_xy, c.dst_xy, 0, c.size,
                             c.size, 1);
        const std::vector<Ran> jobs = ran.All();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        std::vector<const Ran*> renders;
        const Ran* draw = nullptr;
        for (const Ran& job : jobs) {
            if (job.type == Kmd::GLES_JOB_RENDER) {
                renders.push_back(&job);
            } else if (job.type == Kmd::GLES_JOB_BINNING) {
                draw = &job;
            }
        }
        ASSERT_EQ(1u, renders.size());
        EXPECT_EQ(destination, renders[0]->write);
        ASSERT_NE(nullptr, draw);
        EXPECT_EQ(c.last, draw->scissor[2]);
        EXPECT_EQ(c.last, draw->scissor[3]);
    }
    struct Case {
        const char* what;
        GLuint src;
        GLuint dst;
        GLint src_x;
        GLsizei width;
        GLsizei depth;
        GLenum error;
    };
    const Case cases[] = {
        {"negative depth", rgba8, rgba8, 0, 4, -1, GL_INVALID_VALUE},
        {"box past the edge", rgba8, rgba8, 2, 4, 1, GL_INVALID_VALUE},
        {"4 and 8 bytes a texel", rgba8, half, 0, 4, 1, GL_INVALID_OPERATION},
        {"origin inside a block", etc2[0], half, 2, 4, 1, GL_INVALID_VALUE},
        {"half a block onto no texel", etc2[1], half, 0, 2, 1, GL_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KmdJobRecorder<Ran> ran(CopyRan);
        L.glCopyImageSubData(c.src, GL_TEXTURE_2D, 0, c.src_x, 0, 0, c.dst, GL_TEXTURE_2D, 0, 0, 0, 0, c.width,
                             c.width, c.depth);
        EXPECT_EQ(c.error, L.glGetError());
        L.glFinish();
        EXPECT_TRUE(ran.All().empty()) << "no job touched either image";
    }
}

// The copy's quad covers the destination box, in clip space of the
// destination, and reads the source box, in the source's elements (a
// compressed block is one).
TEST_F(GlesCopyImageEgl, TheCopyQuadCoversTheDestinationBoxAndReadsTheSourceBox)
{
    const std::vector<uint8_t> zeros(8 * 8, 0);
    GLuint etc2 = 0;
    L.glGenTextures(1, &etc2);
    textures.push_back(etc2);
    L.glBindTexture(GL_TEXTURE_2D, etc2);
    L.glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 8, 8, 0, 4 * 8, zeros.data());
    L.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    const GLuint wide = Texture(GL_TEXTURE_2D, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 16, 8, 1);
    const GLuint narrow = Texture(GL_TEXTURE_2D, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 8, 4, 1);
    const GLuint half = Texture(GL_TEXTURE_2D, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 4, 4, 1);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    struct Case {
        const char* what;
        GLuint src;
        GLint src_x, src_y;
        GLuint dst;
        GLint dst_x, dst_y;
        GLsizei width, height;
        float clip[4];    // left, right, top, bottom
        float source[4];  // x0, x1, y0, y1
    };
    const Case cases[] = {
        // 16 x 8 at (5, 2), 3 x 2 texels, into 8 x 4 at (1, 2).
        {"texels", wide, 5, 2, narrow, 1, 2, 3, 2, {-0.75f, 0.0f, 0.0f, 1.0f}, {5, 8, 2, 4}},
        // The block at (1, 1) onto the texel at (2, 1) of 4 x 4.
        {"a block onto a texel", etc2, 4, 4, half, 2, 1, 4, 4, {0.0f, 0.5f, -0.5f, 0.0f}, {1, 2, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KmdJobRecorder<Ran> ran(CopyRan);
        L.glCopyImageSubData(c.src, GL_TEXTURE_2D, 0, c.src_x, c.src_y, 0, c.dst, GL_TEXTURE_2D, 0, c.dst_x, c.dst_y,
                             0, c.width, c.height, 1);
        const std::vector<Ran> jobs = ran.All();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        const Ran* draw = nullptr;
        for (const Ran& job : jobs) {
            if (job.type == Kmd::GLES_JOB_BINNING) {
                ASSERT_EQ(nullptr, draw) << "one copy draw";
                draw = &job;
            }
        }
        ASSERT_NE(nullptr, draw);
        ASSERT_EQ(24u, draw->quad_floats) << "four vertices of four, then four of two";
        // Vertex order: (x0, y0), (x0, y1), (x1, y0), (x1, y1).
        const float* clip = draw->quad;
        const float* read = draw->quad + 16;
        for (int v = 0; v < 4; ++v) {
            SCOPED_TRACE(testing::Message() << "vertex " << v);
            const int right = v / 2;
            const int bottom = v % 2;
            EXPECT_EQ(c.clip[right], clip[4 * v]);
            EXPECT_EQ(c.clip[2 + bottom], clip[4 * v + 1]);
            EXPECT_EQ(0.0f, clip[4 * v + 2]);
            EXPECT_EQ(1.0f, clip[4 * v + 3]);
            EXPECT_EQ(c.source[right], read[2 * v]);
            EXPECT_EQ(c.source[2 + bottom], read[2 * v + 1]);
        }
    }
}

// Two images of one of the formats whose blocks copy as they are stored
// keep the compressed layout through the copy: its one job writes the
// destination where it lay, compressed; so does a destination the copy
// draws into when the source is an EGL image's.  Other formats that
// differ are made plain first, so the copy writes plain memory elsewhere.
TEST_F(GlesCopyImageEgl, ImagesThatCopyAsStoredKeepTheirCompressedLayout)
{
    const auto create = Egl().eglCreateImageKHR;
    const auto destroy = Egl().eglDestroyImageKHR;
    struct Case {
        const char* what;
        GLenum src_internal, src_format, src_type;
        GLenum dst_internal, dst_format, dst_type;
        bool shared_source;
        bool kept;
    };
    const Case cases[] = {
        {"RGBA8", GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, false, true},
        {"R8", GL_R8, GL_RED, GL_UNSIGNED_BYTE, GL_R8, GL_RED, GL_UNSIGNED_BYTE, false, true},
        {"RGBA8 into RGBA8UI", GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE,
         false, false},
        {"RGBA8 into SRGB8_ALPHA8", GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE,
         false, false},
        {"an EGL image's RGBA8 into RGBA8UI", GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA8UI, GL_RGBA_INTEGER,
         GL_UNSIGNED_BYTE, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Large enough to be made in the compressed layout.
        const GLuint src = Texture(GL_TEXTURE_2D, c.src_internal, c.src_format, c.src_type, 64, 64, 1);
        const GLuint dst = Texture(GL_TEXTURE_2D, c.dst_internal, c.dst_format, c.dst_type, 64, 64, 1);
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        EGLImageKHR image = EGL_NO_IMAGE_KHR;
        if (c.shared_source) {
            const EGLint level0[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
            image = create(dpy, context, EGL_GL_TEXTURE_2D_KHR,
                           reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(src)), level0);
            ASSERT_NE(EGL_NO_IMAGE_KHR, image);
        }
        const Ran cleared = ClearOf(dst, -1);
        const uint64_t before = cleared.write;
        EXPECT_EQ(1u, cleared.compressed) << "made in the compressed layout";
        KmdJobRecorder<Ran> ran(CopyRan);
        L.glCopyImageSubData(src, GL_TEXTURE_2D, 0, 8, 8, 0, dst, GL_TEXTURE_2D, 0, 16, 4, 0, 32, 40, 1);
        const std::vector<Ran> jobs = ran.All();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        const std::vector<const Ran*> renders = OfType(jobs, Kmd::GLES_JOB_RENDER);
        ASSERT_FALSE(renders.empty());
        const Ran& copy = *renders.back();
        if (c.kept) {
            EXPECT_EQ(1u, renders.size()) << "nothing made plain first";
            EXPECT_EQ(before, copy.write);
            EXPECT_EQ(1u, copy.compressed);
        } else {
            EXPECT_NE(before, copy.write);
            EXPECT_EQ(0u, copy.compressed);
        }
        if (image != EGL_NO_IMAGE_KHR) {
            EXPECT_EQ(EGL_TRUE, destroy(dpy, image));
        }
    }
}

// Immutable storage in the compressed layout is made plain as a whole for
// a copy between differing formats: the conversion writes the source level
// at its place in new plain memory, where the source lies afterwards, and
// the copy's own job then writes the destination.
TEST_F(GlesCopyImageEgl, CompressedStorageIsMadePlainForACopyBetweenFormats)
{
    GLuint src = 0;
    L.glGenTextures(1, &src);
    textures.push_back(src);
    L.glBindTexture(GL_TEXTURE_2D, src);
    L.glTexStorage2D(GL_TEXTURE_2D, 2, GL_RGBA8, 64, 64);
    L.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    const GLuint dst = Texture(GL_TEXTURE_2D, GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 64, 64, 1);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    const Ran stored = ClearOf(src, -1);
    ASSERT_EQ(1u, stored.compressed) << "the storage is made in the compressed layout";

    KmdJobRecorder<Ran> ran(CopyRan);
    L.glCopyImageSubData(src, GL_TEXTURE_2D, 0, 8, 8, 0, dst, GL_TEXTURE_2D, 0, 16, 4, 0, 32, 40, 1);
    const std::vector<Ran> jobs = ran.All();
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());

    const Ran plain = ClearOf(src, -1);
    EXPECT_EQ(0u, plain.compressed);
    EXPECT_NE(stored.write, plain.write) << "the level moved into new memory";
    const uint64_t destination = AddressOf(dst, -1);
    bool converted = false;
    std::vector<const Ran*> renders;
    for (const Ran& job : jobs) {
        if (job.type == Kmd::GLES_JOB_RENDER) {
            renders.push_back(&job);
            converted = converted || (job.write == plain.write && job.compressed == 0);
        }
    }
    EXPECT_TRUE(converted) << "a conversion job wrote the source's new place";
    ASSERT_FALSE(renders.empty());
    EXPECT_EQ(destination, renders.back()->write) << "the copy writes the destination last";
    EXPECT_EQ(0u, renders.back()->compressed);
}

// Layered storage in the compressed layout keeps each later layer's
// headers where its payload lies, over 128, which is seldom on a page.
// One-level storage is complete under the default mipmapping filter, so a
// copy between its layers runs, kept in the compressed layout.
TEST_F(GlesCopyImageEgl, ACopyBetweenLayersOfCompressedStorageRunsUnderTheDefaultFilter)
{
    struct Case {
        const char* what;
        GLenum target;
        GLsizei layers;  // 0: a cube map's six faces
        GLint from;
        GLint to;
    };
    const Case cases[] = {
        {"2D array", GL_TEXTURE_2D_ARRAY, 4, 1, 3},
        {"cube map", GL_TEXTURE_CUBE_MAP, 0, 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GLuint names[2] = {};
        L.glGenTextures(2, names);
        for (GLuint name : names) {
            textures.push_back(name);
            L.glBindTexture(c.target, name);
            if (c.layers == 0) {
                L.glTexStorage2D(c.target, 1, GL_RGBA8, 64, 64);
            } else {
                L.glTexStorage3D(c.target, 1, GL_RGBA8, 64, 64, c.layers);
            }
        }
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        KmdJobRecorder<Ran> ran(CopyRan);
        L.glCopyImageSubData(names[0], c.target, 0, 0, 0, c.from, names[1], c.target, 0, 0, 0, c.to, 64, 64, 1);
        const std::vector<Ran> jobs = ran.All();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        const std::vector<const Ran*> renders = OfType(jobs, Kmd::GLES_JOB_RENDER);
        ASSERT_EQ(1u, renders.size()) << "one copy, nothing made plain first";
        EXPECT_EQ(1u, renders[0]->compressed);
    }
}

// A copy that fails on the device records GL_OUT_OF_MEMORY once the call
// has waited for it; the device takes the next copy again.
TEST_F(GlesCopyImageEgl, ACopyThatFailsOnTheDeviceIsReported)
{
    const GLuint src = Texture(GL_TEXTURE_2D, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 8, 8, 1);
    const GLuint dst = Texture(GL_TEXTURE_2D, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 8, 8, 1);
    L.glFinish();
    uint32_t queue = 0;
    {
        KmdCommandLog log;
        L.glCopyImageSubData(src, GL_TEXTURE_2D, 0, 0, 0, 0, dst, GL_TEXTURE_2D, 0, 0, 0, 0, 4, 4, 1);
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        ASSERT_TRUE(log.LastRecord(Kmd::CMD_QUEUE_DISPATCH, &queue, sizeof(queue))) << "the copy's queue";
    }
    auto published = [&] {
        uint32_t read = 0;
        uint32_t write = 0;
        EXPECT_TRUE(KmdModelQueueIndices(queue, &read, &write));
        return write;
    };
    // The copy waits for its job on its own thread, the job on the held
    // queue, which faults under it.
    ASSERT_TRUE(KmdModelPauseQueue(queue, 1));
    const uint32_t before = published();
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    GLenum failed = GL_NO_ERROR;
    EGLBoolean current = EGL_FALSE;
    std::thread copier([&] {
        current = Egl().eglMakeCurrent(dpy, surface, surface, context);
        if (current == EGL_TRUE) {
            L.glCopyImageSubData(src, GL_TEXTURE_2D, 0, 0, 0, 0, dst, GL_TEXTURE_2D, 0, 2, 2, 0, 4, 4, 1);
            failed = L.glGetError();
            Egl().eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
    });
    const bool queued = TestSupport::WaitUntil([&] { return published() != before; });
    ASSERT_TRUE(KmdModelSetQueueFault(queue, 1));
    ASSERT_TRUE(KmdModelPauseQueue(queue, 0));
    copier.join();
    ASSERT_TRUE(queued) << "the copy reached the queue";
    ASSERT_EQ(EGL_TRUE, current);
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, surface, surface, context));
    EXPECT_EQ(static_cast<GLenum>(GL_OUT_OF_MEMORY), failed);
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError()) << "reported once";
    L.glCopyImageSubData(src, GL_TEXTURE_2D, 0, 0, 0, 0, dst, GL_TEXTURE_2D, 0, 2, 2, 0, 4, 4, 1);
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError()) << "the next copy runs";
}

// A copy from the read framebuffer into a level is one GPU copy that has
// run by glFinish: its render job writes the level (the layer of a
// layered texture that the call names), its draw samples the read
// attachment (the attached layer of a layered one), and its scissor ends
// where the destination rectangle does.
TEST_F(GlesCopyImageEgl, CopiesFromTheReadFramebufferAreOneGpuCopyEach)
{
    const uint64_t window = DefaultAddress();
    const GLuint source = Texture(GL_TEXTURE_2D, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 16, 16, 1);
    const GLuint level = Texture(GL_TEXTURE_2D, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 16, 16, 1);
    const GLuint cubes = Texture(GL_TEXTURE_CUBE_MAP_ARRAY, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 8, 8, 12);
    GLuint copied[2] = {};
    L.glGenTextures(2, copied);
    textures.insert(textures.end(), copied, copied + 2);
    const uint64_t source_address = AddressOf(source, -1);
    const uint64_t level_address = AddressOf(level, -1);
    // Layer-face 7 is face 1 (GL_TEXTURE_CUBE_MAP_NEGATIVE_X) of cube 1.
    const uint64_t layer_face = AddressOf(cubes, 7);
    const GLuint array = Texture(GL_TEXTURE_2D_ARRAY, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 16, 16, 4);
    const uint64_t array_layer = AddressOf(array, 2);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    GLuint framebuffer = 0;
    L.glGenFramebuffers(1, &framebuffer);
    // What the copies read: the window, the 2D texture, layer 2 of the array.
    enum From { kWindow, kTexture, kLayer };
    const uint64_t sampled[] = {window, source_address, array_layer};
    struct Case {
        const char* what;
        From from;
        std::function<void()> copy;
        std::function<uint64_t()> destination;
        uint32_t last[2];  // the destination's inclusive far corner
    };
    const Case cases[] = {
        {"a new level from the window", kWindow,
         [&] {
             L.glBindTexture(GL_TEXTURE_2D, copied[0]);
             L.glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, 0, 0, 16, 16, 0);
         },
         [&] { return AddressOf(copied[0], -1); }, {15, 15}},
        {"6 x 7 texels from (4, 5) to (2, 3)", kTexture,
         [&] {
             L.glBindTexture(GL_TEXTURE_2D, level);
             L.glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 2, 3, 4, 5, 6, 7);
         },
         [&] { return level_address; }, {7, 9}},
        {"a new level from x = -3", kTexture,
         [&] {
             L.glBindTexture(GL_TEXTURE_2D, copied[1]);
             L.glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, -3, 0, 8, 4, 0);
         },
         [&] { return AddressOf(copied[1], -1); }, {7, 3}},
        {"into a layer-face of a cube-map array", kTexture,
         [&] {
             L.glBindTexture(GL_TEXTURE_CUBE_MAP_ARRAY, cubes);
             L.glCopyTexSubImage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 0, 0, 0, 7, 0, 0, 8, 8);
         },
         [&] { return layer_face; }, {7, 7}},
        {"from a layer of an array", kLayer,
         [&] {
             L.glBindTexture(GL_TEXTURE_2D, level);
             L.glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, 16, 16);
         },
         [&] { return level_address; }, {15, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        L.glBindFramebuffer(GL_FRAMEBUFFER, c.from == kWindow ? 0 : framebuffer);
        if (c.from == kTexture) {
            L.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, source, 0);
        } else if (c.from == kLayer) {
            L.glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, array, 0, 2);
        }
        if (c.from != kWindow) {
            ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), L.glCheckFramebufferStatus(GL_FRAMEBUFFER));
        }
        std::vector<Ran> jobs;
        {
            KmdJobRecorder<Ran> ran(CopyRan);
            c.copy();
            ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
            L.glFinish();
            jobs = ran.All();
        }
        const std::vector<const Ran*> draws = OfType(jobs, Kmd::GLES_JOB_BINNING);
        const std::vector<const Ran*> renders = OfType(jobs, Kmd::GLES_JOB_RENDER);
        ASSERT_EQ(1u, renders.size()) << "one copy job";
        ASSERT_EQ(1u, draws.size());
        EXPECT_EQ(sampled[c.from], draws[0]->sampled) << "the read attachment is sampled";
        // The pass's scissor ends at the rectangle's far corner.
        EXPECT_EQ(c.last[0], draws[0]->scissor[2]);
        EXPECT_EQ(c.last[1], draws[0]->scissor[3]);
        EXPECT_EQ(c.destination(), renders[0]->write);
    }
    L.glBindTexture(GL_TEXTURE_2D, copied[1]);
    GLint size[2] = {};
    L.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &size[0]);
    L.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &size[1]);
    EXPECT_EQ(8, size[0]) << "the level is as wide as the rectangle asked";
    EXPECT_EQ(4, size[1]);
    L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    L.glDeleteFramebuffers(1, &framebuffer);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// A clear that repeats the colour a texture already holds may be left
// out, but not once a copy has written other texels into it: the texture
// must end up cleared.
TEST_F(GlesCopyImageEgl, AClearAfterACopyIntoTheTextureRuns)
{
    const GLuint src = Texture(GL_TEXTURE_2D, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 8, 8, 1);
    const GLuint dst = Texture(GL_TEXTURE_2D, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 8, 8, 1);
    L.glClearColor(1.0f, 0.5f, 0.25f, 1.0f);
    ASSERT_NE(0u, AddressOf(src, -1));
    L.glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    const uint64_t written = AddressOf(dst, -1);
    ASSERT_NE(0u, written);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    L.glCopyImageSubData(src, GL_TEXTURE_2D, 0, 0, 0, 0, dst, GL_TEXTURE_2D, 0, 0, 0, 0, 8, 8, 1);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(written, AddressOf(dst, -1)) << "the clear after the copy";
}

// The same holds for texels the application uploads, plain or converted
// on the way: a clear to the colour the texture held before must run.
TEST_F(GlesCopyImageEgl, AClearAfterAnUploadIntoTheTextureRuns)
{
    struct Case {
        GLenum internal;
        GLenum format;
        GLenum type;
        uint32_t bytes;
    };
    const Case cases[] = {
        {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4},
        {GL_RGB565, GL_RGB, GL_UNSIGNED_BYTE, 3},
    };
    for (const Case& c : cases) {
        const GLuint texture = Texture(GL_TEXTURE_2D, c.internal, c.format, c.type, 8, 8, 1);
        L.glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        const uint64_t written = AddressOf(texture, -1);
        ASSERT_NE(0u, written);
        const std::vector<uint8_t> texels(4 * 4 * c.bytes, 0xC3);
        L.glBindTexture(GL_TEXTURE_2D, texture);
        L.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        L.glTexSubImage2D(GL_TEXTURE_2D, 0, 2, 2, 4, 4, c.format, c.type, texels.data());
        L.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        EXPECT_EQ(written, AddressOf(texture, -1)) << "the clear after the upload, format " << c.internal;
    }
}

}  // namespace gles_copy_image_egl_test
