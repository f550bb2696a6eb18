// A driver context on the emulated device with the three descriptor
// arenas a draw builder carves from, for the descriptor fill tests.
#ifndef GLES_CSTATE_TESTS_CSTATE_DESC_ARENA_FIXTURE_H
#define GLES_CSTATE_TESTS_CSTATE_DESC_ARENA_FIXTURE_H

#include <gtest/gtest.h>

#include "gles/base/base_kmd.h"
#include "gles/base/cmem.h"
#include "gles/base/cmem_chunk.h"
#include "gles/base/tests/kmd_fixture.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "umd/utils/core/layout.h"

namespace cstate_test {

class DescArena : public zentgl_test::EmulatedContext {
protected:
    void SetUp() override
    {
        EmulatedContext::SetUp();
        ASSERT_EQ(1, base_module_init(context));
        ASSERT_NE(0, cmem_module_init(context));
        // The pool thread trims caches on its own schedule.
        cmem_pool_thread_stop(&context->memory.manager);
        for (cmem_chunk_list* list : {&primary, &alternate, &spare}) {
            cmem_chunk_set* current = nullptr;
            ASSERT_EQ(0, cmem_chunk_list_init(list, context, 12, 0, &current));
            ++ready;
        }
    }
    void TearDown() override
    {
        cmem_chunk_list* lists[] = {&primary, &alternate, &spare};
        for (int i = 0; i < ready; ++i) {
            cmem_chunk_list_term(lists[i]);
        }
        cmem_module_term(context);
        base_module_term(context);
        EmulatedContext::TearDown();
    }
    // The newest chunk of a list.
    static cmem_chunk* Newest(cmem_chunk_list* list)
    {
        return CONTAINER_OF(list->pool.current->chunks.first, cmem_chunk, set_link);
    }
    static bool Inside(cmem_chunk_list* list, const void* pointer)
    {
        const cmem_chunk* chunk = Newest(list);
        const auto at = reinterpret_cast<uintptr_t>(pointer);
        return at >= chunk->region->address && at < chunk->region->address + chunk->region->reserved;
    }
    cmem_chunk_list primary{};
    cmem_chunk_list alternate{};
    cmem_chunk_list spare{};
    cstate_desc_arenas arenas{&primary, &alternate, &spare};
    int ready = 0;
};

}  // namespace cstate_test

#endif
