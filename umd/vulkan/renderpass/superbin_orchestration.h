// Local groups formed at render-pass creation: which consecutive subpasses
// the GPU renders as one superbin, and the marks that tell the later stages
// of rendering (tile slots, tile reads, positions in the group, resolves a
// later member repeats).  The recording half of a superbin lives with the
// command buffer, which owns the command lists it places jobs on.
#ifndef UMD_VULKAN_RENDERPASS_SUPERBIN_ORCHESTRATION_H
#define UMD_VULKAN_RENDERPASS_SUPERBIN_ORCHESTRATION_H

#include <cstdint>

#include "umd/vulkan/renderpass/render_pass.h"

namespace Core {

// A group has at most this many members, so its JIT entries and tile slots
// fit the tables sized for it.
constexpr uint32_t SUPERBIN_MAX_MEMBERS = 4;
constexpr uint32_t SUPERBIN_MAX_TILE_SLOTS = 8;
constexpr uint32_t SUPERBIN_INPUT_SLOT_NONE = 0xFFFFFFFF;

namespace SuperbinOrchestration {

// Forms the local groups of a render pass; 2 when a working map or a
// dictionary entry cannot be made (the render pass is then not created).
ErrorCode Orchestrate(AttachmentVector& attachments, SubpassVector& subpasses, LocalGroupSizeDict& localGroupSizeDict,
                      const HostMemAllocator& allocator, bool allowWritableDepthStencil);

// The frame buffer's input-attachment map of one member: a nibble per
// input location read from the tile (its slot, or 15 for depth), and 14 in
// the ninth nibble once any location reads the tile.
uint64_t CalculateInputAttachmentMap(const Subpass& subpass, const AttachmentVector& attachments);

}  // namespace SuperbinOrchestration

}  // namespace Core

#endif
