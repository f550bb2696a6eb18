// Cache-flush jobs: a 64-byte job that invalidates or cleans GPU caches
// between jobs of a chain.  Each call site names the flags it controls as
// types; the rest of the flag word comes from a constant base, so a flag
// word costs one masked update per named flag.
#ifndef UMD_VULKAN_CMDLIST_CACHE_FLUSH_JOB_H
#define UMD_VULKAN_CMDLIST_CACHE_FLUSH_JOB_H

#include <cstdint>
#include <type_traits>

#include "umd/desc/jdh.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/svd_cfd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"

namespace Core {

// The bit of each flag type in the merged flag word.
template <typename F>
struct CfdFlagBit;
#define KREL_CFD_FLAG_BIT(Type, Bit)                   \
    template <>                                        \
    struct CfdFlagBit<Type> {                          \
        static constexpr uint32_t value = Bit;         \
    }
KREL_CFD_FLAG_BIT(GpuCfdInvalidateGpcrwCache, 0);
KREL_CFD_FLAG_BIT(GpuCfdInvalidateGpcroCache, 1);
KREL_CFD_FLAG_BIT(GpuCfdInvalidateTilerCache, 2);
KREL_CFD_FLAG_BIT(GpuCfdCleanTilerCache, 3);
KREL_CFD_FLAG_BIT(GpuCfdInvalidateL2Rw, 4);
KREL_CFD_FLAG_BIT(GpuCfdCleanL2Rw, 5);
KREL_CFD_FLAG_BIT(GpuCfdInvalidateL2Ro, 6);
KREL_CFD_FLAG_BIT(GpuCfdCleanL2Ro, 7);
KREL_CFD_FLAG_BIT(GpuCfdInvalidateL2Bypass, 8);
KREL_CFD_FLAG_BIT(GpuCfdCleanL2Bypass, 9);
KREL_CFD_FLAG_BIT(GpuCfdBinningEnable, 10);
KREL_CFD_FLAG_BIT(GpuCfdRenderingEnable, 11);
KREL_CFD_FLAG_BIT(GpuCfdComputeEnable, 12);
KREL_CFD_FLAG_BIT(GpuCfdRaytracingEnable, 13);
KREL_CFD_FLAG_BIT(GpuCfdInvalidateBvhCache, 14);
KREL_CFD_FLAG_BIT(GpuCfdCleanBvhCache, 15);
#undef KREL_CFD_FLAG_BIT

struct CacheFlushEmitInfo {
    int32_t channel = Gpu::EMIT_CHANNEL_COMPUTE;
    bool chainEnd = false;
    const char* name = "";
};

class CacheFlushJobBuilder {
public:
    static constexpr uint32_t JOB_BYTES = DescLayout::Cfd::BYTES;
    static constexpr uint32_t JOB_ALIGNMENT = 64;
    static constexpr uint32_t JOB_INDEX = 3;

    static constexpr uint32_t GetMask(uint32_t shift, uint32_t width)
    {
        return (0xFFFFFFFFU >> ((32U - width % 32U) % 32U)) << (shift % 32U);
    }

    template <typename F>
    static constexpr uint32_t UpdateFlagInternal(uint32_t flags, F value)
    {
        constexpr uint32_t s = CfdFlagBit<F>::value;
        return (flags & ~GetMask(s, 1)) | ((static_cast<uint32_t>(value) & GetMask(0, 1)) << s);
    }
    template <typename F, typename G, typename... Rest>
    static constexpr uint32_t UpdateFlagInternal(uint32_t flags, F f, G g, Rest... rest)
    {
        return UpdateFlagInternal<G, Rest...>(UpdateFlagInternal<F>(flags, f), g, rest...);
    }

    template <typename... Flags>
    static constexpr uint32_t GetMergedFlags(uint32_t base, Flags... values)
    {
        if constexpr (sizeof...(Flags) == 0) {
            return base;
        } else {
            return UpdateFlagInternal<Flags...>(base, values...);
        }
    }

    // Writes the job whose descriptor starts at `bit` of the encoder's
    // target: its header and the merged flag word; nothing else.
    template <typename Encoder, typename... Flags>
    static void Encode(Encoder& encoder, unsigned bit, uint32_t base, Flags... values)
    {
        const unsigned h = GpuCfdGetCacheFlushJdhOffset(bit);
        GpuJdhSetJobTypeEncode(encoder, GPU_JDH_JOB_TYPE_CACHE_FLUSH, h);
        GpuJdhSetJobIndexEncode(encoder, JOB_INDEX, h);
        GpuJdhSetJobBarrierEncode(encoder, GPU_JDH_JOB_BARRIER_SET, h);
        EncUtil::SetDesc<DescLayout::Cfd::Flags>(encoder, GetMergedFlags<Flags...>(base, values...), bit);
    }

    // Builds one job in command memory and emits it into the pool: 0, or
    // 1 with nothing recorded when no command memory is left.
    template <typename... Flags>
    static ErrorCode Emit(const CacheFlushEmitInfo& info, CommandListPool& pool, CommandMemAllocator& allocator,
                          uint32_t base, Flags... values)
    {
        DevMemAllocInfo allocInfo = {};
        allocInfo.sysCache = 1;
        const uint64_t block = allocator.AllocSameVa(JOB_BYTES, JOB_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, &allocInfo);
        if (block == 0) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        void* bytes = reinterpret_cast<void*>(block);
        (void)memset_s(bytes, JOB_BYTES, 0, JOB_BYTES);
        PayloadEncoder<2, CommandListPool> encoder(&pool, bytes, JOB_BYTES, 0);
        Encode<PayloadEncoder<2, CommandListPool>, Flags...>(encoder, 0, base, values...);
        encoder.Emit(info.channel, block, info.chainEnd, info.name);
        return EC_SUCCESS;
    }
};

}  // namespace Core

#endif
