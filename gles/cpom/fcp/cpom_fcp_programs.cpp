#include "gles/cpom/fcp/cpom_fcp_programs.h"

#include "gles/base/cdbg.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/fcp/cpom_fcp_codegen.h"

static_assert(CPOM_FCP_STORAGE_ID == CPOM_FCP_ELEMENT_UNIFORM_AREA,
              "a binding of the uniform storage must read as the stage's uniform area");

int cpom_fcp_programs_from_chunks(const cpom_fcp_chunk* first, uint32_t count, cpom_fcp_programs** out)
{
    *out = nullptr;
    uint64_t sources = 0;
    uint32_t walked = 0;
    for (const cpom_fcp_chunk* chunk = first; chunk != nullptr && walked < count; chunk = chunk->next, ++walked) {
        if (chunk->binding_count > CPOM_FCP_BINDING_ROOM) {
            CDBG_ERROR(CDBG_MODULE_CPOM, "FCP chunk names %u bindings", chunk->binding_count);
            return GLES_STATUS_FAILED;
        }
        // The job names its code in 16-byte units: code elsewhere would run
        // from the wrong first word.
        if ((chunk->code_memory.address & 15) != 0) {
            CDBG_ERROR(CDBG_MODULE_CPOM, "FCP code at 0x%llx is not 16-byte aligned",
                       static_cast<unsigned long long>(chunk->code_memory.address));
            return GLES_STATUS_FAILED;
        }
        sources += chunk->binding_count;
    }
    // A count the list does not back would leave entries without a chunk.
    if (walked == 0 || walked != count) {
        return walked == count ? GLES_STATUS_OK : GLES_STATUS_FAILED;
    }
    // Record, entries, then every entry's source descriptors and elements.
    const size_t bytes = sizeof(cpom_fcp_programs) + sizeof(cpom_fcp_generated_program) * count +
                         sizeof(uint32_t) * 2 * static_cast<size_t>(sources);
    auto* block = static_cast<uint8_t*>(cpom_calloc(1, bytes));
    if (block == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    auto* view = reinterpret_cast<cpom_fcp_programs*>(block);
    auto* entries = reinterpret_cast<cpom_fcp_generated_program*>(block + sizeof(cpom_fcp_programs));
    auto* words = reinterpret_cast<uint32_t*>(block + sizeof(cpom_fcp_programs) + sizeof(cpom_fcp_generated_program) * count);
    const cpom_fcp_chunk* chunk = first;
    for (uint32_t i = 0; i < count; ++i, chunk = chunk->next) {
        cpom_fcp_generated_program& entry = entries[i];
        // Each binding becomes one C# entry, resolved by its buffer id alone
        // (installation generates in slot mode 0, the plain sources form).
        entry.csharp_count = chunk->binding_count;
        entry.package_count = chunk->package_count;
        entry.program_address = chunk->code_memory.address;
        entry.inst_size = chunk->code_size;
        entry.output_offset = chunk->output_base;
        entry.dma_out_size = chunk->output_size;
        entry.package_table = chunk->package_memory.address;
        entry.extended_sources = 0;
        uint32_t* descriptors = words;
        uint32_t* elements = words + chunk->binding_count;
        for (uint32_t b = 0; b < chunk->binding_count; ++b) {
            descriptors[b] = chunk->bindings[b].slot_word;
            elements[b] = chunk->bindings[b].id;
        }
        entry.source_descriptors = chunk->binding_count != 0 ? descriptors : nullptr;
        entry.elements = chunk->binding_count != 0 ? elements : nullptr;
        words += 2 * chunk->binding_count;
    }
    // Generated programs never batch: only single compiled commands do.
    view->batch_count = 1;
    view->has_programs = 1;
    view->program_count = count;
    view->programs = entries;
    *out = view;
    return GLES_STATUS_OK;
}

void cpom_fcp_programs_free(const cpom_fcp_programs* programs)
{
    cpom_free(const_cast<cpom_fcp_programs*>(programs));
}
