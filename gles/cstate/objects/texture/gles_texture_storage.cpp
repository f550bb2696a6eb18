// Immutable texture storage: the argument checks of the storage commands
// and the builder they end in, which places every level, layer and face
// in one memory arena per texture (a second one for the stencil half of
// GL_DEPTH32F_STENCIL8).  The arenas are backed before the texture loses
// anything, so a build that runs out of memory leaves the texture as it
// was.
#include "gles/cstate/objects/texture/gles_texture_storage.h"

#include <stdlib.h>

#include <initializer_list>

#include "gles/base/cctx_context.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cobj/cobj_placement.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/texture/gles_format_checks.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/state/gles_strings.h"
#include "gles/cstate/objects/texture/gles_texture.h"

namespace {

// The accepted level count stays below this, so the shift by levels - 1 in
// gles_texture_check_storage_2d is at most 30 and stays defined for a 32-bit value.
constexpr int32_t kMaxStorageLevels = 32;
constexpr uint32_t kCubeMaxSize = 8192;
constexpr uint32_t k3dMaxSize = 2048;
constexpr uint32_t kArrayMaxSize = 8192;
constexpr uint32_t kArrayMaxLayers = 2048;
// Counted in layer-faces, not cubes: 12288 / 6 gives 2048 cubes, the same number as
// kArrayMaxLayers.
constexpr uint32_t kCubeArrayMaxLayerFaces = 12288;
constexpr uint32_t kCubeFaces = 6;
// Widths or heights beyond this keep a texture out of framebuffer
// compression.
constexpr uint32_t kCompressionMaxSide = 8192;
// Tested against each level's own size in StorageWord, while the maximum side is tested once,
// against the base size, in gles_texture_storage_build.
constexpr uint32_t kCompressionMinSide = 32;
// Both block counts at least this: the next level is allocated at its size.
constexpr uint32_t kLargeBlocks = 64;
constexpr uint32_t kTextureUsage = 25;
constexpr uint64_t kStencilFlags = 0x100F;
constexpr uint32_t kDepth32fStencil8Row = 27;
constexpr uint32_t kStencilIndex8Row = 25;
constexpr uint32_t kDeviceNoCompression = 0x1;
constexpr uint32_t kAstc2dFirst = 40;
constexpr uint32_t kAstc3dLast = 87;
constexpr uint32_t kS3tcFirst = 148;
constexpr uint32_t kS3tcLast = 152;
// The storage surfaces' layout code before the hook.
constexpr uint32_t kStorageLayout = 2;

gles_texture_master* M(const gles_texture* texture)
{
    return gles_texture_master_of(texture);
}

// Position of the highest set bit; 0 and 1 both give 0. With 1 added it is the length of a full
// mip chain: 100 gives 6, and 100, 50, 25, 12, 6, 3, 1 are seven levels.
uint32_t FloorLog2(uint32_t value)
{
    uint32_t bits = 0;
    while (value > 1) {
        value >>= 1;
        ++bits;
    }
    return bits;
}

// Targets whose depth argument counts layers. A 3D texture is left out because its depth is a real
// dimension that halves from level to level, and a plain cube map because its images are counted
// as faces.
bool Layered(uint32_t target)
{
    return target == GLES_TEXTURE_KIND_2D_ARRAY || target == GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY ||
           target == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY;
}

// Rounds down but stops at 1, so a side that has run out stays 1 while the others keep shrinking:
// 5 gives 2, then 1, then 1 again.
uint32_t Half(uint32_t value)
{
    return value > 1 ? value >> 1 : 1;
}

// Rounds up, so a partly covered block counts as a whole one: 5 texels in blocks of 4 need (5 + 3)
// / 4 = 2 blocks. The block side must not be 0.
uint32_t Blocks(uint32_t value, uint32_t block)
{
    return (value + block - 1) / block;
}

uint32_t Pow2(uint32_t value)
{
    cobj_round_up_pow2(&value);
    return value;
}

// One image of the new storage, made before the texture is touched.
struct Planned {
    // Place in the texture's level, layer and face grid. MakeRecords and Install find the
    // descriptor and the image of this entry by it.
    uint32_t index;
    // The plan holds a reference on both surfaces until DropPlan releases it, whether or not the
    // build succeeds.
    cobj_surface* primary;
    // Null unless the format is the packed depth and stencil one.
    cobj_surface* stencil;
    // The level's true size, which can be smaller than the size it was allocated at.
    cobj_size size;
};

// The array has room for every image, but only the first `count` entries are filled, and each of
// those has a primary surface. That lets DropPlan take a plan abandoned at any point.
struct Plan {
    Planned* images;
    uint32_t count;
    cobj_image* arenas[2];
};

// Runs after a failed build and after a successful one. On success the build has already moved the
// arenas to the master and nulled them here, so only the surface references and the array go. The
// final reset makes a second call harmless: no entries, a null array and null arenas.
void DropPlan(Plan* plan)
{
    for (uint32_t i = 0; i < plan->count; ++i) {
        cobj_surface_release(plan->images[i].primary);
        // Null for formats without a separate stencil half, and also in the last entry when
        // creating its stencil surface was what failed.
        if (plan->images[i].stencil != nullptr) {
            cobj_surface_release(plan->images[i].stencil);
        }
    }
    free(plan->images);
    for (cobj_image* arena : plan->arenas) {
        if (arena != nullptr) {
            cobj_image_release_planes(arena);
            cobj_image_release(arena);
        }
    }
    *plan = Plan{};
}

// What to build, with the command's depth already split: layered targets have their count in
// `layers` and a depth of 1, other targets have one layer and keep their depth. Faces are not
// here, since they come from the texture.
struct Request {
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t samples;
    uint32_t levels;
    uint32_t layers;
    const gles_format* format;
    int linear;
};

// Picks the hardware format of one level. Since the minimum side is tested per level, one chain
// can mix both kinds: with nothing else in the way, 64×64 and 32×32 ask for compression and 16×16
// does not.
cobj_format StorageWord(gles_texture* texture, const Request& request, uint32_t width, uint32_t height,
                        bool no_compression)
{
    gles_context* context = texture->base.context;
    // A linear request takes its layout directly and does not pass through the hook.
    const uint32_t layout =
        request.linear != 0 ? COBJ_LAYOUT_LINEAR : gles_texture_storage_layout_hook(context, kStorageLayout);
    const uint32_t t = texture->target;
    // The no-compression decision of the running build arrives as a parameter, because
    // gles_texture_storage_build sets the texture's flag only after the plan has succeeded. The
    // flag test here covers a texture marked earlier.
    const bool compress = !no_compression && request.linear == 0 &&
                          (texture->flags & (GLES_TEXTURE_FLAG_PBUFFER | GLES_TEXTURE_FLAG_NO_COMPRESSION)) == 0 &&
                          t != GLES_TEXTURE_KIND_EXTERNAL && t != GLES_TEXTURE_KIND_3D &&
                          t != GLES_TEXTURE_KIND_BUFFER &&
                          (context->driver_context->application_flags & kDeviceNoCompression) == 0 &&
                          width >= kCompressionMinSide && height >= kCompressionMinSide &&
                          context->driver_context->settings.zent_vrlc_disable != 1;
    return gles_format_gpu_format(context, request.format->row, 0, layout, compress ? 1 : 0);
}

// Every surface of the storage, placed in two fresh arenas that are then
// backed with memory.  0, or the internal status with nothing kept.
int MakePlan(gles_texture* texture, const Request& request, bool no_compression, Plan* plan)
{
    gles_context* context = texture->base.context;
    cctx_context* driver = context->driver_context;
    const uint32_t faces = texture->faces;
    // One entry per image: a 2D array of 4 layers and 3 levels has one face and needs 12.
    const uint32_t total = request.levels * request.layers * faces;
    plan->images = static_cast<Planned*>(calloc(total, sizeof(Planned)));
    // Both arenas are made for every format. Without a stencil half the second one gets no
    // surfaces, yet it still goes through allocation and on to the master.
    plan->arenas[0] = cobj_image_create(driver);
    plan->arenas[1] = cobj_image_create(driver);
    // This and the later failure returns leave the plan partly filled. The caller must pass it to
    // DropPlan, which releases whatever was made so far.
    if (plan->images == nullptr || plan->arenas[0] == nullptr || plan->arenas[1] == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    const uint64_t flags = gles_texture_alloc_flags(texture);
    const bool packed = request.format->row == kDepth32fStencil8Row;
    const cobj_format stencil_word =
        packed ? gles_format_gpu_format(context, kStencilIndex8Row, 0, kStorageLayout, 0) : 0;
    cobj_size block{1, 1, 1};
    const cobj_format level0_word = StorageWord(texture, request, request.width, request.height, no_compression);
    // The block size is read once, from level 0's format, and drives the size steps of the whole
    // chain.
    cobj_format_block_size(level0_word, 0, &block);
    cobj_size image{request.width, request.height, request.depth};
    // Two sizes are carried down the chain: what the level measures, and what memory is laid out
    // for. They start equal and can part at a later level.
    cobj_size allocation = image;
    for (uint32_t level = 0; level < request.levels; ++level) {
        // The format follows the level's true size, not its allocation size, so the minimum side
        // for compression is compared with real texels.
        const cobj_format word = StorageWord(texture, request, image.width, image.height, no_compression);
        for (uint32_t layer = 0; layer < request.layers; ++layer) {
            for (uint32_t face = 0; face < faces; ++face) {
                const cobj_placement placement{face,  faces,      level,      request.levels, layer,
                                               request.layers, image, allocation, request.samples};
                Planned& p = plan->images[plan->count];
                // The index uses the texture's own layer count, because it must address the grid
                // that the descriptors and images are kept in.
                p.index = gles_texture_grid_index(level, layer, face, texture->layers, faces);
                p.size = image;
                p.primary = cobj_surface_create_planar(driver, flags, &placement, word, kTextureUsage);
                if (p.primary == nullptr) {
                    return GLES_STATUS_GPU_MEMORY;
                }
                // Counted as soon as the primary exists and before the stencil is tried, so a
                // stencil failure below still gets this primary released by DropPlan.
                ++plan->count;
                // The first surface belongs to level 0 and decides for the whole arena. Later
                // levels are no wider or taller, so compression can stop along the chain but
                // cannot begin after an uncompressed level 0.
                if (plan->count == 1) {
                    plan->arenas[0]->combined = (word & COBJ_FORMAT_VRLC_BIT) != 0 ? 1 : 0;
                }
                cobj_image_add_instance(plan->arenas[0], p.primary->instance);
                if (packed) {
                    p.stencil = cobj_surface_create_planar(driver, kStencilFlags, &placement, stencil_word,
                                                           kTextureUsage);
                    if (p.stencil == nullptr) {
                        return GLES_STATUS_GPU_MEMORY;
                    }
                    cobj_image_add_instance(plan->arenas[1], p.stencil->instance);
                }
            }
        }
        cobj_size next_image{};
        cobj_size next_allocation{};
        gles_texture_storage_next_level(&image, &allocation, &block, &next_image, &next_allocation);
        image = next_image;
        allocation = next_allocation;
    }
    // Memory is requested only now, when every surface has joined its arena, and before the
    // texture has lost any image.
    if (cobj_image_alloc(driver, flags, plan->arenas[0]) != 0 ||
        cobj_image_alloc(driver, flags, plan->arenas[1]) != 0) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // Every surface gets its place; the base size and the mark of a 3D
    // chain go with it for the descriptors that read levels as one array.
    const bool chain_3d = texture->target == GLES_TEXTURE_KIND_3D && request.levels > 1;
    for (uint32_t i = 0; i < plan->count; ++i) {
        for (cobj_surface* surface : {plan->images[i].primary, plan->images[i].stencil}) {
            if (surface == nullptr) {
                continue;
            }
            // The same loop body serves both halves, so comparing the pointer with the entry's
            // primary tells which arena the surface was added to above.
            cobj_image_assign(surface->instance, plan->arenas[surface == plan->images[i].primary ? 0 : 1]);
            cobj_surface_body* body = cobj_surface_instance_body(surface->instance);
            // The base size of the request, the same for every level, and not the size of the
            // level this surface holds.
            body->storage.size[0] = request.width;
            body->storage.size[1] = request.height;
            body->storage.size[2] = request.depth;
            body->storage.size[3] = chain_3d ? 1 : 0;
        }
    }
    return 0;
}

// Creates the level images and descriptors the storage needs; no level
// changes.  0 or GLES_STATUS_NO_MEMORY.
int MakeRecords(gles_texture* texture, const Plan& plan, int* changed)
{
    gles_texture_master* master = M(texture);
    for (uint32_t i = 0; i < plan.count; ++i) {
        const uint32_t index = plan.images[i].index;
        if (gles_texture_image_at(texture, index) == nullptr && gles_texture_create_image(texture, index) == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        if (gles_texture_desc_at(master, index) == nullptr) {
            if (gles_level_desc_create(master, index, master->group) == nullptr) {
                return GLES_STATUS_NO_MEMORY;
            }
            *changed = 1;
        }
    }
    return 0;
}

// Puts the planned surfaces into the level descriptors and brings the context's images in line
// with them. It has no failure return: the texture has given up its old images by now, so a
// tracker that cannot be made is recorded as an error and the remaining levels are still
// installed. The result is nonzero when any setter, image update or attachment reported a change.
int Install(gles_texture* texture, const Plan& plan, const Request& request)
{
    gles_texture_master* master = M(texture);
    int changed = 0;
    for (uint32_t i = 0; i < plan.count; ++i) {
        const Planned& p = plan.images[i];
        gles_level_desc* desc = gles_texture_desc_at(master, p.index);
        gles_texture_image* image = gles_texture_image_at(texture, p.index);
        gles_image_surface_set_event(&desc->surface, nullptr);
        // The structure is copied, because the commands pass a pointer to a local variable that
        // ends with the call.
        desc->surface.format = *request.format;
        desc->surface.size[0] = p.size.width;
        desc->surface.size[1] = p.size.height;
        desc->surface.sampling = request.samples;
        // The narrowing loses nothing for a 3D texture, whose depth gles_tex_storage_3d limits to
        // 2048, nor for layered targets, whose depth is 1 here.
        desc->depth = static_cast<uint16_t>(p.size.depth);
        changed |= gles_image_surface_set_primary(&desc->surface, p.primary);
        changed |= gles_image_surface_set_stencil(&desc->surface, p.stencil);
        // An image that already has a stencil tracker keeps it, and only a newly attached one is
        // linked to the texture.
        if (p.stencil != nullptr && image->image.stencil_tracker == nullptr) {
            const int status = gles_image_attach_tracker(&image->image);
            if (status != 0) {
                gles_set_internal_error(texture->base.context, status);
            } else {
                gles_texture_link_tracker(texture, p.index, image->image.stencil_tracker, 1);
            }
        }
        // The image must be updated from the finished descriptor before the level is attached.
        // Both results count as changes, but views are dropped only when the attachment reports
        // one.
        const int image_changed = gles_image_update_from_desc(image, desc, 1);
        const int attached = gles_texture_attach_level(texture, p.index);
        if (attached != 0) {
            gles_texture_drop_views(texture, image_changed);
        }
        changed |= image_changed | attached;
    }
    // Marked defined only after the last level is in place.
    cdeps_tracker_set_state(&texture->tracker, CDEPS_STATE_DEFINED);
    return changed;
}

}  // namespace

// Returns the layout unchanged, so storage that is not linear gets kStorageLayout. The stencil
// half in MakePlan and linear requests do not come through here.
uint32_t gles_texture_storage_layout_hook(gles_context*, uint32_t layout)
{
    return layout;
}

// Steps both sizes down one level. The image size simply halves; the allocation size can stay
// larger when halving the rounded-up block counts gives more than the next level needs. The
// outputs are written while the inputs are still read, so they must be different objects, as the
// locals in MakePlan are.
void gles_texture_storage_next_level(const cobj_size* image, const cobj_size* allocation, const cobj_size* block,
                                     cobj_size* next_image, cobj_size* next_allocation)
{
    *next_image = cobj_size{Half(image->width), Half(image->height), Half(image->depth)};
    // Once the allocation has parted from the image size it is halved on its own. After 5×5 has
    // led to a 2×2 image in a 4×4 allocation, the next step gives 1×1 in 2×2.
    if (allocation->width != image->width || allocation->height != image->height ||
        allocation->depth != image->depth) {
        *next_allocation = cobj_size{Half(allocation->width), Half(allocation->height), Half(allocation->depth)};
        return;
    }
    const uint32_t bx = Blocks(image->width, block->width);
    const uint32_t by = Blocks(image->height, block->height);
    const uint32_t bz = Blocks(image->depth, block->depth);
    // Only width and height count here, not depth. With 1×1 blocks, 100×100 passes and the next
    // level is allocated at exactly 50×50.
    if (bx >= kLargeBlocks && by >= kLargeBlocks) {
        *next_allocation = *next_image;
        return;
    }
    // Compares two routes to the next level in blocks: round up to a power of two and then halve,
    // or halve and then round up. With 1×1 blocks, 6 gives 4 both ways, so the allocation is the
    // image size 3. For 5 the routes give 4 and 2, so the level is allocated at 4 although it
    // measures 2.
    const cobj_size halved{Half(Pow2(bx)), Half(Pow2(by)), Half(Pow2(bz))};
    const cobj_size next{Pow2(Blocks(next_image->width, block->width)), Pow2(Blocks(next_image->height, block->height)),
                         Pow2(Blocks(next_image->depth, block->depth))};
    // One differing axis is enough to put all three on the halved counts, scaled back to texels. A
    // 17×17 image in 4×4 blocks has 5 blocks a side, rounded to 8 and halved to 4, so its 8×8 next
    // level is allocated at 16×16.
    if (halved.width != next.width || halved.height != next.height || halved.depth != next.depth) {
        *next_allocation =
            cobj_size{halved.width * block->width, halved.height * block->height, halved.depth * block->depth};
    } else {
        *next_allocation = *next_image;
    }
}

// Tells whether a texture kind takes the block compression of a format row. Rows that are not
// compressed pass, as do row 0 and rows past the table, which are caught before the table is
// indexed.
int gles_texture_compressed_class_allowed(uint32_t target, uint32_t row)
{
    if (row == 0 || row >= GLES_FORMAT_ROWS || (gles_format_table[row].flags & GLES_FORMAT_COMPRESSED) == 0) {
        return 1;
    }
    const bool astc = row >= kAstc2dFirst && row <= kAstc3dLast;
    const bool astc_3d = (gles_format_table[row].flags & GLES_FORMAT_ASTC_3D) != 0;
    const bool s3tc = row >= kS3tcFirst && row <= kS3tcLast;
    switch (target) {
    // Of the compressed rows, only the ASTC and S3TC ranges may fill a 3D texture.
    case GLES_TEXTURE_KIND_3D:
        return astc || s3tc ? 1 : 0;
    case GLES_TEXTURE_KIND_2D_ARRAY:
    case GLES_TEXTURE_KIND_CUBE_MAP_ARRAY:
        // Array layers are separate 2D images, so ASTC formats with 3D blocks are refused and
        // other compressed rows pass.
        return astc_3d ? 0 : 1;
    default:
        return 1;
    }
}

// Checks the arguments in a fixed order, so the first rule broken decides which error the context
// gets. `index` is written only on success. The multisample command also calls this, as a 2D
// texture with one level.
int gles_texture_check_storage_2d(gles_context* context, GLenum target, GLsizei width, GLsizei height,
                                  GLsizei levels, uint32_t* index)
{
    if (width <= 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE);
        return 0;
    }
    if (height <= 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE);
        return 0;
    }
    if (levels <= 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return 0;
    }
    // Must come before the shifts below, which are undefined from 32 bits on.
    if (levels >= kMaxStorageLevels) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_LEVELS_NOT_ACCEPTED);
        return 0;
    }
    const auto w = static_cast<uint32_t>(width);
    const auto h = static_cast<uint32_t>(height);
    const auto shift = static_cast<uint32_t>(levels - 1);
    switch (target) {
    case GL_TEXTURE_2D: {
        const uint32_t limit = gles_context_max_texture_size(context);
        if (w > limit || h > limit) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
            return 0;
        }
        // The longer side must still have a texel at the last level. For 256×64, 9 levels pass
        // since 256 >> 8 is 1, and 10 fail since 256 >> 9 is 0.
        if (((w > h ? w : h) >> shift) == 0) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_LEVELS_NOT_ACCEPTED);
            return 0;
        }
        *index = GLES_TEXTURE_KIND_2D;
        return 1;
    }
    case GL_TEXTURE_CUBE_MAP:
        // Height needs no limit of its own, because the test for equal sides below ties it to the
        // width. As that test comes last, a non-square cube with too many levels reports the level
        // error.
        if (w > kCubeMaxSize) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
            return 0;
        }
        if ((w >> shift) == 0) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_LEVELS_NOT_ACCEPTED);
            return 0;
        }
        if (w != h) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
            return 0;
        }
        *index = GLES_TEXTURE_KIND_CUBE_MAP;
        return 1;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return 0;
    }
}

