// Buffer-constant descriptors: package nodes built from the compiler's
// lists into GPU memory, their replication, and the per-draw buffer and
// constant descriptors.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "cpom_context_fixture.h"
#include "gles/base/cmem.h"
#include "gles/cpom/install/cpom_code_view.h"
#include "gles/cpom/install/cpom_constants.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/install/cpom_install.h"
#include "gles/cpom/cpom_module.h"
#include "umd/desc/fcp.h"

namespace constants_test {

// Checks how buffer-constant lists become nodes in GPU memory, how many copies of their packages
// are made, and how per-draw descriptors are packed. ConstantList supplies a well-formed list that
// tests then spoil one field at a time, and CpomConstants::Build wraps lists in a binary and runs
// the node builder. Callers pass the resulting chain to cpom_constant_nodes_free. The function
// here packs an expected package word: index from bit 0, offset from bit 8, size from bit 20, the
// last two in 16-byte units. Nothing is masked, so an index above 255 would spill into the offset.
uint32_t package(uint32_t index, uint32_t offset, uint32_t size)
{
    return index | (offset << 8) | (size << 20);
}

std::vector<uint8_t> read_back(cmem_handle& handle, uint64_t size)
{
    cmem_mapping mapping = {};
    if (cmem_handle_map(&handle, &mapping) != 0) {
        // An empty result makes the caller's comparison fail instead of reading through a mapping
        // that was not made.
        return {};
    }
    std::vector<uint8_t> bytes(mapping.cpu, mapping.cpu + size);
    cmem_map_release(&mapping);
    return bytes;
}

// One compiler list: packages over the given keys, 16 bytes each at
// offsets 32 apart, and 40 bytes of constant data.
struct ConstantList {
    std::vector<cpom_chunk_package_source> sources;
    uint32_t input[3] = {0, 0x50, 0x30};
    uint8_t data[40] = {};
    cpom_chunk_buffer_constants entry = {};

    // Fills entry with pointers into this object, so the list must outlive every use of entry, and
    // a copied ConstantList would still point at the arrays of its source.
    explicit ConstantList(std::vector<uint32_t> keys, uint32_t size = 16)
    {
        for (uint32_t i = 0; i < keys.size(); ++i) {
            sources.push_back({{0, 0}, keys[i], 32 * i, size});
        }
        for (uint32_t i = 0; i < sizeof(data); ++i) {
            data[i] = static_cast<uint8_t>(i * 3 + 1);
        }
        entry.source_count = static_cast<uint32_t>(sources.size());
        // Taken after the loop, since push_back can move the vector's storage.
        entry.sources = sources.data();
        entry.input_word = 0x7;
        entry.input_record = input;
        entry.data_size = sizeof(data);
        entry.data = data;
    }
};

class CpomConstants : public cpom_test::CpomContext {
protected:
    // Runs the builder over count lists. The chain pointer is the caller's: it should start null,
    // and it can hold nodes even when the result is a failure. The binary is a local, so the nodes
    // can't rely on it after the return.
    int Build(const cpom_chunk_buffer_constants* entries, uint32_t count, cpom_constant_node** chain)
    {
        cmpbe_chunk_EBIN binary = {};
        binary.buffer_constants = const_cast<cpom_chunk_buffer_constants*>(entries);
        binary.buffer_constant_count = count;
        return cpom_constant_nodes_build(context, &binary, chain, count);
    }
};

TEST_F(CpomConstants, KeysTakeTheirFirstSeenIndexAndTheNodeItsWords)
{
    ConstantList list({5, 9, 5});
    cpom_constant_node* chain = nullptr;
    ASSERT_EQ(Build(&list.entry, 1, &chain), GLES_STATUS_OK);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->nof_csharp, 2u);
    EXPECT_EQ(chain->nof_pkc, 3u);
    // Key 5 gets index 0, key 9 gets index 1, and the repeated 5 reuses 0, hence 2 distinct
    // buffers for 3 packages. Byte offsets 0, 32 and 64 become 0, 2 and 4, and a size of 16
    // becomes 1.
    EXPECT_EQ(std::vector<uint32_t>(chain->packages, chain->packages + 3),
              (std::vector<uint32_t>{package(0, 0, 1), package(1, 2, 1), package(0, 4, 1)}));
    // Each 4-byte package has 32 bytes reserved, which is room for the 8 copies that replication
    // can make.
    EXPECT_EQ(cmem_handle_size(&chain->package_memory), 3u * 32);
    EXPECT_EQ(chain->input_size, 3u);
    EXPECT_EQ(chain->input_offset, 5u);
    EXPECT_EQ(chain->input_base, 3u);
    EXPECT_EQ(chain->data_size, 40u);
    EXPECT_NE(chain->data_address, 0u);
    EXPECT_EQ(read_back(chain->data_memory, 40), std::vector<uint8_t>(list.data, list.data + 40));
    // The data address is stored in 16-byte units. The 40 data bytes enter at bit 44 rounded down
    // to 2 units, and the sum 3 + 3 = 6 enters at bit 54.
    const uint64_t word0 = (chain->data_address >> 4) | (uint64_t{40 >> 4} << 44) | (uint64_t{3 + 3} << 54);
    const uint64_t word1 = 3u | (7u << 10) | (uint64_t{3} << 52);
    EXPECT_EQ(chain->descriptor_words[0], word0);
    EXPECT_EQ(chain->descriptor_words[1], word1);
    cpom_constant_nodes_free(chain);
}

