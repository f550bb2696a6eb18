/*
 * Walks a render pass's subpasses in order and gathers runs of consecutive ones into groups that
 * share tile slots. The first eligible subpass becomes the head; a following one must pass the
 * eligibility, follower and capacity tests before RecordMember adds it to the GroupState, which
 * the tests of the next candidate then read. A run is marked only if it has a follower and one of
 * its followers reads an attachment the group already holds. Marking writes slots, positions and
 * dropped resolves into the subpasses, and CalculateInputAttachmentMap packs the tile reads of one
 * subpass into a 64-bit word.
 */
#include "umd/vulkan/renderpass/superbin_orchestration.h"

#include "umd/desc/fbd.h"
#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {

namespace {

constexpr uint64_t ORCHESTRATION_BUCKETS = 10;
// Both limits count colour references, unused ones included, so a follower with five references is
// refused even if some of them name no attachment.
constexpr uint32_t HEAD_MAX_COLOR_LOCATIONS = 8;
constexpr uint32_t FOLLOWER_MAX_COLOR_LOCATIONS = 4;
// Input-attachment read, colour read and write, depth-stencil read and
// write: the only accesses a tile-local dependency may order.
constexpr uint64_t TILE_LOCAL_ACCESS_MASK = VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                            VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                            VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
constexpr uint32_t ATTACHMENT_FLAG_MAY_ALIAS = VK_ATTACHMENT_DESCRIPTION_MAY_ALIAS_BIT;
constexpr uint32_t READ_ONLY_DEPTH_STENCIL_LAYOUT = VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
constexpr uint32_t INPUT_MAP_TILE_READ_SHIFT = 32;

using SlotMap = Utils::UnorderedMap<uint32_t, uint32_t>;
using TileReadMap = Utils::UnorderedMap<uint32_t, Utils::Vector<uint32_t>>;

// Such subpasses skip the eligibility and follower tests, including the colour limit and the
// sample comparison, but as followers they still face the capacity test.
bool PassesOutright(const Subpass& subpass)
{
    return subpass.HasSubpassShading() || subpass.HasRayTracingSubpass();
}

// An index past the attachments gives 0, which is VK_FORMAT_UNDEFINED, so callers can ask without
// a range check.
uint32_t FormatOf(const AttachmentVector& attachments, uint32_t index)
{
    return index < attachments.Size() ? attachments[index].format : 0;
}

bool IsEligible(const Subpass& subpass, uint32_t samples, bool head, const AttachmentVector& attachments)
{
    if (PassesOutright(subpass)) {
        return true;
    }
    if (subpass.multiviewInfo.viewMask != 0 || samples == 0) {
        return false;
    }
    const uint64_t colorLimit = head ? HEAD_MAX_COLOR_LOCATIONS : FOLLOWER_MAX_COLOR_LOCATIONS;
    if (subpass.colorAttachments.attachments.Size() > colorLimit) {
        return false;
    }
    const Utils::Vector<uint32_t>& inputs = subpass.inputAttachments.attachments;
    // Checks every input position for sRGB view formats, while the next loop stops at
    // MAX_INPUT_REFERENCES because it also indexes inputSource by position.
    for (uint32_t p = 0; p < inputs.Size(); ++p) {
        if (IsAttachmentIndexValid(inputs[p]) &&
            FormatQuery::IsSrgb(FormatQuery::GetViewFormat(FormatOf(attachments, inputs[p])))) {
            return false;
        }
    }
    for (uint32_t p = 0; p < inputs.Size() && p < MAX_INPUT_REFERENCES; ++p) {
        if (!IsAttachmentIndexValid(inputs[p])) {
            continue;
        }
        const uint8_t source = subpass.attachmentMap.inputSource[p];
        if (FormatQuery::IsDepthStencilFormat(FormatOf(attachments, inputs[p]))) {
            // A depth-stencil input without a recorded source is accepted only while the subpass
            // keeps its depth-stencil attachment in the read-only layout.
            if (source == INPUT_SOURCE_NONE && subpass.depthStencilLayout != READ_ONLY_DEPTH_STENCIL_LAYOUT) {
                return false;
            }
        } else if (source == INPUT_SOURCE_OWN_COLOR) {
            return false;
        }
    }
    return true;
}

// Expects the head's sample count and subpass index; only dependencies arriving at the candidate
// are looked at, not those leaving it.
bool PassesFollowerTest(const Subpass& subpass, uint32_t samples, uint32_t headSamples, uint32_t head)
{
    if (PassesOutright(subpass)) {
        return true;
    }
    if (samples != headSamples) {
        return false;
    }
    for (const DependencyInfo& dependency : subpass.incomingDependencies) {
        // With head 2, a dependency on subpass 1 refuses the candidate, while one on subpass 2 or
        // later, or an external one, goes on to the access check.
        if (dependency.subpass != SUBPASS_EXTERNAL && dependency.subpass < head) {
            return false;
        }
        // One bit outside the mask on either side is enough to refuse: a destination of
        // VK_ACCESS_SHADER_READ_BIT ends the group here, for external dependencies too.
        if ((dependency.srcAccessMask & ~TILE_LOCAL_ACCESS_MASK) != 0 ||
            (dependency.dstAccessMask & ~TILE_LOCAL_ACCESS_MASK) != 0) {
            return false;
        }
    }
    return true;
}

// The working state of the group whose head is being tried.
struct GroupState {
    // Hands the allocator to the maps only; Orchestrate calls Init on each before the first Reset.
    explicit GroupState(const HostMemAllocator& allocator)
        : outputSlots(allocator), lastResolver(allocator), tileReads(allocator)
    {
    }