void gles_tex_storage_2d(gles_context* context, GLenum target, GLsizei levels, GLenum internalformat, GLsizei width,
                         GLsizei height, GLuint usage_form)
{
    // Form 1 is accepted only as a single-level GL_R8UI 2D texture. It goes on to the builder as a
    // linear request; any other form takes the ordinary path.
    if (usage_form == 1) {
        if (target != GL_TEXTURE_2D) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
            return;
        }
        if (levels != 1) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return;
        }
        if (internalformat != GL_R8UI) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return;
        }
    }
    uint32_t index = 0;
    // On failure the context already has its error, so the command just returns. The same holds
    // for the depth target check below.
    if (gles_texture_check_storage_2d(context, target, width, height, levels, &index) == 0) {
        return;
    }
    const uint32_t row = gles_format_for_storage(internalformat, context->api_version);
    if (row == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INTERNALFORMAT_NOT_ACCEPTED);
        return;
    }
    const uint32_t flags = gles_format_table[row].flags;
    if ((flags & GLES_FORMAT_DEPTH) != 0 && gles_texture_check_depth_target(context, index, GL_DEPTH_COMPONENT) == 0) {
        return;
    }
    if ((flags & GLES_FORMAT_ASTC_3D) != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
        return;
    }
    if (gles_format_storage_allowed() == 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_ADDRESS_RANGE_EXCEEDED);
        return;
    }
    const gles_format format = gles_format_reference(row);
    // One sample-free 2D image per level: depth 1, samples 0 and fixed sample locations on. The
    // builder multiplies in the six faces for cube maps.
    gles_texture_storage_build(context, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1, 0,
                               static_cast<uint32_t>(levels), index, &format, 1, usage_form == 1 ? 1 : 0);
}