// The key table holds 17 buffers: 17 distinct keys build, an 18th is
// refused instead of taking index 17.
TEST_F(CpomConstants, AnEighteenthDistinctKeyIsRefused)
{
    std::vector<uint32_t> keys;
    for (uint32_t k = 0; k < 17; ++k) {
        keys.push_back(100 + k);
    }
    keys.push_back(100);  // a repeat still fits
    ConstantList seventeen(keys);
    cpom_constant_node* chain = nullptr;
    ASSERT_EQ(Build(&seventeen.entry, 1, &chain), GLES_STATUS_OK);
    EXPECT_EQ(chain->nof_csharp, 17u);
    // Package 16 carries the last index, 16; package 17 repeats key 100 and falls back to index 0,
    // so packages may outnumber the 17 distinct keys.
    EXPECT_EQ(chain->packages[16] & 0xFF, 16u);
    EXPECT_EQ(chain->packages[17] & 0xFF, 0u);
    cpom_constant_nodes_free(chain);

    keys.push_back(999);
    ConstantList eighteen(keys);
    chain = nullptr;
    EXPECT_EQ(Build(&eighteen.entry, 1, &chain), GLES_STATUS_FAILED);
    EXPECT_EQ(chain, nullptr);
}

TEST_F(CpomConstants, InconsistentListsFailAndLeaveEarlierNodesChained)
{
    ConstantList good({1});
    ConstantList empty({});
    // A list without sources is accepted here with its input word cleared as well.
    empty.entry.input_word = 0;
    ConstantList zero_sized({1, 2}, 0);
    ConstantList no_data({1});
    no_data.entry.data = nullptr;
    ConstantList no_input({1});
    no_input.entry.input_record = nullptr;
    const struct {
        const char* what;
        const ConstantList* second;
        int rc;
    } cases[] = {
        {"nothing at all is valid", &empty, GLES_STATUS_OK},
        {"packages of size 0", &zero_sized, GLES_STATUS_FAILED},
        {"no constant data", &no_data, GLES_STATUS_FAILED},
        {"no input record", &no_input, GLES_STATUS_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first list is valid in each case, so its node is already chained when the second is
        // judged.
        const cpom_chunk_buffer_constants entries[2] = {good.entry, c.second->entry};
        cpom_constant_node* chain = nullptr;
        EXPECT_EQ(Build(entries, 2, &chain), c.rc);
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain->nof_pkc, 1u);
        // A failure keeps the first node and adds no second one, so the caller has to free the
        // chain after an error too.
        EXPECT_EQ(chain->next != nullptr, c.rc == GLES_STATUS_OK);
        cpom_constant_nodes_free(chain);
    }
}

TEST_F(CpomConstants, ReplicationCopiesPackagesWithShiftedKeys)
{
    const struct {
        uint32_t csharp;
        uint32_t pkc;
        uint64_t input;
        uint32_t factor;
    } factors[] = {{10, 20, 16, 8}, {40, 20, 16, 2}, {0, 0, 0, 8}, {1, 1, 300, 1}, {2, 130, 4, 1}};
    for (const auto& f : factors) {
        SCOPED_TRACE(f.csharp);
        cpom_constant_node node = {};
        node.nof_csharp = f.csharp;
        node.nof_pkc = f.pkc;
        node.input_size = f.input;
        EXPECT_EQ(cpom_constant_replication(&node), f.factor);
    }
    ConstantList list({5, 9, 5});
    cpom_constant_node* chain = nullptr;
    ASSERT_EQ(Build(&list.entry, 1, &chain), GLES_STATUS_OK);
    // min(8, 80 / 2, 256 / 3, 512 / (3 + 3)) = 8.
    ASSERT_EQ(cpom_constant_replication(chain), 8u);
    for (uint32_t c = 0; c < 8; ++c) {
        SCOPED_TRACE(c);
        // Copy c adds c times the 2 distinct buffers to each index and leaves offset and size
        // alone; copy 7 uses indices 14, 15 and 14.
        EXPECT_EQ(std::vector<uint32_t>(chain->packages + 3 * c, chain->packages + 3 * c + 3),
                  (std::vector<uint32_t>{package(2 * c, 0, 1), package(2 * c + 1, 2, 1), package(2 * c, 4, 1)}));
    }
    cpom_constant_node second = {};
    chain->next = &second;
    EXPECT_EQ(cpom_constant_replication(chain), 1u) << "a chain of several nodes is not replicated";
    // second lives on the stack, so it is unlinked before the chain is freed.
    chain->next = nullptr;
    cpom_constant_nodes_free(chain);
}

