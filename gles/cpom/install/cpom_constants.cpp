/*
 * Turns the compiler's buffer-constant lists into a chain of nodes at installation, and fills the
 * matching hardware descriptors for a draw. Building a node copies its constant data to GPU
 * memory, turns its sources into packed entries with small buffer indices, and gathers the totals
 * in two descriptor words. Replication works on a finished node and writes further copies of the
 * entries into memory that the build already reserved. The two fill functions do not touch nodes;
 * they combine a stage template with the draw's values. Descriptor sizes and offsets count 16-byte
 * units.
 */
#include "gles/cpom/install/cpom_constants.h"

#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/cpom/cpom_module.h"
#include "umd/desc/desc_field.h"
#include "umd/desc/fcp.h"
#include "umd/utils/secure/securec.h"

namespace {

using DescLayout::Field;
using DescLayout::Store;

constexpr uint32_t ALIGN_4_LOG2 = 2;
// Room for all eight copies of an entry is reserved at build time, so replication can write them
// later without allocating.
constexpr uint32_t PACKAGE_BYTES = CPOM_CONSTANT_MAX_REPLICATION * DescLayout::FcpPkc::BYTES;
constexpr uint32_t UNIT_SHIFT = 4;  // 16-byte units
constexpr uint32_t COUNT_MASK = 0x3FF;
constexpr uint64_t MAX_BINDING_BYTES = 0x10000;
// What all copies of a node may use together: buffer indices, package entries and 16-byte input
// units.
constexpr uint32_t REPLICATION_KEY_ROOM = 80;
constexpr uint32_t REPLICATION_PACKAGE_ROOM = 256;
constexpr uint32_t REPLICATION_INPUT_ROOM = 512;

// A node's first descriptor word, and the per-draw constant descriptor of
// the same layout: the data in 16-byte units and two 10-bit counts.
namespace ConstantArea {
using Address = Field<0, 44, 44, uint64_t>;
using FirstCount = Field<44, 10>;
using SecondCount = Field<54, 10>;
}  // namespace ConstantArea

// A node's second descriptor word.
namespace ConstantInput {
using InputSize = Field<0, 10>;
using InputWord = Field<10, 10>;
using InputBase = Field<52, 10>;
}  // namespace ConstantInput

// Frees the node before returning, so the caller must return at once and not touch it again.
int inconsistent(cpom_constant_node* node, const char* what)
{
    CDBG_ERROR(CDBG_MODULE_CPOM, "%s", what);
    cpom_constant_nodes_free(node);
    return GLES_STATUS_FAILED;
}

// The node's index of a buffer key: its first-seen position.  An 18th
// distinct key has no room in the table: -1.
int32_t key_index(cpom_constant_node* node, uint32_t key)
{
    // Sources with keys 7, 9, 7 get indices 0, 1, 0 and leave nof_csharp at 2.
    for (uint32_t i = 0; i < node->nof_csharp; ++i) {
        if (node->keys[i] == key) {
            return static_cast<int32_t>(i);
        }
    }
    if (node->nof_csharp >= CPOM_CONSTANT_KEYS) {
        return -1;
    }
    node->keys[node->nof_csharp] = key;
    return static_cast<int32_t>(node->nof_csharp++);
}

int build_node(cctx_context* context, const cpom_chunk_buffer_constants& entry, cpom_constant_node** out)
{
    // The zeroing matters: error exits below hand the node to cpom_constant_nodes_free, which
    // looks at both handles and at packages even when the step that sets them was not reached.
    auto* node = static_cast<cpom_constant_node*>(cpom_calloc(1, sizeof(cpom_constant_node)));
    if (node == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    if (entry.data == nullptr) {
        return inconsistent(node, "buffer constants without constant data");
    }
    cmem_heap* heap = &context->memory.program_heap;
    // Empty data needs no memory; the node's address and size then stay 0, though the data pointer
    // itself must still be set.
    if (entry.data_size != 0) {
        int rc = cmem_heap_alloc(heap, &node->data_memory, entry.data_size, ALIGN_4_LOG2);
        if (rc != 0) {
            cpom_constant_nodes_free(node);
            return rc;
        }
        cmem_mapping mapping = {};
        if ((rc = cmem_handle_map(&node->data_memory, &mapping)) != 0) {
            cpom_constant_nodes_free(node);
            return rc;
        }
        if (memcpy_s(mapping.cpu, mapping.size, entry.data, entry.data_size) != 0) {
            cmem_map_release(&mapping);
            cpom_constant_nodes_free(node);
            cpom_log_copy_failure();
            return GLES_STATUS_COPY_FAILED;
        }
        // The copy is flushed while the mapping is still held; the GPU address outlives the
        // mapping because the descriptor word below needs it.
        cmem_map_flush(&mapping);
        node->data_address = mapping.gpu;
        node->data_size = entry.data_size;
        cmem_map_release(&mapping);
    }
    const uint32_t n = entry.source_count;
    if (n != 0) {
        if (entry.sources == nullptr) {
            return inconsistent(node, "buffer constants without their package sources");
        }
        int rc = cmem_heap_alloc(heap, &node->package_memory, static_cast<uint64_t>(n) * PACKAGE_BYTES,
                                 ALIGN_4_LOG2);
        if (rc != 0) {
            cpom_constant_nodes_free(node);
            return rc;
        }
        if ((rc = cmem_handle_map(&node->package_memory, &node->package_map)) != 0) {
            cpom_constant_nodes_free(node);
            return rc;
        }
        // Unlike the data mapping, this one stays open for the node's life, since replication
        // reads and writes entries through it. Clearing it leaves copies that are not written as
        // zero entries.
        memset(node->package_map.cpu, 0, node->package_map.size);
        // A non-null packages tells cpom_constant_nodes_free that the mapping is open, so it is
        // set only after mapping has succeeded.
        node->packages = reinterpret_cast<uint32_t*>(node->package_map.cpu);
        node->nof_pkc = n;
    }
    for (uint32_t j = 0; j < n; ++j) {
        const cpom_chunk_package_source& source = entry.sources[j];
        const int32_t index = key_index(node, source.key);
        if (index < 0) {
            // The key table holds 17 buffers; a package naming an 18th
            // would index past it.
            return inconsistent(node, "buffer constants name more than 17 buffers");
        }
        GpuFcpPkc package = {};
        GpuFcpPkcSetIndex(&package, static_cast<unsigned>(index));
        // A byte offset of 0x120 and a byte size of 64 become 18 and 4 units.
        GpuFcpPkcSetOffset(&package, (source.byte_offset >> UNIT_SHIFT) & 0xFFFu);
        GpuFcpPkcSetSize(&package, (source.byte_size >> UNIT_SHIFT) & 0xFFFu);
        memcpy(&node->packages[j], package.bytes, sizeof(package.bytes));
        // Adds the same truncated count that the entry holds, so the total agrees with the
        // entries: sources of 64 and 32 bytes give 6.
        node->input_size += (source.byte_size >> UNIT_SHIFT) & 0xFFFu;
    }
    node->input_word = entry.input_word;
    // The record is needed only for a nonzero input word; otherwise offset and base stay 0.
    if (entry.input_word != 0) {
        if (entry.input_record == nullptr) {
            return inconsistent(node, "buffer constants without their input record");
        }
        node->input_offset = entry.input_record[1] >> UNIT_SHIFT;
        node->input_base = entry.input_record[2] >> UNIT_SHIFT;
    }
    uint8_t* word0 = reinterpret_cast<uint8_t*>(&node->descriptor_words[0]);
    // With 160 bytes of data, an input base of 2 units and an input size of 6, the two counts are
    // 10 and 8.
    Store<ConstantArea::Address>(word0, node->data_address >> UNIT_SHIFT);
    Store<ConstantArea::FirstCount>(word0, (node->data_size >> UNIT_SHIFT) & COUNT_MASK);
    Store<ConstantArea::SecondCount>(word0, (node->input_base + node->input_size) & COUNT_MASK);
    uint8_t* word1 = reinterpret_cast<uint8_t*>(&node->descriptor_words[1]);
    Store<ConstantInput::InputSize>(word1, node->input_size & COUNT_MASK);
    Store<ConstantInput::InputWord>(word1, node->input_word & COUNT_MASK);
    Store<ConstantInput::InputBase>(word1, node->input_base & COUNT_MASK);
    // Either all three totals are zero or none is. A single 8-byte source has one key and one
    // entry but shifts down to 0 units, so it is refused here.
    const bool some_zero = node->nof_csharp == 0 || node->input_size == 0;
    const bool all_equal = node->nof_csharp == node->nof_pkc && node->nof_pkc == node->input_size;
    if ((node->nof_csharp != 0 && node->nof_pkc == 0) || (some_zero && !all_equal)) {
        return inconsistent(node, "When one of nof_csharp, nof_pkc and input_size is 0, the other two must be 0.");
    }
    if (node->packages != nullptr) {
        cmem_map_flush(&node->package_map);
    }
    *out = node;
    return GLES_STATUS_OK;
}

}  // namespace

int cpom_constant_nodes_build(cctx_context* context, const cmpbe_chunk_EBIN* binary, cpom_constant_node** chain,
                              uint32_t count)
{
    if (context == nullptr || binary == nullptr || chain == nullptr) {
        return GLES_STATUS_FAILED;
    }
    const auto* entries = static_cast<const cpom_chunk_buffer_constants*>(binary->buffer_constants);
    // Zero lists are accepted without records and leave the chain as it was.
    if (count != 0 && entries == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "%u buffer-constant lists without their records", count);
        return GLES_STATUS_FAILED;
    }
    // New nodes go behind whatever the chain already holds, so *chain must be null or a valid
    // chain on entry.
    cpom_constant_node* last = *chain;
    while (last != nullptr && last->next != nullptr) {
        last = last->next;
    }
    for (uint32_t a = 0; a < count; ++a) {
        cpom_constant_node* node = nullptr;
        const int rc = build_node(context, entries[a], &node);
        if (rc != GLES_STATUS_OK) {
            // build_node has already freed the node that failed, so the chain holds complete nodes
            // only.
            return rc;
        }
        if (last == nullptr) {
            *chain = node;
        } else {
            last->next = node;
        }
        last = node;
    }
    return GLES_STATUS_OK;
}