// Checks the format before target and sizes, so an unaccepted internal format is reported even
// when the target is wrong too. The depth goes to the builder as given, and the split into layers
// happens there.
void gles_tex_storage_3d(gles_context* context, GLenum target, GLsizei levels, GLenum internalformat, GLsizei width,
                         GLsizei height, GLsizei depth)
{
    const uint32_t row = gles_format_for_storage(internalformat, context->api_version);
    if (row == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INTERNALFORMAT_NOT_ACCEPTED);
        return;
    }
    // GLES_TEXTURE_TARGETS stands for an unknown target here. It only skips the compression check;
    // the target error comes from the switch below, after the sign checks on the sizes.
    const uint32_t layered_index = target == GL_TEXTURE_3D         ? GLES_TEXTURE_KIND_3D
                                   : target == GL_TEXTURE_2D_ARRAY ? GLES_TEXTURE_KIND_2D_ARRAY
                                   : target == GL_TEXTURE_CUBE_MAP_ARRAY ? GLES_TEXTURE_KIND_CUBE_MAP_ARRAY
                                                                         : GLES_TEXTURE_TARGETS;
    if (layered_index != GLES_TEXTURE_TARGETS && gles_texture_compressed_class_allowed(layered_index, row) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
        return;
    }
    if (width < 1) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NOT_POSITIVE);
        return;
    }
    if (height < 1) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NOT_POSITIVE);
        return;
    }
    if (depth < 1) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_DEPTH_NOT_POSITIVE);
        return;
    }
    if (levels < 1) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVELS_NOT_ACCEPTED);
        return;
    }
    const auto w = static_cast<uint32_t>(width);
    const auto h = static_cast<uint32_t>(height);
    const auto d = static_cast<uint32_t>(depth);
    // The size verdict is kept until after the switch, so an unknown target gets its own error
    // first.
    bool sized = false;
    uint32_t largest = 0;
    switch (target) {
    case GL_TEXTURE_3D:
        sized = w <= k3dMaxSize && h <= k3dMaxSize && d <= k3dMaxSize;
        largest = w > h ? w : h;
        // Depth joins the longest side only for 3D textures, since array layers do not shrink
        // along the chain.
        largest = largest > d ? largest : d;
        break;
    case GL_TEXTURE_2D_ARRAY:
        sized = w <= kArrayMaxSize && h <= kArrayMaxSize && d <= kArrayMaxLayers;
        largest = w > h ? w : h;
        break;
    case GL_TEXTURE_CUBE_MAP_ARRAY:
        // Depth counts layer-faces, so it must be a multiple of 6: 12 means two cubes. Cube faces
        // must also be square, which is why the width alone gives the longest side.
        sized = w <= kArrayMaxSize && h <= kArrayMaxSize && d <= kCubeArrayMaxLayerFaces && d % kCubeFaces == 0 &&
                w == h;
        largest = w;
        break;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    if (!sized) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        return;
    }
    // A longest side of 2048 allows FloorLog2 + 1 = 12 levels, the last being one texel.
    if (static_cast<uint32_t>(levels) > FloorLog2(largest) + 1) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_LEVELS_NOT_ACCEPTED);
        return;
    }
    const uint32_t flags = gles_format_table[row].flags;
    if ((flags & (GLES_FORMAT_DEPTH | GLES_FORMAT_STENCIL)) != 0 &&
        gles_texture_check_depth_target(context, layered_index, GL_DEPTH_COMPONENT) == 0) {
        return;
    }
    const gles_format format = gles_format_reference(row);
    gles_texture_storage_build(context, w, h, d, 0, static_cast<uint32_t>(levels), layered_index, &format, 1, 0);
}

