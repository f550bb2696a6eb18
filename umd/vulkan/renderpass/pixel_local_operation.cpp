/*
 * Answers questions about a local group by walking the subpass array outwards from one member
 * until it meets the head or tail mark. The marks must already be in place, which is the work of
 * OrchestrateOrder, handed on to SuperbinOrchestration. The queries keep no state and give false
 * or 0 for a subpass out of range. The dependency query instead takes its group from a tail index
 * and a size, and folds the edges inside it into a bit mask.
 */
#include "umd/vulkan/renderpass/pixel_local_operation.h"

#include "umd/vulkan/renderpass/superbin_orchestration.h"

namespace Core {

namespace {

constexpr uint32_t VK_ACCESS_SHADER_READ = VK_ACCESS_SHADER_READ_BIT;
constexpr uint32_t VK_ACCESS_SHADER_WRITE = VK_ACCESS_SHADER_WRITE_BIT;

// The bit of the ordered pair of group positions (source before
// destination among the first four); 0 for any other pair.
uint32_t PairBit(uint32_t source, uint32_t destination)
{
    struct Pair {
        uint32_t source;
        uint32_t destination;
        uint32_t bit;
    };
    static constexpr Pair kPairs[] = {
        {0, 1, LOCAL_DEPENDENCY_0_TO_1}, {1, 2, LOCAL_DEPENDENCY_1_TO_2}, {0, 2, LOCAL_DEPENDENCY_0_TO_2},
        {2, 3, LOCAL_DEPENDENCY_2_TO_3}, {1, 3, LOCAL_DEPENDENCY_1_TO_3}, {0, 3, LOCAL_DEPENDENCY_0_TO_3},
    };
    for (const Pair& pair : kPairs) {
        if (pair.source == source && pair.destination == destination) {
            return pair.bit;
        }
    }
    return 0;
}

// Decides whether an edge must be kept in the mask. A shader write followed by a read, or a read
// followed by a write, is enough; a write followed by a write counts only through the subpass
// kinds tested last, which apply whatever the access masks say.
bool NeedsOrderInTile(const Subpass& source, const Subpass& destination, const DependencyInfo& dependency)
{
    if ((dependency.srcAccessMask & VK_ACCESS_SHADER_WRITE) != 0 && (dependency.dstAccessMask & VK_ACCESS_SHADER_READ) != 0) {
        return true;
    }
    if ((dependency.srcAccessMask & VK_ACCESS_SHADER_READ) != 0 && (dependency.dstAccessMask & VK_ACCESS_SHADER_WRITE) != 0) {
        return true;
    }
    return source.HasSubpassShading() || destination.HasSubpassShading() || source.HasRayTracingSubpass();
}

}  // namespace

bool PixelLocalOperation::IsAttachmentWrittenPreviouslyInLocalGroup(const SubpassVector& subpasses, uint32_t subpass,
                                                                    uint32_t attachment)
{
    // The head has no earlier member, and walking back from it would run into the group before.
    if (subpass >= subpasses.Size() || !IsInsideLocalGroup(subpasses[subpass]) ||
        IsHeadSubpassInLocalGroup(subpasses[subpass])) {
        return false;
    }
    // The test comes before the decrement, so the unsigned index stops after 0; from subpass 2 it
    // visits 1 and then 0.
    for (uint32_t d = subpass; d-- > 0;) {
        if (subpasses[d].FindOutputAttachment(attachment)) {
            return true;
        }
        // Checked after the attachment, so the head's own outputs are still considered before the
        // walk stops.
        if (IsHeadSubpassInLocalGroup(subpasses[d])) {
            return false;
        }
    }
    return false;
}

bool PixelLocalOperation::IsAttachmentWrittenSubsequentlyInLocalGroup(const SubpassVector& subpasses,
                                                                      uint32_t subpass, uint32_t attachment)
{
    // The tail has to leave here, because the walk below starts one past the subpass and would
    // otherwise search the next group.
    if (subpass >= subpasses.Size() || !IsInsideLocalGroup(subpasses[subpass]) ||
        IsTailSubpassInLocalGroup(subpasses[subpass])) {
        return false;
    }
    for (uint64_t d = uint64_t{subpass} + 1; d < subpasses.Size(); ++d) {
        if (subpasses[d].FindOutputAttachment(attachment)) {
            return true;
        }
        if (IsTailSubpassInLocalGroup(subpasses[d])) {
            return false;
        }
    }
    return false;
}

bool PixelLocalOperation::IsAttachmentLastUsedInThisLocalGroup(const SubpassVector& subpasses, uint32_t subpass,
                                                               uint32_t lastUseSubpass)
{
    if (subpass >= subpasses.Size() || !IsInsideLocalGroup(subpasses[subpass])) {
        return false;
    }
    // A use in the subpass itself counts even at the tail, so this comes before the tail test.
    if (lastUseSubpass == subpass) {
        return true;
    }
    if (IsTailSubpassInLocalGroup(subpasses[subpass])) {
        return false;
    }
    for (uint64_t d = uint64_t{subpass} + 1; d < subpasses.Size(); ++d) {
        // Compared before the tail mark is looked at, so a last use in the tail is still found. A
        // last use earlier than subpass is never met and gives false.
        if (d == lastUseSubpass) {
            return true;
        }
        if (IsTailSubpassInLocalGroup(subpasses[d])) {
            return false;
        }
    }
    return false;
}

uint32_t PixelLocalOperation::GetSubpassDenendencyInLocalGroup(const SubpassVector& subpasses, uint32_t tailSubpass,
                                                               uint32_t groupSize)
{
    // A group larger than the subpasses up to its tail would make the head wrap below zero: tail 1
    // with size 3 is refused, since 3 > 2.
    if (tailSubpass >= subpasses.Size() || groupSize == 0 || groupSize > tailSubpass + 1) {
        return 0;
    }
    // Tail 5 with size 4 gives head 2, and an edge from subpass 3 to 5 is then positions 1 to 3,
    // bit 0x10.
    const uint32_t head = tailSubpass - groupSize + 1;
    uint32_t mask = 0;
    for (uint32_t i = head; i <= tailSubpass; ++i) {
        for (const DependencyInfo& dependency : subpasses[i].outgoingDependencies) {
            // An external destination is 0xFFFFFFFF, beyond every tail.
            const uint32_t d = dependency.subpass;
            if (d > tailSubpass || d < head) {
                continue;
            }
            if (NeedsOrderInTile(subpasses[i], subpasses[d], dependency)) {
                // A subpass that depends on itself passes the range test but has no pair, so it
                // adds nothing, and neither do positions past the fourth.
                mask |= PairBit(i - head, d - head);
            }
        }
    }
    return mask;
}

ErrorCode PixelLocalOperation::OrchestrateOrder(AttachmentVector& attachments, SubpassVector& subpasses,
                                                LocalGroupSizeDict& localGroupSizeDict,
                                                const HostMemAllocator& allocator, bool allowWritableDepthStencil)
{
    return SuperbinOrchestration::Orchestrate(attachments, subpasses, localGroupSizeDict, allocator,
                                              allowWritableDepthStencil);
}

}  // namespace Core