// Frees the whole chain; null is accepted. A mapping is released before the memory behind it, and
// next is read first because the node itself goes away.
void cpom_constant_nodes_free(cpom_constant_node* chain)
{
    while (chain != nullptr) {
        cpom_constant_node* next = chain->next;
        if (chain->packages != nullptr) {
            cmem_map_release(&chain->package_map);
        }
        cmem_handle_free(&chain->package_memory);
        cmem_handle_free(&chain->data_memory);
        cpom_free(chain);
        chain = next;
    }
}

// Picks the largest factor that fits every limit. With 3 buffers, 40 entries and 100 input units
// the quotients are 26, 6 and 5, so the result is 5. A node with a successor is not replicated.
uint32_t cpom_constant_replication(cpom_constant_node* node)
{
    if (node == nullptr || node->next != nullptr) {
        return 1;
    }
    uint64_t r = CPOM_CONSTANT_MAX_REPLICATION;
    if (node->nof_csharp > 0) {
        r = r < REPLICATION_KEY_ROOM / node->nof_csharp ? r : REPLICATION_KEY_ROOM / node->nof_csharp;
    }
    if (node->nof_pkc > 0) {
        r = r < REPLICATION_PACKAGE_ROOM / node->nof_pkc ? r : REPLICATION_PACKAGE_ROOM / node->nof_pkc;
    }
    const uint64_t input = node->input_base + node->input_size;
    if (input > 0) {
        r = r < REPLICATION_INPUT_ROOM / input ? r : REPLICATION_INPUT_ROOM / input;
    }
    // A quotient can be 0, as with 300 entries against a room of 256; the original still counts as
    // one copy.
    if (r <= 1) {
        return 1;
    }
    // Without entries there is nothing to copy, but the factor still holds.
    if (node->nof_pkc == 0 || node->packages == nullptr) {
        return static_cast<uint32_t>(r);
    }
    // Copy 0 is the original and is only read, so a repeated call writes the same values. Each
    // copy shifts the indices by nof_csharp: with 3 buffers, index 2 becomes 8 in copy 2. The key
    // limit keeps every index below 80.
    for (uint32_t c = 1; c < r; ++c) {
        for (uint32_t j = 0; j < node->nof_pkc; ++j) {
            GpuFcpPkc package = {};
            memcpy(package.bytes, &node->packages[j], sizeof(package.bytes));
            const uint64_t index = GpuFcpPkcGetIndex(&package) + static_cast<uint64_t>(c) * node->nof_csharp;
            GpuFcpPkcSetIndex(&package, static_cast<unsigned>(index));
            memcpy(&node->packages[c * node->nof_pkc + j], package.bytes, sizeof(package.bytes));
        }
    }
    cmem_map_flush(&node->package_map);
    return static_cast<uint32_t>(r);
}