// The array target gets its own size checks; any other target is treated as the 2D multisample
// kind and borrows the 2D check. Both end in the builder with exactly one level.
void gles_tex_storage_multisample(gles_context* context, GLenum target, GLsizei samples, GLenum internalformat,
                                  GLsizei width, GLsizei height, GLsizei depth, GLboolean fixedsamplelocations)
{
    uint32_t index = GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY;
    if (target == GL_TEXTURE_2D_MULTISAMPLE_ARRAY) {
        if (width <= 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NOT_POSITIVE);
            return;
        }
        if (height <= 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NOT_POSITIVE);
            return;
        }
        if (depth <= 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_DEPTH_NOT_POSITIVE);
            return;
        }
        if (static_cast<uint32_t>(depth) > kArrayMaxLayers || static_cast<uint32_t>(width) > kArrayMaxSize ||
            static_cast<uint32_t>(height) > kArrayMaxSize) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
            return;
        }
    } else {
        if (gles_texture_check_storage_2d(context, GL_TEXTURE_2D, width, height, 1, &index) == 0) {
            return;
        }
        // The 2D check has stored the single-sample kind in `index`, so it has to be replaced
        // before the builder looks up the bound texture.
        index = GLES_TEXTURE_KIND_2D_MULTISAMPLE;
    }
    const uint32_t row = gles_format_for_storage(internalformat, context->api_version);
    // Multisample storage is filled by rendering, so the format must be colour-renderable or have
    // a depth or stencil part.
    if (row == 0 || (gles_format_table[row].flags &
                     (GLES_FORMAT_COLOUR_RENDERABLE | GLES_FORMAT_DEPTH | GLES_FORMAT_STENCIL)) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INTERNALFORMAT_NOT_ACCEPTED);
        return;
    }
    if (samples > static_cast<GLsizei>(gles_max_samples())) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_SAMPLES);
        return;
    }
    // The check receives the count by pointer and may change it; the storage is built with the
    // resulting value, not with the one the command was given.
    int32_t adjusted = samples;
    if (gles_renderbuffer_check_samples(context, row, &adjusted) == 0) {
        return;
    }
    const gles_format format = gles_format_reference(row);
    gles_texture_storage_build(context, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                               static_cast<uint32_t>(depth), static_cast<uint32_t>(adjusted), 1, index, &format,
                               fixedsamplelocations != GL_FALSE ? 1 : 0, 0);
}

