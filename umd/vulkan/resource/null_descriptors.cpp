/*
 * Supplies the shared records that stand in for an absent image or texture. Each getter builds its
 * record once in static storage and then hands out the same pointer, so callers must treat the
 * contents as read-only. Sizes are stored minus one, so all-ones wraps to 0 when the hardware
 * value is read as size plus one.
 */
#include "umd/vulkan/resource/null_descriptors.h"

#include "umd/utils/secure/securec.h"

namespace Core {
namespace {

// A size of 0 in the minus-one encoding of the extra records.
constexpr uint32_t ZERO_SIZE_MINUS_ONE = 0xFFFFFFFFu;

struct NullTexture {
    DescriptorInfo info;
    TextureExtraInfo extra;
};

NullDescriptorImage MakeNullImage()
{
    NullDescriptorImage image{};
    image.extra.words[0] = ZERO_SIZE_MINUS_ONE;
    image.extra.words[1] = ZERO_SIZE_MINUS_ONE;
    image.extra.words[2] = ZERO_SIZE_MINUS_ONE;
    return image;
}

}  // namespace

// Function-local statics: the first call builds them once whichever
// threads ask together.
const NullDescriptorImage* NullDescriptorImage::Get()
{
    static const NullDescriptorImage image = MakeNullImage();
    return &image;
}

// The clearing must come first, since it would wipe the three fields set after it.
void NullDescriptorTexture::BuildNullTsharp(GpuTsharp& tsharp)
{
    (void)memset_s(tsharp.bytes, sizeof(tsharp.bytes), 0, sizeof(tsharp.bytes));
    GpuTsharpSetViewType(&tsharp, GPU_TSHARP_VIEW_TYPE_2D);
    GpuTsharpSetNullTexture(&tsharp, GPU_TSHARP_NULL_TEXTURE_ON);
    GpuTsharpSetViewFormat(&tsharp, NULL_TEXTURE_VIEW_FORMAT);
}

const DescriptorInfo* NullDescriptorTexture::Get()
{
    static NullTexture* const texture = [] {
        static NullTexture storage{};
        storage.extra.words[0] = ZERO_SIZE_MINUS_ONE;
        storage.extra.words[1] = ZERO_SIZE_MINUS_ONE;
        storage.extra.words[2] = ZERO_SIZE_MINUS_ONE;
        BuildNullTsharp(*reinterpret_cast<GpuTsharp*>(storage.info.descriptor));
        // Descriptor and extra record share one static object, so this pointer stays valid as long
        // as the descriptor does.
        storage.info.extra = &storage.extra;
        return &storage;
    }();
    return &texture->info;
}

}  // namespace Core