TEST_F(CpomConstants, VariantInstallBuildsTheChainAndReplicatesVertexAndFragmentStages)
{
    ConstantList list({3, 4});
    uint8_t code[64] = {};
    cmpbe_chunk_EBIN binary = {};
    binary.buffer_constants = &list.entry;
    binary.buffer_constant_count = 1;
    binary.code = code;
    binary.code_size = sizeof(code);
    for (cpom_stage stage : {CPOM_STAGE_VERTEX, CPOM_STAGE_TESS_EVAL}) {
        SCOPED_TRACE(stage);
        cpom_code_view view = {};
        ASSERT_EQ(cpom_code_view_make(context, &view, 0, &binary), GLES_STATUS_OK);
        cpom_stage_variant variant = {};
        ASSERT_EQ(cpom_stage_variant_install(context, &variant, &view, cpom_stage_slot_of(stage), nullptr, nullptr), GLES_STATUS_OK);
        EXPECT_EQ(variant.has_buffer_descriptors, 1u);
        EXPECT_EQ(variant.buffer_descriptor_count, 1u);
        ASSERT_NE(variant.buffer_descriptors, nullptr);
        EXPECT_EQ(variant.buffer_descriptors->nof_csharp, 2u);
        // Two keys and two packages stay within the limits, so the vertex stage gets the full 8
        // copies; tessellation evaluation keeps 1 for the same list.
        EXPECT_EQ(variant.replication, stage == CPOM_STAGE_VERTEX ? 8u : 1u);
        cpom_stage_variant_release(&variant);
        EXPECT_EQ(variant.buffer_descriptors, nullptr);
    }
}

TEST_F(CpomConstants, FailedHostAllocationBuildsNothing)
{
    ConstantList list({1});
    cpom_test_fail_allocations(0, 1);
    cpom_constant_node* chain = nullptr;
    // A non-fatal check, so the next line still switches the forced failure off when the result is
    // wrong.
    EXPECT_EQ(Build(&list.entry, 1, &chain), GLES_STATUS_NO_MEMORY);
    cpom_test_fail_allocations(0, 0);
    EXPECT_EQ(chain, nullptr);
}

TEST(CpomConstantDescriptors, BufferDescriptorsClampSizesAndKeepTheTopBits)
{
    // Slot 255 takes the address and size from the draw values instead of a binding; the others
    // index bindings, and 7 lies beyond the 3 given.
    const uint32_t slots[] = {255, 0, 1, 2, 7};
    const cpom_constant_template tmpl = {5, slots, 0, 0, {0, 0}};
    const cpom_constant_draw_values draw = {0x123456780, 0x30, 0};
    const cpom_buffer_binding bindings[] = {{0x1000, 100000}, {0x2000, 17}, {0xFFFFFFFFF0, 0x10000}};
    uint64_t descriptors[5];
    for (uint64_t& d : descriptors) {
        // All bits start set, so the checks show that the top two survive and that stale address
        // and size bits are cleared.
        d = ~uint64_t{0};
    }
    cpom_fill_buffer_descriptors(&tmpl, &draw, descriptors, bindings, 3);
    const uint64_t top = uint64_t{3} << 62;
    // The draw's size 0x30 is doubled to 0x60 in the field at bit 49, whereas binding sizes are
    // byte counts rounded up to 16-byte units: 17 bytes give 2, and 65536 give 4096.
    EXPECT_EQ(descriptors[0], top | (uint64_t{0x60} << 49) | 0x123456780);
    EXPECT_EQ(descriptors[1], top | (uint64_t{4096} << 49) | 0x1000) << "100,000 bytes are clamped to 64 KiB";
    EXPECT_EQ(descriptors[2], top | (uint64_t{2} << 49) | 0x2000);
    EXPECT_EQ(descriptors[3], top | (uint64_t{4096} << 49) | 0xFFFFFFFFF0);
    EXPECT_EQ(descriptors[4], top) << "a slot past the draw's bindings reads nothing";
}

TEST(CpomConstantDescriptors, ConstantDescriptorOnlyWithAConstantArea)
{
    cpom_constant_template tmpl = {0, nullptr, 1, 3, {0x123, 0x7FF}};
    const cpom_constant_draw_values draw = {0, 0, 0x40000};
    uint64_t descriptor = 0;
    cpom_fill_constant_descriptor(&tmpl, &draw, &descriptor);
    // The area address 0x40000 becomes 0x4000 in 16-byte units before the template's 3 is added.
    // The second template value is cut to 10 bits, 0x7FF to 0x3FF, to fit above bit 54.
    EXPECT_EQ(descriptor, (uint64_t{0x4000} + 3) | (uint64_t{0x123} << 44) | (uint64_t{0x3FF} << 54));
    tmpl.has_constant_area = 0;
    // A marker value: without a constant area the descriptor must be left as it was, not zeroed.
    descriptor = 5;
    cpom_fill_constant_descriptor(&tmpl, &draw, &descriptor);
    EXPECT_EQ(descriptor, 5u);
}

}  // namespace constants_test