// Works in two phases. Everything that can run out of memory happens first, in MakePlan and
// MakeRecords, while the old images stay in place; after that the old storage is detached and the
// new one installed without a failure return. The arguments must have been checked by the calling
// command.
void gles_texture_storage_build(gles_context* context, uint32_t width, uint32_t height, uint32_t depth,
                                uint32_t samples, uint32_t levels, uint32_t target, const gles_format* format,
                                int fixed_sample_locations, int linear)
{
    gles_texture* texture = gles_texture_bound(context, target);
    if (texture == nullptr || gles_texture_name(texture) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_DEFAULT_TEXTURE_FROM_EGL_IMAGE);
        return;
    }
    if (gles_texture_held_by_pixel_local_storage(context, texture)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PLS_MODIFY_ATTACHMENTS);
        return;
    }
    Request request{width, height, depth, samples, levels, 1, format, linear};
    uint32_t last_layer = 0;
    // Turns the command's depth into layers. A 2D array of depth 4 has 4 layers, the last being 3;
    // a cube map array of depth 12 has 2 layers of 6 faces. Each image is then one texel deep.
    if (Layered(target)) {
        last_layer = depth - 1;
        request.layers = target == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY ? depth / kCubeFaces : depth;
        request.depth = 1;
    }
    gles_draw_flush_deferred_cb(context);
    // Once this succeeds, both ways out must go through gles_texture_end_update. When it fails,
    // the function returns without ending an update.
    int status = gles_texture_begin_level_update(texture, levels - 1, last_layer);
    if (status != 0) {
        gles_texture_update_error(context, status);
        return;
    }
    // Storage this large, or this small, is never framebuffer-compressed.
    const bool no_compression = width > kCompressionMaxSide || height > kCompressionMaxSide ||
                                gles_texture_is_small(texture, 0, width, height, request.depth) != 0;
    int changed = 0;
    Plan plan{};
    status = MakePlan(texture, request, no_compression, &plan);
    if (status == 0) {
        status = MakeRecords(texture, plan, &changed);
    }
    if (status != 0) {
        // Nothing of the texture has changed: it keeps its images and stays
        // mutable.
        DropPlan(&plan);
        gles_texture_end_update(texture, changed);
        gles_set_internal_error(context, status);
        return;
    }
    // From here on the build is committed: there is no return before the end.
    gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_ARENAS, true);
    if (no_compression) {
        gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_NO_COMPRESSION, true);
    }
    // The old surfaces are taken out of the descriptors before the arenas that hold them are
    // released below.
    gles_texture_detach_all(texture);
    if (linear != 0) {
        gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_RATE_IMAGE, true);
    }
    gles_texture_master* master = M(texture);
    // Ownership moves from the plan to the master. Nulling the plan's entry keeps DropPlan from
    // releasing the arena now in use.
    for (uint32_t i = 0; i < 2; ++i) {
        cobj_image_release(master->arenas[i]);
        master->arenas[i] = plan.arenas[i];
        plan.arenas[i] = nullptr;
    }
    changed |= Install(texture, plan, request);
    // With the arenas gone from the plan, this releases only the plan's own surface references and
    // the array.
    DropPlan(&plan);
    // Set only on the successful path and after the levels are installed, so a failed build leaves
    // the texture mutable.
    gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_IMMUTABLE, true);
    if (fixed_sample_locations != 0) {
        gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_FIXED_SAMPLES, true);
    } else {
        gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_FIXED_SAMPLES, false);
    }
    // Reports a change whatever Install returned, because the storage has been replaced in any
    // case.
    gles_texture_end_update(texture, 1);
    (void)changed;
}