    // Runs for each head tried, so nothing from the previous run leaks into the next while the
    // maps are initialised only once.
    void Reset()
    {
        outputSlots.Clear();
        lastResolver.Clear();
        tileReads.Clear();
        usedSlots = 0;
        depthStencil = ATTACHMENT_UNUSED;
        aliasSeen = false;
        readsInGroup = false;
    }

    bool InSlots(uint32_t attachment) const { return outputSlots.Find(attachment) != outputSlots.End(); }

    // Attachment index to tile slot, numbered from 0 in order of first use as a colour attachment.
    SlotMap outputSlots;
    // Attachment index to the highest subpass index in the group that resolves into it.
    SlotMap lastResolver;
    // Subpass index of a follower to the input positions that read an attachment held by earlier
    // members.
    TileReadMap tileReads;
    // Also counts unused colour references, so it can be larger than outputSlots.Size().
    uint32_t usedSlots = 0;
    uint32_t depthStencil = ATTACHMENT_UNUSED;
    bool aliasSeen = false;
    bool readsInGroup = false;
};

bool MayAlias(const AttachmentVector& attachments, uint32_t index)
{
    return index < attachments.Size() && (attachments[index].flags & ATTACHMENT_FLAG_MAY_ALIAS) != 0;
}

bool PassesCapacityTest(const Subpass& subpass, GroupState& group, const AttachmentVector& attachments,
                        bool allowWritableDepthStencil)
{
    // A head that passed outright was not held to the colour limit, so it may already fill more
    // slots than a group can have.
    if (group.usedSlots > SUPERBIN_MAX_TILE_SLOTS) {
        return false;
    }
    uint32_t added = 0;
    // Unused references and attachments new to the group each cost a slot; those already in a slot
    // are free. With six slots used, two new attachments fit, but a third makes nine and refuses
    // the subpass.
    for (uint32_t index : subpass.colorAttachments.attachments) {
        if (!IsAttachmentIndexValid(index)) {
            ++added;
        } else if (!group.InSlots(index)) {
            ++added;
            // Attachments flagged as may-alias can share memory, so a new one cannot join once an
            // earlier member has brought one into the slots.
            if (group.aliasSeen && MayAlias(attachments, index)) {
                return false;
            }
        } else {
            continue;
        }
        if (group.usedSlots + added > SUPERBIN_MAX_TILE_SLOTS) {
            return false;
        }
    }
    // The group has a single depth-stencil attachment. The check applies only when both sides have
    // one, so a subpass without depth can join any group in this respect.
    if (IsAttachmentIndexValid(subpass.depthStencilAttachment) && IsAttachmentIndexValid(group.depthStencil)) {
        if (subpass.depthStencilAttachment != group.depthStencil) {
            return false;
        }
        if (!allowWritableDepthStencil && subpass.depthStencilLayout != READ_ONLY_DEPTH_STENCIL_LAYOUT) {
            return false;
        }
    }
    // This loop never refuses. It comes last so that a rejected subpass cannot set readsInGroup,
    // and it sees only attachments of members recorded earlier.
    for (uint32_t index : subpass.inputAttachments.attachments) {
        if (!IsAttachmentIndexValid(index)) {
            continue;
        }
        const bool depthStencil = FormatQuery::IsDepthStencilFormat(FormatOf(attachments, index));
        if ((depthStencil && index == group.depthStencil) || (!depthStencil && group.InSlots(index))) {
            group.readsInGroup = true;
        }
    }
    return true;
}

ErrorCode RecordMember(const Subpass& subpass, uint32_t member, bool follower, GroupState& group,
                       const AttachmentVector& attachments, const HostMemAllocator& allocator)
{
    // Tile reads are collected before this member's own attachments are added below, so only
    // earlier members' attachments count. The head has no earlier members and is skipped.
    if (follower) {
        const Utils::Vector<uint32_t>& inputs = subpass.inputAttachments.attachments;
        for (uint32_t p = 0; p < inputs.Size(); ++p) {
            const uint32_t index = inputs[p];
            if (!IsAttachmentIndexValid(index) || (!group.InSlots(index) && index != group.depthStencil)) {
                continue;
            }
            auto it = group.tileReads.Find(member);
            if (it == group.tileReads.End()) {
                auto inserted = group.tileReads.Emplace(member, Utils::Vector<uint32_t>(allocator));
                if (!inserted.second) {
                    return EC_OUT_OF_HOST_MEMORY;
                }
                it = inserted.first;
            }
            if (!it->second.PushBack(p)) {
                return EC_OUT_OF_HOST_MEMORY;
            }
        }
    }
    // Numbering goes on from the slots already given: a head with attachments 3 and 5 gives them
    // slots 0 and 1, and a follower with 5 and 7 keeps 1 for 5 and gives 7 slot 2.
    uint32_t next = static_cast<uint32_t>(group.outputSlots.Size());
    for (uint32_t index : subpass.colorAttachments.attachments) {
        if (!IsAttachmentIndexValid(index)) {
            ++group.usedSlots;
            continue;
        }
        if (group.InSlots(index)) {
            continue;
        }
        // The index was just found to be absent, so a failed insert is not a duplicate and is
        // reported as lack of memory.
        if (!group.outputSlots.Emplace(index, next).second) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        ++next;
        ++group.usedSlots;
        if (MayAlias(attachments, index)) {
            group.aliasSeen = true;
        }
    }
    // Members are recorded in ascending order, so overwriting the entry leaves the last resolver.
    auto noteResolver = [&group, member](uint32_t index) {
        if (!IsAttachmentIndexValid(index)) {
            return true;
        }
        auto it = group.lastResolver.Find(index);
        if (it != group.lastResolver.End()) {
            it->second = member;
            return true;
        }
        return group.lastResolver.Emplace(index, member).second;
    };
    for (uint32_t index : subpass.resolveAttachments.attachments) {
        if (!noteResolver(index)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    if (!noteResolver(subpass.depthStencilResolveAttachment)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // A member without a depth-stencil attachment leaves the group's earlier one in place.
    if (IsAttachmentIndexValid(subpass.depthStencilAttachment)) {
        group.depthStencil = subpass.depthStencilAttachment;
    }
    return EC_SUCCESS;
}

// Needs the whole group recorded first, because the spare numbers start after the slots of all
// members. Both lists are rebuilt with one entry per reference, so positions match the attachment
// lists.
ErrorCode FillSlotMaps(Subpass& subpass, const GroupState& group)
{
    Utils::Vector<uint32_t>& colorSlots = subpass.colorAttachments.outputAttachments;
    colorSlots.Clear();
    uint32_t spare = static_cast<uint32_t>(group.outputSlots.Size());
    for (uint32_t index : subpass.colorAttachments.attachments) {
        const auto it = IsAttachmentIndexValid(index) ? group.outputSlots.Find(index) : group.outputSlots.End();
        // Unused references take spare numbers: with three slots given, a subpass with two of them
        // gets 3 and 4 there. The count starts anew for each subpass.
        const uint32_t slot = it != group.outputSlots.End() ? it->second : spare++;
        if (!colorSlots.PushBack(slot)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    Utils::Vector<uint32_t>& inputSlots = subpass.inputAttachments.outputAttachments;
    inputSlots.Clear();
    for (uint32_t index : subpass.inputAttachments.attachments) {
        const auto it = IsAttachmentIndexValid(index) ? group.outputSlots.Find(index) : group.outputSlots.End();
        if (!inputSlots.PushBack(it != group.outputSlots.End() ? it->second : SUPERBIN_INPUT_SLOT_NONE)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    return EC_SUCCESS;
}

// A member's resolve is dropped when a later member resolves into the same
// attachment again: only the last one survives to memory.
void SuppressSupersededResolves(Subpass& subpass, uint32_t member, const GroupState& group)
{
    Utils::Vector<uint32_t>& resolves = subpass.resolveAttachments.attachments;
    for (uint32_t location = 0; location < resolves.Size(); ++location) {
        const auto it = IsAttachmentIndexValid(resolves[location]) ? group.lastResolver.Find(resolves[location])
                                                                      : group.lastResolver.End();
        // The comparison is strict so that the last resolver keeps its own resolve. If subpasses 1
        // and 3 resolve into the same attachment, 1 loses it and 3 keeps it.
        if (it != group.lastResolver.End() && it->second > member &&
            location < subpass.resolveAttachments.allowResolve.Size()) {
            subpass.resolveAttachments.allowResolve[location] = false;
        }
    }
    if (IsAttachmentIndexValid(subpass.depthStencilResolveAttachment)) {
        const auto it = group.lastResolver.Find(subpass.depthStencilResolveAttachment);
        if (it != group.lastResolver.End() && it->second > member) {
            subpass.allowDepthStencilResolve = false;
        }
    }
}

// Marks the members from head up to, but not including, end.
ErrorCode MarkGroup(SubpassVector& subpasses, uint32_t head, uint32_t end, const GroupState& group,
                    const AttachmentVector& attachments, LocalGroupSizeDict& dict)
{
    for (uint32_t k = head; k < end; ++k) {
        subpasses[k].localOperationOrder = static_cast<uint8_t>(k - head + 1);
        const ErrorCode result = FillSlotMaps(subpasses[k], group);
        if (result != EC_SUCCESS) {
            return result;
        }
        SuppressSupersededResolves(subpasses[k], k, group);
    }
    // Replaces the number the loop gave the last member: head 2 and end 5 give 1, 2 and the tail
    // mark.
    subpasses[end - 1].localOperationOrder = LOCAL_ORDER_TAIL;
    for (auto it = group.tileReads.Begin(); it != group.tileReads.End(); ++it) {
        Subpass& member = subpasses[it->first];
        for (uint32_t p : it->second) {
            UpdateAttachmentMapInput(member, FormatOf(attachments, member.inputAttachments.attachments[p]), p);
        }
    }
    const uint32_t size = end - head;
    // The size can be looked up from either end of the group. A marked group has at least two
    // members, so the two keys differ and neither insert meets the other's entry.
    if (!dict.Emplace(head, size).second || !dict.Emplace(end - 1, size).second) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return EC_SUCCESS;
}

}  // namespace

namespace SuperbinOrchestration {

// A failure part way leaves the groups marked so far in subpasses and the dictionary; nothing is
// rolled back.
ErrorCode Orchestrate(AttachmentVector& attachments, SubpassVector& subpasses, LocalGroupSizeDict& localGroupSizeDict,
                      const HostMemAllocator& allocator, bool allowWritableDepthStencil)
{
    // The working maps get their buckets only once a head has a subpass
    // after it that could join: most render passes have a single subpass,
    // and building and tearing down three tables for it cost more than the
    // rest of the render pass.
    GroupState group(allocator);
    bool haveMaps = false;
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableSuperbin)) {
        KREL_LOG_INFO(LOG_MODULE_CORE, "Superbin is disabled for input attachment processing");
        return EC_SUCCESS;
    }
    const uint32_t count = static_cast<uint32_t>(subpasses.Size());
    uint32_t i = 0;
    while (i < count) {
        const uint32_t headSamples = subpasses[i].GetSampleCount(attachments);
        if (!IsEligible(subpasses[i], headSamples, true, attachments)) {
            ++i;
            continue;
        }
        if (i + 1 == count) {
            // A head without followers forms no group.
            break;
        }
        if (!haveMaps) {
            if (!group.outputSlots.Init(ORCHESTRATION_BUCKETS) || !group.lastResolver.Init(ORCHESTRATION_BUCKETS) ||
                !group.tileReads.Init(ORCHESTRATION_BUCKETS)) {
                return EC_OUT_OF_HOST_MEMORY;
            }
            haveMaps = true;
        }
        group.Reset();
        ErrorCode result = RecordMember(subpasses[i], i, false, group, attachments, allocator);
        if (result != EC_SUCCESS) {
            return result;
        }
        uint32_t j = i + 1;
        bool joined = false;
        // The expression is the group's size if j joins: with head 2, subpass 5 makes four members
        // and is tried, subpass 6 would make five and is not.
        while (j < count && j - i + 1 <= SUPERBIN_MAX_MEMBERS) {
            const Subpass& follower = subpasses[j];
            const uint32_t samples = follower.GetSampleCount(attachments);
            // The capacity test must stay last, since it writes to the group when it passes and
            // the candidate is then certain to join.
            if (!IsEligible(follower, samples, false, attachments) ||
                !PassesFollowerTest(follower, samples, headSamples, i) ||
                !PassesCapacityTest(follower, group, attachments, allowWritableDepthStencil)) {
                break;
            }
            result = RecordMember(follower, j, true, group, attachments, allocator);
            if (result != EC_SUCCESS) {
                return result;
            }
            joined = true;
            ++j;
        }
        // Without a read inside the group there is nothing to gain from the tile, so the run stays
        // unmarked.
        if (joined && group.readsInGroup) {
            result = MarkGroup(subpasses, i, j, group, attachments, localGroupSizeDict);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
        // The subpass that stopped the run is tried next as a head, so groups never overlap. A run
        // left unmarked is passed over whole.
        i = j;
    }
    return EC_SUCCESS;
}

uint64_t CalculateInputAttachmentMap(const Subpass& subpass, const AttachmentVector& attachments)
{
    uint64_t map = 0;
    bool any = false;
    const Utils::Vector<uint32_t>& inputs = subpass.inputAttachments.attachments;
    const Utils::Vector<uint32_t>& slots = subpass.inputAttachments.outputAttachments;
    for (uint32_t p = 0; p < inputs.Size() && p < MAX_INPUT_REFERENCES; ++p) {
        const uint8_t source = subpass.attachmentMap.inputSource[p];
        // Inputs not read from the tile leave their nibble 0 and do not set the marker by
        // themselves.
        if (source != INPUT_SOURCE_TILE_COLOR && source != INPUT_SOURCE_TILE_DEPTH_STENCIL) {
            continue;
        }
        const uint32_t format = FormatOf(attachments, inputs[p]);
        const uint32_t shift = DescLayout::Fbd::INPUT_ATTACHMENT_ENTRY_BITS * p;
        if (!FormatQuery::IsDepthStencilFormat(format)) {
            const uint64_t slot = p < slots.Size() ? slots[p] : 0;
            // The mask keeps a slot value from spilling into the next position's nibble. Slot 2 at
            // position 0 and depth at position 1 give 0xF2, and with the marker 0xE000000F2.
            map |= (slot & 0xF) << shift;
        } else if (FormatQuery::HasDepthComponent(format)) {
            map |= DescLayout::Fbd::INPUT_ATTACHMENT_DEPTH << shift;
        }
        // Set for a stencil-only format too, which adds no nibble of its own but still reads the
        // tile.
        any = true;
    }
    if (any) {
        map |= DescLayout::Fbd::INPUT_ATTACHMENT_TILE_READ << INPUT_MAP_TILE_READ_SHIFT;
    }
    return map;
}

}  // namespace SuperbinOrchestration

}  // namespace Core
