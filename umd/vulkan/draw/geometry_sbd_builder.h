// The shader-binding descriptors of the geometry emulation's compute
// passes, written straight into the compute stage descriptor of each
// pass's job (geometry_sbd_builder.cpp).
#ifndef UMD_VULKAN_DRAW_GEOMETRY_SBD_BUILDER_H
#define UMD_VULKAN_DRAW_GEOMETRY_SBD_BUILDER_H

#include <cstdint>

#include "umd/vulkan/cmdbuf/sbd_builder.h"

namespace Core {

using DirectSbdEncoder = PayloadEncoder<2, CommandPayloads>;
// CS4 binds the geometry program's own tables: each slot with a table as
// it is, a slot without one as the null table, written once until the slot
// has a table again.  Every slot's dirty byte is cleared.
template <ShaderKind K, unsigned... P>
void BuildSbdGlesInternal(DirectSbdEncoder& encoder, uint32_t& changeMask, ResourceInfo& info);
// CS2 and CS3 get copies of the geometry program's constant buffers,
// samplers and textures laid out where the CS2 program reads them.  2 when
// command memory runs out, 3 when a location or extent lies outside the
// tables or buffers it names.
template <typename E>
ErrorCode BuildCs2SbdGles(E& encoder, ResourceInfo& info, CommandMemAllocator& allocator, const CspcSbdInfo& cspc);

}  // namespace Core

#endif