// Empties every level that has a descriptor, ends any sharing with EGL and drops the views, while
// the records themselves stay for reuse. The builder calls it only when the new storage is ready,
// as the old images cannot be brought back.
void gles_texture_detach_all(gles_texture* texture)
{
    gles_texture_master* master = M(texture);
    gles_context* context = texture->base.context;
    if ((master->header.flags & GLES_TEXTURE_FLAG_EGL_SHARED) != 0) {
        if ((master->header.flags & GLES_TEXTURE_FLAG_EGL_IMAGE) != 0) {
            gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_EGL_IMAGE | GLES_TEXTURE_FLAG_EGL_SHARED |
                                   GLES_TEXTURE_FLAG_CROP_BOX, false);
        } else if ((master->header.flags & GLES_TEXTURE_FLAG_PBUFFER) != 0) {
            gles_texture_set_flags(texture, GLES_TEXTURE_FLAG_PBUFFER | GLES_TEXTURE_FLAG_EGL_SHARED, false);
            // The name is left in the context as a pending release, and this function does not
            // release the pbuffer itself.
            context->textures.pending_pbuffer_release = master->header.name;
        }
    }
    // The texture and its master each have their own grid dimensions. The loop stops at the
    // smaller count, so the index is within both.
    const uint32_t count = static_cast<uint32_t>(texture->levels) * texture->layers * texture->faces;
    const uint32_t master_count = static_cast<uint32_t>(master->levels) * master->layers * master->faces;
    for (uint32_t i = 0; i < count && i < master_count; ++i) {
        gles_level_desc* desc = gles_texture_desc_at(master, i);
        gles_texture_image* image = gles_texture_image_at(texture, i);
        if (desc == nullptr) {
            continue;
        }
        (void)gles_image_surface_set_primary(&desc->surface, nullptr);
        (void)gles_image_surface_set_stencil(&desc->surface, nullptr);
        // A zero size goes with the missing surfaces, and the image is updated afterwards so that
        // it takes over the emptied state.
        desc->surface.size[0] = 0;
        desc->surface.size[1] = 0;
        desc->depth = 0;
        // A descriptor can exist without an image in this texture; then there is nothing to update
        // or attach.
        if (image != nullptr) {
            (void)gles_image_update_from_desc(image, desc, 1);
            (void)gles_texture_attach_level(texture, i);
        }
    }
    // Done once, after all levels have been emptied, whether or not any of them changed.
    gles_texture_drop_views(texture, 1);
    (void)cdeps_tracker_clear(&texture->tracker);
}
