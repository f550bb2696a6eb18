// The one-texel kernels of the fast paths.
#include "umd/vulkan/pixel/fastpath_convert.h"

#include <cstring>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/pixel/texel_ops.h"

namespace Core {

uint32_t NeonGetSrcClumpSize(FastpathConversionOpType op)
{
    return TexelOps::SizesOf(op).src;
}

uint32_t NeonGetDstClumpSize(FastpathConversionOpType op)
{
    return TexelOps::SizesOf(op).dst;
}

uint32_t NeonGetSrcClumpSizeP2(FastpathConversionOpType op)
{
    return TexelOps::SizesOf(op).slot;
}

uint32_t NeonGetDstClumpSizeP2(FastpathConversionOpType op)
{
    return TexelOps::SizesOf(op).slot;
}

namespace {

// The copy of a texel: plain when both addresses are set, else the bounded
// copy, whose refusal is logged and otherwise ignored.
void CopyTexel(unsigned char* dst, const unsigned char* src, uint32_t bytes)
{
    if (dst != nullptr && src != nullptr) {
        memcpy(dst, src, bytes);
        return;
    }
    if (memcpy_s(dst, bytes, src, bytes) != 0) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "memcpy_sp failed");
    }
}

}  // namespace

void NeonConvertOne(unsigned char* dst, const unsigned char* src, FastpathConversionOpType op)
{
    using Op = FastpathConversionOpType;
    switch (op) {
        case Op::B8G8R8A8_ToAndFrom_R8G8B8A8:
            TexelOps::Convert<Op::B8G8R8A8_ToAndFrom_R8G8B8A8>(dst, src);
            return;
        case Op::R8G8B8X8_To_R8G8B8A8:
        case Op::R8G8B8_To_R8G8B8A8:
            TexelOps::Convert<Op::R8G8B8_To_R8G8B8A8>(dst, src);
            return;
        default:
            break;
    }
    const uint32_t bytes = TexelOps::CopyBytes(op);
    if (bytes != 0) {
        CopyTexel(dst, src, bytes);
    }
}

void NeonConvertFakeOne(unsigned char* dst, const unsigned char* src, FastpathConversionOpType op,
                        unsigned fakeAlpha)
{
    if (!TexelOps::IsWidened(op)) {
        return;
    }
    if (dst == nullptr || src == nullptr) {
        CopyTexel(dst, src, TexelOps::CopyBytes(op));
        if (dst == nullptr) {
            return;
        }
        // The refused copy cleared the texel's bytes; the alpha still goes
        // into the slot.
        static constexpr unsigned char CLEARED[16] = {};
        src = CLEARED;
    }
    Gpu::Pixel::Dispatch(TexelOps::Raw(op), [&](auto c) {
        if constexpr (Gpu::Pixel::IsWidened(decltype(c)::value)) {
            Gpu::Pixel::ConvertPadded<decltype(c)::value>(dst, src, fakeAlpha);
        }
    });
}

}  // namespace Core
