/*
 * Plans how the memory of a descriptor set is laid out and answers offset, index and size queries
 * about it. DescriptorSetLayout turns bindings into table entries and feeds per-class counts to a
 * SetLayout, which places one region per descriptor class, then the area of extra records, then
 * the inline uniform blocks. Entries hold locations relative to their class, so counting has to
 * finish before the regions are built, and offsets can be read only after that. A variable-count
 * binding is counted and placed last, which lets the sizes that depend on it be worked out per set
 * from the count passed in. Layouts without such a binding get these results precomputed once by
 * BuildFixedPlan.
 */
#include "umd/vulkan/resource/descriptor_set_layout.h"

#include <algorithm>
#include <cstdint>

#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/buffer_view.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/resource_descriptors.h"
#include "umd/vulkan/resource/sampler.h"

namespace Core {
namespace {

constexpr uint32_t REGION_ALIGNMENT = DescriptorSetLayoutBase::GetAddressAlignment();
// Bytes kept free at the front of a set by InsertDefaultSampler. The slot is added before the
// first region is placed, so it sits at offset 0.
constexpr uint32_t DEFAULT_SAMPLER_SLOT = 128;
constexpr uint32_t INLINE_BLOCK_ALIGNMENT = 16;
// Step of the region planned by BuildUsedExtraType, for the extra descriptors and for the class's
// own descriptors behind them alike.
constexpr uint32_t EXTRA_DESCRIPTOR_SIZE = 16;
// Program layouts of more slots than this read their descriptors bindless.
constexpr uint32_t MAX_BOUND_SLOTS = 16;
// These bits have the values of Vulkan's VkDescriptorBindingFlagBits, so the application's flags
// are tested without translation.
constexpr uint32_t FLAG_UPDATE_AFTER_BIND = 0x1;
constexpr uint32_t FLAG_UPDATE_UNUSED_WHILE_PENDING = 0x2;
constexpr uint32_t FLAG_VARIABLE_COUNT = 0x8;

// Guards each use of a class as an index into m_classes, since ConvertDescrType can return
// DESCRIPTOR_TYPE_NONE for a type it does not know.
bool IsValidClass(DescriptorType type)
{
    return type < DESCRIPTOR_TYPE_COUNT;
}

// The index is the binding's position in the create info, not its binding number. A missing or
// empty flags array, or a position past its end, reads as no flags.
uint32_t BindingFlags(const DescriptorSetLayoutCreateInfo& info, uint32_t index)
{
    const DescriptorSetLayoutBindingFlagsCreateInfo* flags = info.bindingFlags;
    if (flags == nullptr || flags->count == 0 || flags->flags == nullptr || index >= flags->count) {
        return 0;
    }
    return flags->flags[index];
}

bool IsVariableBinding(const DescriptorSetLayoutCreateInfo& info, uint32_t index)
{
    return (BindingFlags(info, index) & FLAG_VARIABLE_COUNT) != 0;
}

// A multi-planar format has at most this many planes, each of which takes a
// texture descriptor of a combined image sampler.
constexpr uint64_t YCBCR_MAX_PLANES = 3;
// More than the plan ever adds besides descriptors and records: the
// default-sampler slot, the padding of each region and area to 128 bytes,
// the extra pointers and the 16-byte roundings.
constexpr uint64_t PLAN_OVERHEAD_BOUND = 2048;
// The expanded form doubles a set.
constexpr uint64_t EXPANDED_FACTOR = 2;

// At least the bytes of set memory a binding can take (its variable part
// counted at the declared maximum).
uint64_t BindingBytesBound(const DescriptorSetLayoutBindingInfo& binding)
{
    // Widened to 64 bits before any multiplication, because descriptorCount may be anywhere in the
    // u32 range.
    const uint64_t count = binding.descriptorCount;
    if (binding.type == DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK) {
        // For an inline uniform block descriptorCount is a size in bytes. The block needs those
        // bytes, up to 16 more for rounding, and a single uniform descriptor however large it is.
        return count + INLINE_BLOCK_ALIGNMENT + UniformDescriptor::GetDescriptorSize();
    }
    const DescriptorType type = DescriptorSetLayoutBase::ConvertDescrType(binding.type);
    uint64_t perDescriptor = uint64_t{DescriptorSetLayoutBase::GetDescriptorSize(type, false)} +
                             DescriptorSetLayoutBase::GetExtraDescriptorSize(type);
    if (binding.type == DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER) {
        // The texture part and its extra record are taken once per possible plane, the sampler
        // once per element. With a 32-byte texture, a 16-byte extra record and a 16-byte sampler,
        // that would be 48 * 3 + 16 = 160 bytes for each element.
        perDescriptor = perDescriptor * YCBCR_MAX_PLANES + SamplerDescriptor::GetDescriptorSize();
    }
    return count * perDescriptor;
}

}  // namespace

// ---- descriptor classes -------------------------------------------------------

DescriptorType DescriptorSetLayoutBase::ConvertDescrType(DescriptorTypeIndex type)
{
    switch (type) {
        case DESCRIPTOR_INDEX_SAMPLER:
            return DESCRIPTOR_TYPE_SAMPLER;
        case DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER:
        case DESCRIPTOR_INDEX_SAMPLED_IMAGE:
        case DESCRIPTOR_INDEX_INPUT_ATTACHMENT:
            return DESCRIPTOR_TYPE_TEXTURE;
        case DESCRIPTOR_INDEX_STORAGE_IMAGE:
            return DESCRIPTOR_TYPE_IMAGE;
        case DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER:
        case DESCRIPTOR_INDEX_STORAGE_TEXEL_BUFFER:
            return BufferViewInternal::GetDescriptorType(type);
        case DESCRIPTOR_INDEX_UNIFORM_BUFFER:
        case DESCRIPTOR_INDEX_STORAGE_BUFFER:
        case DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC:
        case DESCRIPTOR_INDEX_STORAGE_BUFFER_DYNAMIC:
        case DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK:
            return BufferBase::GetDescriptorType(type);
        case DESCRIPTOR_INDEX_ACCELERATION_STRUCTURE:
            return DESCRIPTOR_TYPE_ACCEL_STRUCT;
        default:
            return DESCRIPTOR_TYPE_NONE;
    }
}

bool DescriptorSetLayoutBase::HasExtraDescriptor(DescriptorType type)
{
    return type == DESCRIPTOR_TYPE_TEXTURE || type == DESCRIPTOR_TYPE_IMAGE;
}

// Of the classes here, the texture is the one whose size depends on the expanded form. The result
// 0 marks a class without descriptors, and BuildBaseDescriptor tests for it before dividing by the
// size.
uint32_t DescriptorSetLayoutBase::GetDescriptorSize(DescriptorType type, bool expanded)
{
    switch (type) {
        case DESCRIPTOR_TYPE_SAMPLER:
            return SamplerDescriptor::GetDescriptorSize();
        case DESCRIPTOR_TYPE_TEXTURE:
            return TextureDescriptor::GetDescriptorSize(expanded);
        case DESCRIPTOR_TYPE_IMAGE:
            return ImageDescriptor::GetDescriptorSize();
        case DESCRIPTOR_TYPE_ACCEL_STRUCT:
            return AccelStructDescriptor::GetDescriptorSize();
        case DESCRIPTOR_TYPE_UNIFORM:
            return UniformDescriptor::GetDescriptorSize();
        default:
            return 0;
    }
}

uint32_t DescriptorSetLayoutBase::GetExtraDescriptorSize(DescriptorType type)
{
    if (type == DESCRIPTOR_TYPE_TEXTURE) {
        return TextureDescriptor::GetDescriptorExtraSize();
    }
    if (type == DESCRIPTOR_TYPE_IMAGE) {
        return ImageDescriptor::GetDescriptorExtraSize();
    }
    return 0;
}

uint32_t DescriptorSetLayoutBase::GetExtraDescriptorAlignment(DescriptorType type)
{
    if (type == DESCRIPTOR_TYPE_TEXTURE) {
        return TextureDescriptor::GetDescriptorExtraAlignment();
    }
    if (type == DESCRIPTOR_TYPE_IMAGE) {
        return ImageDescriptor::GetDescriptorExtraAlignment();
    }
    // An alignment of 1 makes rounding up a no-op for classes without extra records.
    return 1;
}

// ---- region plan ----------------------------------------------------------------

SetLayout::SetLayout() : m_classes{} {}

// Resets the class records and the API mode. The running totals and the variable-part fields are
// not touched, so a plan is meant to be built once per object.
void SetLayout::Init(ApiMode apiMode)
{
    for (ClassRecord& record : m_classes) {
        record = ClassRecord{};
        record.extraIndex = NO_INDEX;
    }
    m_apiMode = apiMode;
}

// Once a class is marked variable its count is frozen at the fixed part, since the variable
// elements are added per set from the allocated count. With 4 fixed textures and a variable
// binding of up to 100, the count stays 4. Fixed bindings must therefore be added before
// SetVariableDescriptor is called.
void SetLayout::AddPerTypeCount(DescriptorType type, uint32_t count)
{
    if (IsValidClass(type) && m_classes[type].variable == 0) {
        m_classes[type].count += count;
    }
}

void SetLayout::SetVariableDescriptor(DescriptorType type, uint32_t maxCount, bool inlineUniformBlock)
{
    m_variableCount = maxCount;
    if (inlineUniformBlock) {
        // No class is marked variable for an inline block: its size varies in bytes, while it
        // still takes one uniform descriptor. GetVariableDescriptorType then reports
        // DESCRIPTOR_TYPE_NONE.
        m_variableIsInlineUniformBlock = 1;
    } else if (IsValidClass(type)) {
        m_classes[type].variable = 1;
    }
}

bool SetLayout::ExistPerTypeDescriptor(DescriptorType type) const
{
    if (!IsValidClass(type)) {
        return false;
    }
    // Uses the declared maximum, not a set's allocated count, so a class made up of variable
    // elements alone still gets its region and extra slot at build time.
    const uint32_t variable = m_classes[type].variable != 0 ? m_variableCount : 0;
    return m_classes[type].count + variable != 0;
}

// DescriptorSetLayout::Init marks at most one binding as variable, so the first class found is the
// one.
DescriptorType SetLayout::GetVariableDescriptorType() const
{
    for (uint32_t t = 0; t < DESCRIPTOR_TYPE_COUNT; ++t) {
        if (m_classes[t].variable != 0) {
            return static_cast<DescriptorType>(t);
        }
    }
    return DESCRIPTOR_TYPE_NONE;
}

void SetLayout::InsertDefaultSampler()
{
    const ClassRecord& samplers = m_classes[DESCRIPTOR_TYPE_SAMPLER];
    const ClassRecord& textures = m_classes[DESCRIPTOR_TYPE_TEXTURE];
    // The slot is reserved when the layout has textures but no samplers, and also whenever the
    // sampler class is the variable one, as its fixed count says nothing of how many samplers a
    // set will hold. It reads the class counts, so they must be final by now.
    if (samplers.variable != 0 ||
        (samplers.count == 0 && (textures.count != 0 || textures.variable != 0))) {
        m_total += DEFAULT_SAMPLER_SLOT;
    }
}

// Places the fixed classes in enum order and the variable class last, so that its elements can run
// past m_total without reaching another region. Classes with extra records must come before the
// class of GetExtraType() in that order, because the slots for their extra descriptors are
// reserved when that region is planned.
void SetLayout::Build()
{
    uint32_t extraCounter = 0;
    InsertDefaultSampler();
    DescriptorType variable = DESCRIPTOR_TYPE_NONE;
    for (uint32_t t = 0; t < DESCRIPTOR_TYPE_COUNT; ++t) {
        const auto type = static_cast<DescriptorType>(t);
        m_classes[t].extraIndex = NO_INDEX;
        if (m_classes[t].variable != 0) {
            // The variable class is placed after the loop but takes its extra index now. Otherwise
            // the region holding the extra descriptors would be sized without its slot, and its
            // index would miss the rebasing done there.
            if (DescriptorSetLayoutBase::HasExtraDescriptor(type) && ExistPerTypeDescriptor(type)) {
                m_classes[t].extraIndex = extraCounter++;
            }
            variable = type;
            continue;
        }
        BuildPerTypeLayout(type, extraCounter, true);
    }
    if (variable != DESCRIPTOR_TYPE_NONE) {
        // Passing false keeps BuildExtraDescriptor from handing out a second index over the one
        // assigned in the loop.
        BuildPerTypeLayout(variable, extraCounter, false);
    }
}

void SetLayout::BuildPerTypeLayout(DescriptorType type, uint32_t& extraCounter, bool assignLocation)
{
    // The round-up also happens for a class without descriptors. It changes nothing when the total
    // is already aligned, so a run of absent classes adds no padding beyond the first one.
    m_total = Utils::Pow2U32RoundUp(m_total, REGION_ALIGNMENT);
    if (type == DescriptorSetLayoutBase::GetExtraType()) {
        BuildUsedExtraType(type, extraCounter);
    } else {
        BuildNonUsedExtraType(type, extraCounter, assignLocation);
    }
}

void SetLayout::BuildNonUsedExtraType(DescriptorType type, uint32_t& extraCounter, bool assignLocation)
{
    if (!ExistPerTypeDescriptor(type)) {
        return;
    }
    BuildBaseDescriptor(type);
    if (DescriptorSetLayoutBase::HasExtraDescriptor(type)) {
        BuildExtraDescriptor(type, extraCounter, assignLocation);
    }
}

// Places a class at the current total and advances it by the fixed descriptors; a variable part is
// added per set by GetVariableDescriptorSize. The base index counts from the start of the set in
// units of this class's size, so the total must be a multiple of that size. At total 128, a class
// of three 32-byte descriptors gets offset 128 and index 4, and leaves the total at 224.
void SetLayout::BuildBaseDescriptor(DescriptorType type)
{
    const uint32_t size = DescriptorSetLayoutBase::GetDescriptorSize(type, false);
    // A zero size has to leave here, before the division below.
    if (!IsValidClass(type) || size == 0) {
        return;
    }
    ClassRecord& record = m_classes[type];
    record.baseMemoryOffset = m_total;
    record.baseIndex = m_total / size;
    m_total += size * record.count;
}

// Extra records have their own running total, which starts apart from the descriptors. The offset
// stored is relative to the extra area, whose position in the set is known only once the variable
// count is, through GetExtraMemoryOffset.
void SetLayout::BuildExtraDescriptor(DescriptorType type, uint32_t& extraCounter, bool assignLocation)
{
    ClassRecord& record = m_classes[type];
    m_extraTotal = Utils::Pow2U32RoundUp(m_extraTotal, DescriptorSetLayoutBase::GetExtraDescriptorAlignment(type));
    record.extraOffset = m_extraTotal;
    record.extraSize = DescriptorSetLayoutBase::GetExtraDescriptorSize(type) * record.count;
    if (assignLocation && record.count != 0) {
        record.extraIndex = extraCounter++;
    }
    m_extraTotal += record.extraSize;
}

// The uniform region opens with one extra descriptor per class that has
// extra records; each class's extra index becomes the 16-byte slot of its
// extra descriptor.
void SetLayout::BuildUsedExtraType(DescriptorType type, uint32_t& extraCounter)
{
    const uint32_t start = m_total;
    if (extraCounter != 0) {
        for (ClassRecord& record : m_classes) {
            if (record.extraIndex != NO_INDEX) {
                // Turns a class's ordinal into a slot counted from the start of the set. With
                // start 256 and two extra classes, ordinals 0 and 1 become slots 16 and 17, the
                // total moves to 288, and the class's own descriptors begin at index 18, which is
                // 288 / 16.
                record.extraIndex += start / EXTRA_DESCRIPTOR_SIZE;
            }
        }
        m_total += EXTRA_DESCRIPTOR_SIZE * extraCounter;
    }
    // The extra descriptors above are reserved even when the layout has no descriptor of this
    // class itself.
    if (ExistPerTypeDescriptor(type)) {
        ClassRecord& record = m_classes[type];
        record.baseMemoryOffset = m_total;
        record.baseIndex = start / EXTRA_DESCRIPTOR_SIZE + extraCounter;
        m_total += EXTRA_DESCRIPTOR_SIZE * record.count;
    }
}

uint32_t SetLayout::GetVariableDescriptorSize(uint32_t variableCount) const
{
    const DescriptorType type = GetVariableDescriptorType();
    if (variableCount == 0 || IsVariableInlineUniformBlock() || type == DESCRIPTOR_TYPE_NONE) {
        return 0;
    }
    // Each variable element takes one descriptor per plane. Ten elements of two planes at 32 bytes
    // add 640 bytes.
    return variableCount * DescriptorSetLayoutBase::GetDescriptorSize(type, false) * m_variablePlaneCount;
}

uint32_t SetLayout::GetVariableDescriptorExtraSize(uint32_t variableCount) const
{
    const DescriptorType type = GetVariableDescriptorType();
    if (variableCount == 0 || IsVariableInlineUniformBlock() || !DescriptorSetLayoutBase::HasExtraDescriptor(type)) {
        return 0;
    }
    return variableCount * DescriptorSetLayoutBase::GetExtraDescriptorSize(type) * m_variablePlaneCount;
}

// For a variable inline block the variable count is a number of bytes: 20 rounds up to 32.
uint32_t SetLayout::GetVariableIubSize(uint32_t variableCount) const
{
    return variableCount != 0 && IsVariableInlineUniformBlock()
               ? Utils::Pow2U32RoundUp(variableCount, INLINE_BLOCK_ALIGNMENT)
               : 0;
}

// Finds the alignment for the start of the extra area, which is that of the first class with
// records in it. Fixed classes are laid out there in enum order and the variable class follows
// them, so it decides only when no fixed class has records. The variable class counts with the
// set's own count, not the declared maximum.
uint32_t SetLayout::GetExtraDescriptorAlignment(uint32_t variableCount) const
{
    for (uint32_t t = 0; t < DESCRIPTOR_TYPE_COUNT; ++t) {
        const auto type = static_cast<DescriptorType>(t);
        if (DescriptorSetLayoutBase::HasExtraDescriptor(type) && m_classes[t].variable == 0 &&
            ExistPerTypeDescriptor(type)) {
            return DescriptorSetLayoutBase::GetExtraDescriptorAlignment(type);
        }
    }
    const DescriptorType variable = GetVariableDescriptorType();
    if (DescriptorSetLayoutBase::HasExtraDescriptor(variable) && variableCount + m_classes[variable].count != 0) {
        return DescriptorSetLayoutBase::GetExtraDescriptorAlignment(variable);
    }
    return 1;
}

// The extra area follows the variable descriptors, so it moves with the variable count. An offset
// into it holds only for sets allocated with the same count.
uint32_t SetLayout::GetExtraMemoryOffset(uint32_t variableCount) const
{
    return Utils::Pow2U32RoundUp(m_total + GetVariableDescriptorSize(variableCount),
                                 GetExtraDescriptorAlignment(variableCount));
}

uint32_t SetLayout::GetExtraMemorySize(uint32_t variableCount) const
{
    return m_extraTotal + GetVariableDescriptorExtraSize(variableCount);
}

uint32_t SetLayout::GetMemorySize(uint32_t variableCount, uint32_t iubSize) const
{
    // In GLES mode a set is just its descriptor regions; extra records, variable parts and inline
    // blocks are left out of the size.
    if (m_apiMode == ApiMode::GLES) {
        return m_total;
    }
    return GetMemorySizeInternal(variableCount, iubSize);
}

uint32_t SetLayout::GetMemorySizeInternal(uint32_t variableCount, uint32_t iubSize) const
{
    const uint32_t end = Utils::Pow2U32RoundUp(GetExtraMemoryOffset(variableCount) + GetExtraMemorySize(variableCount),
                                               REGION_ALIGNMENT);
    // NO_INDEX as the inline size asks for the end of the part before the inline blocks.
    // GetIubMemoryOffset uses this to find where they start.
    if (iubSize == NO_INDEX) {
        return end;
    }
    return Utils::Pow2U32RoundUp(end, UniformDescriptor::GetAlignment()) + iubSize +
           GetVariableIubSize(variableCount);
}

uint32_t SetLayout::GetIubMemoryOffset(uint32_t variableCount) const
{
    return Utils::Pow2U32RoundUp(GetMemorySize(variableCount, NO_INDEX), INLINE_BLOCK_ALIGNMENT);
}

uint32_t SetLayout::GetBindingExtraMemoryOffset(const DescriptorSetLayoutBinding& binding, DescriptorType type,
                                                uint32_t variableCount, uint32_t element) const
{
    if (!IsValidClass(type)) {
        return 0;
    }
    // Extra records run parallel to the class's descriptors, one per plane of each element. A
    // binding at location 4 with 3 planes has element 2 at record 4 + 2 * 3 = 10 of its class.
    return GetExtraMemoryOffset(variableCount) + m_classes[type].extraOffset +
           (binding.GetRegionLocation() + element * binding.GetPlaneCount()) *
               DescriptorSetLayoutBase::GetExtraDescriptorSize(type);
}

// Counts with the set's actual variable count, unlike ExistPerTypeDescriptor, which uses the
// declared maximum.
uint32_t SetLayout::GetPerTypeCount(DescriptorType type, uint32_t variableCount) const
{
    if (!IsValidClass(type)) {
        return 0;
    }
    return m_classes[type].count + (m_classes[type].variable != 0 ? variableCount : 0);
}

uint32_t SetLayout::GetPerTypeBaseIndex(DescriptorType type) const
{
    return IsValidClass(type) ? m_classes[type].baseIndex : 0;
}

uint32_t SetLayout::GetPerTypeBaseMemoryOffset(DescriptorType type) const
{
    return IsValidClass(type) ? m_classes[type].baseMemoryOffset : 0;
}

uint32_t SetLayout::GetExtraOffset(DescriptorType type) const
{
    return IsValidClass(type) ? m_classes[type].extraOffset : 0;
}

uint32_t SetLayout::GetExtraSize(DescriptorType type, uint32_t variableCount) const
{
    if (!IsValidClass(type)) {
        return 0;
    }
    const uint32_t variable = m_classes[type].variable != 0 ? GetVariableDescriptorExtraSize(variableCount) : 0;
    return m_classes[type].extraSize + variable;
}

uint32_t SetLayout::GetExtraIndex(DescriptorType type) const
{
    return IsValidClass(type) ? m_classes[type].extraIndex : NO_INDEX;
}

// ---- layouts ----------------------------------------------------------------------

DescriptorSetLayout::~DescriptorSetLayout()
{
    // The record belongs to the caller of InitInternal, so the pointer is dropped and nothing is
    // freed.
    m_pureSamplerInfo = nullptr;
    if (m_bindings == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < m_entryCount; ++i) {
        DescriptorSetLayoutBinding& entry = m_bindings[i];
        if (entry.m_immutableSamplers != nullptr) {
            // The array of pointers is owned by the entry, the samplers it points to are not. The
            // stored count is needed to delete the array.
            m_allocator.DeleteArray(entry.m_immutableSamplers, entry.m_immutableSamplerCount);
            entry.m_immutableSamplers = nullptr;
        }
    }
    m_allocator.DeleteArray(m_bindings, m_entryCount);
    m_bindings = nullptr;
}

ErrorCode DescriptorSetLayout::AllocateBindings(uint32_t count)
{
    m_bindings = m_allocator.NewArray<DescriptorSetLayoutBinding>(count);
    if (m_bindings == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_entryCount = count;
    return EC_SUCCESS;
}

// Runs in two passes: the first bounds the memory and sizes the table, the second fills the
// entries and counts descriptors by class. Regions are built after that, when the counts are
// final. A failure returns with the table partly filled, and the destructor releases what was
// allocated.
ErrorCode DescriptorSetLayout::Init(const DescriptorSetLayoutCreateInfo* info, const HostMemAllocator& allocator)
{
    m_allocator = allocator;
    m_setLayout.Init(ApiMode::VULKAN);
    for (uint32_t& count : m_perTypeCounts) {
        count = 0;
    }
    // A layout without bindings is valid: it succeeds with no table and no fixed plan, and its
    // size then comes from m_setLayout directly.
    if (info == nullptr || info->bindingCount == 0 || info->bindings == nullptr) {
        return EC_SUCCESS;
    }
    uint32_t highest = 0;
    uint32_t combined = 0;
    uint64_t bytes = PLAN_OVERHEAD_BOUND;
    bool updatedWhilePending = false;
    for (uint32_t i = 0; i < info->bindingCount; ++i) {
        const DescriptorSetLayoutBindingInfo& binding = info->bindings[i];
        // One binding that may be written while the set is in use is enough to clear m_cleanAtBind
        // for the whole layout.
        updatedWhilePending = updatedWhilePending ||
                              (BindingFlags(*info, i) & (FLAG_UPDATE_AFTER_BIND | FLAG_UPDATE_UNUSED_WHILE_PENDING)) != 0;
        if (binding.type < DESCRIPTOR_INDEX_COUNT) {
            m_perTypeCounts[binding.type] += binding.descriptorCount;
        }
        highest = binding.binding > highest ? binding.binding : highest;
        combined += binding.type == DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER ? 1 : 0;
        // Saturated, so that no number of bindings wraps it.
        bytes = std::min<uint64_t>(bytes + BindingBytesBound(binding), uint64_t{UINT32_MAX} + 1);
    }
    // The plan's offsets and sizes are 32-bit: a layout whose set memory
    // could pass that range would wrap to a short set that descriptor
    // writes then overrun.
    if (bytes * EXPANDED_FACTOR > UINT32_MAX) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "Descriptor set layout needs up to %llu bytes of set memory; refused.",
                       static_cast<unsigned long long>(bytes));
    }
    // Binding numbers are the application's whole u32 range: a table past
    // it would wrap to a short one indexed out of bounds, and no host could
    // hold it anyway.
    const uint64_t entries = uint64_t{highest} + 1 + combined;
    if (entries > UINT32_MAX) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_cleanAtBind = !updatedWhilePending;
    // Cannot wrap, because the check above has already refused a highest binding of UINT32_MAX.
    uint32_t nextSeparate = highest + 1;
    if (AllocateBindings(static_cast<uint32_t>(entries)) != EC_SUCCESS) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // The variable-count binding goes last whatever its place in the create
    // info, so that its elements follow every other binding of its class
    // and share no slot with them.
    uint32_t variableIndex = NO_INDEX;
    for (uint32_t i = 0; i < info->bindingCount; ++i) {
        // Only the first binding with the variable flag is held back; one found after it is set in
        // place as a fixed binding.
        if (variableIndex == NO_INDEX && IsVariableBinding(*info, i)) {
            variableIndex = i;
            continue;
        }
        if (SetBinding(*info, i, nextSeparate) != EC_SUCCESS) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    if (variableIndex != NO_INDEX) {
        // Must come before SetBinding for this binding, so that its elements are not added to the
        // fixed count and m_variableBinding already names it. Until this call m_variableBinding is
        // NO_INDEX, which is how SetBindingForMultiPlane tells fixed bindings from the variable
        // one.
        VariableDescriptorProc(info->bindings[variableIndex]);
        if (SetBinding(*info, variableIndex, nextSeparate) != EC_SUCCESS) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    UpdateDynamicOffsetIndex();
    // Locations inside a class were handed out while counting; the regions they are relative to
    // get their offsets here.
    m_setLayout.Build();
    BuildFixedPlan();
    return EC_SUCCESS;
}

// Caches what later queries would compute again. The first offsets do not depend on the variable
// count, since the variable region is last, and are stored for any layout. The total size and the
// extra offsets do depend on it, so a layout with a variable binding stops before them and leaves
// m_fixedPlanReady false.
void DescriptorSetLayout::BuildFixedPlan()
{
    for (uint32_t i = 0; i < m_entryCount; ++i) {
        DescriptorSetLayoutBinding& entry = m_bindings[i];
        const DescriptorType descriptorClass = DescriptorSetLayoutBase::ConvertDescrType(entry.GetType());
        entry.m_memoryOffset = ClassMemoryOffset(entry.GetType(), entry, 0, false);
        // Distance from one array element to the next: all planes of an element lie side by side.
        entry.m_elementBytes = entry.GetPlaneCount() * DescriptorSetLayoutBase::GetDescriptorSize(descriptorClass, false);
    }
    m_bindingOffsetsReady = true;
    m_fixedPlanReady = false;
    m_fixedExtraCount = 0;
    if (m_variableBinding != NO_INDEX) {
        return;
    }
    uint32_t none = 0;
    m_fixedMemorySize = m_setLayout.GetMemorySize(none, m_inlineUniformBlockSize);
    const uint32_t head = GetExtraMemoryHeadOffset(0);
    for (DescriptorTypeIndex type = 0; type < FIXED_EXTRA_TYPES; ++type) {
        m_fixedExtraSizes[type] = ClassExtraSize(type, 0);
        const uint32_t index = GetExtraDescriptorIndex(type, 0);
        // Types whose class has no extra records are skipped, so m_fixedExtras is filled without
        // gaps and m_fixedExtraCount is its length.
        if (index == NO_INDEX) {
            continue;
        }
        m_fixedExtras[m_fixedExtraCount++] = {index, head + GetExtraOffset(type), m_fixedExtraSizes[type]};
    }
    // An element's extra offset grows by the same step from one element
    // to the next.
    for (uint32_t i = 0; i < m_entryCount; ++i) {
        DescriptorSetLayoutBinding& entry = m_bindings[i];
        entry.m_extraOffset = ClassExtraMemoryOffset(entry.GetType(), entry, 0, 0);
        entry.m_extraElementBytes = ClassExtraMemoryOffset(entry.GetType(), entry, 0, 1) - entry.m_extraOffset;
    }
    m_fixedPlanReady = true;
}

void DescriptorSetLayout::VariableDescriptorProc(const DescriptorSetLayoutBindingInfo& binding)
{
    m_setLayout.SetVariableDescriptor(DescriptorSetLayoutBase::ConvertDescrType(binding.type),
                                      binding.descriptorCount,
                                      binding.type == DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK);
    m_variableBinding = binding.binding;
}

void DescriptorSetLayout::SetBindingBaseInfo(DescriptorSetLayoutBinding& entry, DescriptorTypeIndex type,
                                             uint32_t count)
{
    const DescriptorType descriptorClass = DescriptorSetLayoutBase::ConvertDescrType(type);
    entry.m_type = type;
    // Read before the count is added, which makes it the first free slot of the class. Texture
    // bindings of 3 and then 2 descriptors get locations 0 and 3.
    entry.m_regionLocation = m_setLayout.GetPerTypeFixedCount(descriptorClass);
    entry.m_bindingCount = count;
    if (type == DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK) {
        // A block takes one uniform descriptor whatever its size in bytes, and an empty block
        // takes none, while m_bindingCount keeps the bytes.
        m_setLayout.AddPerTypeCount(descriptorClass, count != 0 ? 1 : 0);
    } else {
        m_setLayout.AddPerTypeCount(descriptorClass, count);
    }
}

// Copies the pointers, not the samplers. The layout reads through them again in
// GetYuvConversionPlaneCount, so the samplers must still exist then. With no samplers given, the
// entry keeps a null array and the call succeeds.
ErrorCode DescriptorSetLayout::CopyImmutableSamplers(DescriptorSetLayoutBinding& entry,
                                                     const Sampler* const* samplers, uint32_t count)
{
    if (samplers == nullptr || count == 0) {
        return EC_SUCCESS;
    }
    entry.m_immutableSamplers = m_allocator.NewArray<const Sampler*>(count);
    if (entry.m_immutableSamplers == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    entry.m_immutableSamplerCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        entry.m_immutableSamplers[i] = samplers[i];
    }
    return EC_SUCCESS;
}

ErrorCode DescriptorSetLayout::SetBinding(const DescriptorSetLayoutCreateInfo& info, uint32_t index,
                                          uint32_t& nextSeparate)
{
    const DescriptorSetLayoutBindingInfo& binding = info.bindings[index];
    // The first pass of Init sized the table from the highest binding number, so this index is in
    // range.
    DescriptorSetLayoutBinding& entry = m_bindings[binding.binding];
    const bool updateAfterBind = (BindingFlags(info, index) & FLAG_UPDATE_AFTER_BIND) != 0;
    const bool isVariable = binding.binding == m_variableBinding;
    entry.m_canUpdateAfterBind = updateAfterBind;
    SetBindingBaseInfo(entry, binding.type, binding.descriptorCount);
    if (binding.type == DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK && binding.descriptorCount != 0) {
        // Offsets here are relative to the inline area. Blocks of 20 and 8 bytes get offsets 0 and
        // 32 and bring the area to 48 bytes.
        m_inlineUniformBlockSize = Utils::Pow2U32RoundUp(m_inlineUniformBlockSize, INLINE_BLOCK_ALIGNMENT);
        entry.m_inlineUniformBlockOffset = m_inlineUniformBlockSize;
        // A variable block gets an offset but adds no size: its bytes are added per set by
        // GetVariableIubSize. Since it is set last, no other block's offset depends on it.
        if (!isVariable) {
            m_inlineUniformBlockSize += Utils::Pow2U32RoundUp(binding.descriptorCount, INLINE_BLOCK_ALIGNMENT);
        }
        ++m_inlineUniformBlockCount;
    }
    if (binding.type == DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER) {
        entry.m_separateBindingIndex = nextSeparate;
        DescriptorSetLayoutBinding& sampler = m_bindings[nextSeparate];
        // The sampler half is counted in the sampler class at its full descriptorCount, even for a
        // variable binding, because only the texture class is marked variable then.
        SetBindingBaseInfo(sampler, DESCRIPTOR_INDEX_SAMPLER, binding.descriptorCount);
        sampler.m_canUpdateAfterBind = updateAfterBind;
        if (CopyImmutableSamplers(sampler, binding.immutableSamplers, binding.descriptorCount) != EC_SUCCESS) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        // Needs the immutable samplers copied just above, as the first of them decides the plane
        // count.
        SetBindingForMultiPlane(entry, sampler);
        ++nextSeparate;
        return EC_SUCCESS;
    }
    if (binding.type == DESCRIPTOR_INDEX_SAMPLER) {
        return CopyImmutableSamplers(entry, binding.immutableSamplers, binding.descriptorCount);
    }
    return EC_SUCCESS;
}

// Each element of a combined image sampler whose immutable sampler converts
// a multi-planar format owns one texture descriptor per plane.
void DescriptorSetLayout::SetBindingForMultiPlane(DescriptorSetLayoutBinding& texture,
                                                  const DescriptorSetLayoutBinding& sampler)
{
    if (sampler.m_immutableSamplers == nullptr || sampler.m_immutableSamplers[0] == nullptr) {
        return;
    }
    // The first immutable sampler speaks for the whole binding: its plane count and components
    // apply to every element.
    const SamplerYcbcrConversion* conversion = sampler.m_immutableSamplers[0]->GetSamplerYcbcrConversion();
    if (conversion == nullptr) {
        return;
    }
    texture.m_planeCount = FormatQuery::GetNumberOfPlanes(conversion->GetFormat());
    for (uint32_t i = 0; i < 4; ++i) {
        texture.m_yuvComponents[i] = conversion->GetComponents()[i];
    }
    if (texture.m_planeCount > 1) {
        // SetBindingBaseInfo already counted one plane per element, so only the others are added.
        // Two elements of three planes were counted as 2 and gain 2 * 2 = 4, so the next texture
        // binding starts 6 slots after this one. For a variable binding the call has no effect,
        // since its class count is frozen.
        m_setLayout.AddPerTypeCount(DESCRIPTOR_TYPE_TEXTURE, texture.m_bindingCount * (texture.m_planeCount - 1));
    }
    // True only while the variable binding is being set, since it is the last one. Its extra
    // planes are counted per set, through the plane count stored here.
    if (m_variableBinding != NO_INDEX) {
        m_setLayout.SetPerTypeVariableYuvNum(texture.m_planeCount);
    }
}

// Walks the table in binding-number order, which is the order Vulkan expects for the dynamic
// offsets at bind time. Binding 1 with two dynamic buffers and binding 3 with one get indices 0
// and 2, and m_dynCount ends at 3.
void DescriptorSetLayout::UpdateDynamicOffsetIndex()
{
    for (uint32_t i = 0; i < m_entryCount; ++i) {
        DescriptorSetLayoutBinding& entry = m_bindings[i];
        if (entry.IsDynamic()) {
            entry.m_dynOffsetIndex = m_dynCount;
            m_dynCount += entry.m_bindingCount;
        }
    }
}

// Makes a layout of one type where each entry is a single descriptor at its own location. Build is
// not run, so no extra descriptor slot is assigned and no extra records are planned.
ErrorCode DescriptorSetLayout::InitInternal(DescriptorTypeIndex type, uint32_t count,
                                            const HostMemAllocator& allocator)
{
    m_allocator = allocator;
    if (AllocateBindings(count) != EC_SUCCESS) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        m_bindings[i].m_type = type;
        m_bindings[i].m_bindingCount = 1;
        m_bindings[i].m_regionLocation = i;
    }
    if (type < DESCRIPTOR_INDEX_COUNT) {
        m_perTypeCounts[type] = count;
    }
    m_setLayout.Init(ApiMode::VULKAN);
    const DescriptorType descriptorClass = DescriptorSetLayoutBase::ConvertDescrType(type);
    m_setLayout.AddPerTypeCount(descriptorClass, count);
    // Has to follow AddPerTypeCount, whose counts it reads, and precede BuildBaseDescriptor, so
    // that the descriptors start behind the slot. For textures the region then begins at byte 128.
    m_setLayout.InsertDefaultSampler();
    m_setLayout.BuildBaseDescriptor(descriptorClass);
    BuildFixedPlan();
    return EC_SUCCESS;
}

// Makes a layout from bindings whose locations are already chosen, all in one class. No
// default-sampler slot is added, and the region has to cover the highest location in use rather
// than the sum of the counts.
ErrorCode DescriptorSetLayout::InitInternal(const CreateLayoutInfo& info, const DescriptorSetLayoutBinding* bindings,
                                            uint32_t bindingCount, const HostMemAllocator& allocator,
                                            const PureSamplerInfo* pure)
{
    m_allocator = allocator;
    m_apiMode = info.apiMode;
    m_descriptorType = info.type;
    m_shaderKind = info.shaderKind;
    if (AllocateBindings(bindingCount) != EC_SUCCESS) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Starts at 1 so that the region is never empty, even with no bindings.
    uint32_t slots = 1;
    for (uint32_t i = 0; i < bindingCount; ++i) {
        // Programs hand bindings without owned samplers; the copy owns none.
        m_bindings[i] = bindings[i];
        m_bindings[i].m_immutableSamplers = nullptr;
        m_bindings[i].m_immutableSamplerCount = 0;
        // One past the binding's last slot: location 3 with 2 descriptors ends at 5. Gaps between
        // locations are covered as well.
        const uint32_t end = bindings[i].m_regionLocation + bindings[i].m_bindingCount;
        slots = end > slots ? end : slots;
    }
    m_setLayout.Init(info.apiMode);
    if (pure != nullptr) {
        // The record starts with its entry count.
        slots += *reinterpret_cast<const uint32_t*>(pure);
        // Kept by pointer and not copied, so the record has to outlive this layout.
        m_pureSamplerInfo = pure;
    }
    m_setLayout.AddPerTypeCount(info.type, slots);
    m_setLayout.BuildBaseDescriptor(info.type);
    m_setLayout.SetBindlessMode(slots > MAX_BOUND_SLOTS);
    BuildFixedPlan();
    return EC_SUCCESS;
}

// ---- queries ----------------------------------------------------------------------

uint32_t DescriptorSetLayout::GetBindingMemoryIndex(uint32_t binding) const
{
    const DescriptorType type = DescriptorSetLayoutBase::ConvertDescrType(m_bindings[binding].GetType());
    return m_setLayout.GetPerTypeBaseIndex(type) + m_bindings[binding].GetRegionLocation();
}

uint32_t DescriptorSetLayout::GetCombineSeparateLocation(uint32_t binding) const
{
    const uint32_t separate = m_bindings[binding].GetSeparateBindingIndex();
    // The separate index is itself a position in the table, so the sampler half is looked up like
    // any binding.
    return separate == NO_INDEX ? NO_INDEX : GetBindingMemoryIndex(separate);
}

// Returns 0 when the binding has no conversion, which GetPlaneCount alone does not tell apart from
// a conversion of a one-plane format.
uint32_t DescriptorSetLayout::GetYuvConversionPlaneCount(uint32_t binding) const
{
    const uint32_t separate = m_bindings[binding].GetSeparateBindingIndex();
    if (separate == NO_INDEX) {
        return 0;
    }
    const DescriptorSetLayoutBinding& sampler = m_bindings[separate];
    if (sampler.m_immutableSamplers == nullptr || sampler.m_immutableSamplers[0] == nullptr ||
        sampler.m_immutableSamplers[0]->GetSamplerYcbcrConversion() == nullptr) {
        return 0;
    }
    return m_bindings[binding].GetPlaneCount();
}

uint32_t DescriptorSetLayout::ClassMemoryOffset(DescriptorTypeIndex type, const DescriptorSetLayoutBinding& entry,
                                                uint32_t element, bool expanded) const
{
    const DescriptorType descriptorClass = DescriptorSetLayoutBase::ConvertDescrType(type);
    // With a region at 256, location 4, 3 planes and 32-byte descriptors, element 2 lies at 256 +
    // (4 + 2 * 3) * 32 = 576.
    return m_setLayout.GetPerTypeBaseMemoryOffset(descriptorClass) +
           (entry.GetRegionLocation() + element * entry.GetPlaneCount()) *
               DescriptorSetLayoutBase::GetDescriptorSize(descriptorClass, expanded);
}

uint32_t DescriptorSetLayout::ClassExtraMemoryOffset(DescriptorTypeIndex type, const DescriptorSetLayoutBinding& entry,
                                                     uint32_t variableCount, uint32_t element) const
{
    return m_setLayout.GetBindingExtraMemoryOffset(entry, DescriptorSetLayoutBase::ConvertDescrType(type),
                                                   variableCount, element);
}

uint32_t DescriptorSetLayout::GetBindingInlineUniformBlockoffset(uint32_t binding, uint32_t variableCount) const
{
    const uint32_t offset = m_bindings[binding].GetInlineUniformBlockoffset();
    if (offset == NO_INDEX) {
        return NO_INDEX;
    }
    // The stored offset is relative to the inline area, whose start moves with the variable count
    // because the variable descriptors lie before it.
    return m_setLayout.GetIubMemoryOffset(variableCount) + offset;
}

uint32_t DescriptorSetLayout::GetExtraDescriptorIndex(DescriptorTypeIndex type, uint32_t variableCount) const
{
    const DescriptorType descriptorClass = DescriptorSetLayoutBase::ConvertDescrType(type);
    // Build gave the variable class a slot based on its declared maximum. A set allocated with
    // none of these elements, in a class without fixed ones, has no records to describe, so it
    // reports no slot.
    if (m_setLayout.GetVariableDescriptorType() == descriptorClass &&
        m_setLayout.GetPerTypeCount(descriptorClass, variableCount) == 0) {
        return NO_INDEX;
    }
    return m_setLayout.GetExtraIndex(descriptorClass);
}

uint32_t DescriptorSetLayout::GetExtraOffset(DescriptorTypeIndex type) const
{
    return m_setLayout.GetExtraOffset(DescriptorSetLayoutBase::ConvertDescrType(type));
}

uint32_t DescriptorSetLayout::ClassExtraSize(DescriptorTypeIndex type, uint32_t variableCount) const
{
    return m_setLayout.GetExtraSize(DescriptorSetLayoutBase::ConvertDescrType(type), variableCount);
}

// The count is also an output: it is set to 0 when the layout has no variable binding, so callers
// may pass any value and go on using the result. The cached size is used when the plan is fixed.
uint32_t DescriptorSetLayout::GetMemorySize(uint32_t& variableCount, bool expanded) const
{
    if (m_variableBinding == NO_INDEX) {
        variableCount = 0;
    }
    const uint32_t size = m_fixedPlanReady ? m_fixedMemorySize
                                           : m_setLayout.GetMemorySize(variableCount, m_inlineUniformBlockSize);
    return expanded ? size * 2 : size;
}

void DescriptorSetLayout::GetDescriptorCountInfo(uint32_t (&counts)[DESCRIPTOR_INDEX_COUNT], uint32_t& inlineBlocks,
                                                 uint32_t variableCount) const
{
    inlineBlocks = m_inlineUniformBlockCount;
    for (uint32_t i = 0; i < DESCRIPTOR_INDEX_COUNT; ++i) {
        counts[i] = m_perTypeCounts[i];
    }
    if (m_variableBinding != NO_INDEX) {
        const DescriptorSetLayoutBinding& entry = m_bindings[m_variableBinding];
        if (entry.GetType() < DESCRIPTOR_INDEX_COUNT) {
            // The totals include the variable binding at its declared maximum, so that is swapped
            // for the allocated count. Four fixed descriptors and a variable 100 allocated as 10
            // give 104 - 100 + 10 = 14.
            counts[entry.GetType()] = counts[entry.GetType()] - entry.GetBindingCount() + variableCount;
        }
    }
}

uint32_t DescriptorSetLayout::GetDynamicOffsetIndex(uint32_t binding, uint32_t element, uint32_t variableCount) const
{
    const DescriptorSetLayoutBinding& entry = m_bindings[binding];
    // A binding that is not dynamic, or has no descriptors in this set, owns no dynamic offset.
    // The element is not checked against the count.
    if (!entry.IsDynamic() || GetBindingCount(binding, variableCount) == 0) {
        return NO_INDEX;
    }
    return entry.GetDynOffsetIndex() + element;
}

}  // namespace Core
