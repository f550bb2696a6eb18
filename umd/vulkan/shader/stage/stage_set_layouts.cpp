/*
 * Turns a stage's compiler symbol lists into descriptor set layouts, filed by descriptor category,
 * for the modes other than Vulkan. GenerateDescriptorSetLayout allocates a zeroed block of layout
 * pointers, lets the makers fill its slots in turn and puts the block in the caller's table only
 * after the last of them succeeds. A maker first gathers bindings in a temporary vector, then
 * passes them to DescriptorSetLayout::InitInternal; without bindings the slot stays null. The
 * first error ends the sequence, and ReleaseSetLayoutBlock takes back what was made.
 */
#include "umd/vulkan/shader/stage/stage_set_layouts.h"

#include "umd/utils/containers/vector.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/shader/stage/chunk_records.h"
#include "umd/vulkan/shader/stage/stage_uniforms.h"

namespace Core {
namespace {

using Bindings = Utils::Vector<DescriptorSetLayoutBinding>;

// Plane index of a binding whose symbol has no plane semantics; all ones cannot collide with a
// real plane, which is 0 to 2.
constexpr uint32_t PLANE_NONE = 0xFFFFFFFFu;

// Blocks of a buffer-like symbol: each element of an array of blocks counts.
uint32_t BlockCount(const cmpbe_chunk_type& type)
{
    // The length counts only if the element has members: an array of 4 blocks gives 4 * 1 = 4,
    // while an array of 4 floats fails the test and stays one block.
    if (type.array != nullptr && type.array->element != nullptr && type.array->element->members != nullptr) {
        return type.array->length * BlockCount(*type.array->element);
    }
    return 1;
}

// Leaves of a symbol: members and arrays add up their parts, a matrix
// counts its columns.
uint32_t LeafCount(const cmpbe_chunk_type& type)
{
    // Arrays are unwrapped before members and matrices are looked at. An array of 3 structs, each
    // with a four-column matrix and a scalar, gives 3 * (4 + 1) = 15.
    if (type.array != nullptr && type.array->element != nullptr) {
        return type.array->length * LeafCount(*type.array->element);
    }
    if (type.members != nullptr) {
        uint32_t count = 0;
        const auto* bytes = reinterpret_cast<const uint8_t*>(type.members->members);
        for (uint32_t i = 0; i < type.members->member_count && bytes != nullptr; ++i) {
            // Member records lie CMPBE_CHUNK_MEMBER_STRIDE bytes apart, so the address is computed
            // in bytes instead of by indexing the typed pointer.
            const auto* member = reinterpret_cast<const cmpbe_chunk_member*>(bytes + i * CMPBE_CHUNK_MEMBER_STRIDE);
            count += LeafCount(member->type);
        }
        return count;
    }
    if (type.matrix != nullptr) {
        return type.matrix->column_count;
    }
    return 1;
}

// A linear scan, used for uniform buffers only, where several symbols can resolve to the same
// location.
bool BindingExists(const Bindings& bindings, uint32_t location)
{
    for (uint64_t i = 0; i < bindings.Size(); ++i) {
        if (bindings[i].GetRegionLocation() == location) {
            return true;
        }
    }
    return false;
}

// Appends to `out` without clearing it, so that MakeLayout can join several lists in one layout.
// How the location is derived depends on the descriptor type: the URT index for uniform buffers,
// the list position or the low 16 bits for samplers and sampled images, the symbol's own location
// for the rest.
ErrorCode CollectBindings(const cmpbe_chunk_SSYM& list, DescriptorTypeIndex type, ApiMode mode, bool shortLocations,
                          Bindings& out)
{
    const bool bufferLike = type == DESCRIPTOR_INDEX_UNIFORM_BUFFER || type == DESCRIPTOR_INDEX_STORAGE_BUFFER;
    const bool samplerLike = type == DESCRIPTOR_INDEX_SAMPLER || type == DESCRIPTOR_INDEX_SAMPLED_IMAGE;
    const bool indexAsLocation = samplerLike && shortLocations;
    for (uint32_t i = 0; i < list.count; ++i) {
        const cmpbe_chunk_SYMB& symbol = list.symbols[i];
        // With short locations a sampler's location is its position in the list, so invalid
        // symbols get a binding too and the locations run from 0 to count - 1 without gaps.
        if (!IsValidSymb(symbol) && !indexAsLocation) {
            continue;
        }
        uint32_t location = symbol.location;
        uint32_t plane = PLANE_NONE;
        if (type == DESCRIPTOR_INDEX_UNIFORM_BUFFER) {
            location = GetUboIndex(symbol, {mode, shortLocations});
            // Uniforms of the GLES interface URT belong to no set. For a repeated URT index the
            // first symbol makes the binding and its block count stands.
            if (location == URT_GLES_INTERFACE || BindingExists(out, location)) {
                continue;
            }
        } else if (samplerLike) {
            // Otherwise only the low half is the location: 0x00020005 gives 5.
            location = indexAsLocation ? i : location & 0xFFFF;
            plane = symbol.semantics >= CMPBE_SEMANTICS_PLANE_0 && symbol.semantics <= CMPBE_SEMANTICS_PLANE_2
                        ? symbol.semantics - CMPBE_SEMANTICS_PLANE_0
                        : PLANE_NONE;
        }
        DescriptorSetLayoutBinding binding;
        binding.SetType(type);
        // Buffers must count blocks: the leaf count of a uniform block would be its number of
        // members, not of descriptors.
        binding.SetBindingCount(bufferLike ? BlockCount(symbol.type) : LeafCount(symbol.type));
        binding.SetRegionLocation(location);
        binding.SetPlaneIndex(plane);
        if (!out.PushBack(binding)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    return EC_SUCCESS;
}

// Pairs a borrowed symbol list with the type its bindings get. The type is kept apart from the
// list because the same samplers are listed once as samplers and once as sampled images.
struct ListOfType {
    const cmpbe_chunk_SSYM* list;
    DescriptorTypeIndex type;
};

// One layout from the bindings of `lists`, stored at the first list's
// category; nothing when no symbol gives a binding.
ErrorCode MakeLayout(const HostMemAllocator& allocator, ShaderKind kind, ApiMode mode, bool shortLocations,
                     std::initializer_list<ListOfType> lists, const PureSamplerInfo* pure, SetLayoutBlock& block)
{
    Bindings bindings(allocator);
    for (const ListOfType& entry : lists) {
        const ErrorCode result = CollectBindings(*entry.list, entry.type, mode, shortLocations, bindings);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    if (bindings.Size() == 0) {
        return EC_SUCCESS;
    }
    // The first list decides the slot even if only a later one gave bindings, so GLES storage
    // buffers are found under the category of the storage images.
    const DescriptorType category = DescriptorSetLayoutBase::ConvertDescrType(lists.begin()->type);
    auto* layout = allocator.NewObject<DescriptorSetLayout>();
    if (layout == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const CreateLayoutInfo info{category, kind, mode};
    const ErrorCode result = layout->InitInternal(info, bindings.Data(), static_cast<uint32_t>(bindings.Size()),
                                                  allocator, pure);
    // The block does not hold the layout yet, so the caller's release would miss it and it has to
    // be deleted here.
    if (result != EC_SUCCESS) {
        allocator.DeleteObject(layout);
        return result;
    }
    block[category % DESCRIPTOR_TYPE_COUNT] = layout;
    return EC_SUCCESS;
}

// The base kind of an image symbol, through arrays and the first member of
// an interface block.
uint32_t BaseKind(const cmpbe_chunk_type& type)
{
    // An array of interface blocks resolves to the kind of the block's first member; later members
    // are not looked at. A type without a base gives 0.
    if (type.array != nullptr && type.array->element != nullptr) {
        return BaseKind(*type.array->element);
    }
    if (type.interface_members != nullptr && type.interface_members->member_count != 0 &&
        type.interface_members->members != nullptr) {
        return BaseKind(type.interface_members->members[0].type);
    }
    return type.base != nullptr ? type.base->kind : 0;
}

// Decides between the two layouts of MakeImageLayouts. Any kind not listed here, including the 0
// of a type without a base, goes to the storage layout.
bool IsSampledImageKind(uint32_t kind)
{
    return (kind >= 15 && kind <= 20) || kind == 69 || kind == 72;
}

// The compute-binary mode's images: sampled ones in the texture layout,
// the rest in the storage layout, which is made first.
ErrorCode MakeImageLayouts(const HostMemAllocator& allocator, ShaderKind kind, ApiMode mode,
                           const cmpbe_chunk_SSYM& images, SetLayoutBlock& block)
{
    // One pass sorts the symbols into two vectors, then each vector that is not empty becomes a
    // layout of its own category.
    Bindings storage(allocator);
    Bindings textures(allocator);
    for (uint32_t i = 0; i < images.count; ++i) {
        const cmpbe_chunk_SYMB& symbol = images.symbols[i];
        if (!IsValidSymb(symbol)) {
            continue;
        }
        const bool sampled = IsSampledImageKind(BaseKind(symbol.type));
        DescriptorSetLayoutBinding binding;
        binding.SetType(sampled ? DESCRIPTOR_INDEX_SAMPLED_IMAGE : DESCRIPTOR_INDEX_STORAGE_IMAGE);
        binding.SetBindingCount(LeafCount(symbol.type));
        binding.SetRegionLocation(symbol.location);
        binding.SetPlaneIndex(PLANE_NONE);
        if (!(sampled ? textures : storage).PushBack(binding)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    // If the texture layout fails, the storage layout is already in the block and is left for the
    // caller to release.
    for (Bindings* bindings : {&storage, &textures}) {
        if (bindings->Size() == 0) {
            continue;
        }
        const DescriptorType category = bindings == &storage ? DESCRIPTOR_TYPE_IMAGE : DESCRIPTOR_TYPE_TEXTURE;
        auto* layout = allocator.NewObject<DescriptorSetLayout>();
        if (layout == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        const ErrorCode result = layout->InitInternal({category, kind, mode}, bindings->Data(),
                                                      static_cast<uint32_t>(bindings->Size()), allocator, nullptr);
        if (result != EC_SUCCESS) {
            allocator.DeleteObject(layout);
            return result;
        }
        block[category] = layout;
    }
    return EC_SUCCESS;
}

}  // namespace

// The block has to come from the same allocator. The pointer is taken by reference and cleared, so
// a second call returns at once.
void ReleaseSetLayoutBlock(const HostMemAllocator& allocator, DescriptorSetLayout**& block)
{
    if (block == nullptr) {
        return;
    }
    for (uint32_t category = 0; category < DESCRIPTOR_TYPE_COUNT; ++category) {
        allocator.DeleteObject(block[category]);
        block[category] = nullptr;
    }
    allocator.Free(block);
    block = nullptr;
}

ErrorCode GenerateDescriptorSetLayout(const HostMemAllocator& allocator, ShaderKind kind, ApiMode mode,
                                      DescriptorSetLayout** (&table)[SHADER_KIND_COUNT],
                                      const cmpbe_chunk_CMMN& common, const PureSamplerInfo* pure,
                                      bool shortLocations)
{
    // The kind is range-checked before it indexes the table. Success therefore does not promise
    // that table[kind] is set.
    if (mode == ApiMode::VULKAN || kind >= SHADER_KIND_COUNT || table[kind] != nullptr) {
        return EC_SUCCESS;
    }
    auto** array = static_cast<DescriptorSetLayout**>(allocator.Allocate(sizeof(SetLayoutBlock), alignof(void*)));
    if (array == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    (void)memset_s(array, sizeof(SetLayoutBlock), 0, sizeof(SetLayoutBlock));
    // The makers write only the slots they have bindings for, so the zeroes stand for "no layout",
    // and the release after a failure relies on them.
    SetLayoutBlock& block = *reinterpret_cast<SetLayoutBlock*>(array);
    ErrorCode result =
        MakeLayout(allocator, kind, mode, shortLocations, {{&common.uniforms, DESCRIPTOR_INDEX_UNIFORM_BUFFER}},
                   nullptr, block);
    if (result == EC_SUCCESS) {
        // Only the sampler layout receives the pure samplers; the other calls pass null.
        result = MakeLayout(allocator, kind, mode, shortLocations, {{&common.samplers, DESCRIPTOR_INDEX_SAMPLER}},
                            pure, block);
    }
    // GLES joins images and storage buffers in one layout and reads the sampler list a second time
    // for its textures. The other mode takes its textures from the image list, split by base kind.
    if (result == EC_SUCCESS && mode == ApiMode::GLES) {
        result = MakeLayout(allocator, kind, mode, shortLocations,
                            {{&common.images, DESCRIPTOR_INDEX_STORAGE_IMAGE},
                             {&common.storage_buffers, DESCRIPTOR_INDEX_STORAGE_BUFFER}},
                            nullptr, block);
        if (result == EC_SUCCESS) {
            result = MakeLayout(allocator, kind, mode, shortLocations,
                                {{&common.samplers, DESCRIPTOR_INDEX_SAMPLED_IMAGE}}, nullptr, block);
        }
    } else if (result == EC_SUCCESS) {
        result = MakeImageLayouts(allocator, kind, mode, common.images, block);
    }
    if (result != EC_SUCCESS) {
        // The layouts made before the failure go with the block.
        ReleaseSetLayoutBlock(allocator, array);
        return result;
    }
    // Stored last, so a failed call leaves the entry null and a later call can try again.
    table[kind] = array;
    return EC_SUCCESS;
}

}  // namespace Core