// Writes one descriptor per template slot, so descriptors needs room for slot_count entries, up to
// 255.
void cpom_fill_buffer_descriptors(const cpom_constant_template* tmpl, const cpom_constant_draw_values* draw,
                                  uint64_t* descriptors, const cpom_buffer_binding* bindings,
                                  uint32_t binding_count)
{
    if (tmpl == nullptr || draw == nullptr || descriptors == nullptr || tmpl->slots == nullptr) {
        return;
    }
    const uint32_t count = tmpl->slot_count < CPOM_DEFAULT_BUFFER_SLOT ? tmpl->slot_count : CPOM_DEFAULT_BUFFER_SLOT;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t k = tmpl->slots[i];
        uint64_t address = 0;
        uint64_t size = 0;
        // Tested before the bindings, so the value 255 never selects a binding. The default size
        // word is doubled to reach the units of the size field.
        if (k == CPOM_DEFAULT_BUFFER_SLOT) {
            address = draw->default_address;
            size = 2ull * draw->default_size_word;
        } else if (bindings != nullptr && k < binding_count) {
            address = bindings[k].address;
            // Widening first keeps a size near 2^32 from wrapping when it is rounded up. A binding
            // of 100 bytes becomes 112, or 7 units; anything above 65536 bytes is held to 4096
            // units.
            const uint64_t bytes = (static_cast<uint64_t>(bindings[k].size) + 15) & ~uint64_t{15};
            size = (bytes < MAX_BINDING_BYTES ? bytes : MAX_BINDING_BYTES) >> UNIT_SHIFT;
        } else {
            // A slot past the draw's bindings reads nothing.
            CDBG_ERROR(CDBG_MODULE_CPOM, "buffer slot %u names binding %u of %u", i, k, binding_count);
        }
        GpuFcpCsharp record = {};
        // The record is read, changed and written back, so bits outside the fields set here keep
        // what the caller had in them.
        memcpy(record.bytes, &descriptors[i], sizeof(record.bytes));
        GpuFcpCsharpSetAddress(&record, address);
        GpuFcpCsharpSetCsharpJumpEn(&record, GPU_FCP_CSHARP_DIRECT);
        GpuFcpCsharpSetSize(&record, size);
        memcpy(&descriptors[i], record.bytes, sizeof(record.bytes));
    }
}

// Leaves the descriptor untouched when the stage has no constant area.
void cpom_fill_constant_descriptor(const cpom_constant_template* tmpl, const cpom_constant_draw_values* draw,
                                   uint64_t* descriptor)
{
    if (tmpl == nullptr || draw == nullptr || descriptor == nullptr || tmpl->has_constant_area == 0) {
        return;
    }
    uint8_t* bytes = reinterpret_cast<uint8_t*>(descriptor);
    // The offset is already in units, so the base is shifted before the addition: base 0x1000 with
    // offset 3 gives 0x103. The mask holds the sum to the field's 44 bits.
    Store<ConstantArea::Address>(bytes, ((draw->constant_base >> UNIT_SHIFT) + tmpl->constant_offset) &
                                            ((uint64_t{1} << 44) - 1));
    Store<ConstantArea::FirstCount>(bytes, tmpl->count_words[0] & COUNT_MASK);
    Store<ConstantArea::SecondCount>(bytes, tmpl->count_words[1] & COUNT_MASK);
}
