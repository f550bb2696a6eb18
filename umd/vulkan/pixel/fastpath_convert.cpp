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
    const uint32_t bytes = TexelOps::CopyBytes(op);
    CopyTexel(dst, src, bytes);
    if (dst == nullptr) {
        return;
    }
    // The alpha fills the slot from the end of the texel bytes: byte 3, 6 or
    // 12, one 8-, 16- or 32-bit value.
    if (op == FastpathConversionOpType::Copy24b) {
        dst[bytes] = static_cast<unsigned char>(fakeAlpha);
    } else if (op == FastpathConversionOpType::Copy48b) {
        const uint16_t alpha = static_cast<uint16_t>(fakeAlpha);
        memcpy(dst + bytes, &alpha, sizeof(alpha));
    } else {
        memcpy(dst + bytes, &fakeAlpha, sizeof(fakeAlpha));
    }
}

}  // namespace Core
