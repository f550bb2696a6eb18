// The pass list of a frame: layer entries of draws and passes filed by
// pass kind, so that the frame's chains are built in pass order whatever
// order they were recorded in.
#include <stdlib.h>

#include <initializer_list>

#include "gles/cframe/cframe_flush.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/jobs/cframe_snapshot.h"

namespace {

constexpr uint32_t kFirstCapacity = 8;
constexpr uint32_t kClosingPass = 4;

// Sub-list of a pass kind: 0, 2 and 5 go to 4 when flagged, else to 0; 3 to
// 0; the closing pass 4 to 1; 6 to 2; 7 to 3; any other kind to 6.
uint32_t sublist_of(uint32_t kind, uint8_t flag)
{
    switch (kind) {
    case 0:
    case 2:
    case 5:
        return flag != 0 ? 4u : 0u;
    case 3:
        return 0;
    case 4:
        return 1;
    case 6:
        return 2;
    case 7:
        return 3;
    default:
        return CFRAME_PASS_SUBLIST_OTHER;
    }
}

}  // namespace

int cframe_pass_list_add_job(cframe_pass_list* list, const cframe_draw_job* entry, uint32_t* position)
{
    cframe_pass_sublist& sub = list->sub[sublist_of(entry->kind, entry->flags[1])];
    if (sub.count == sub.capacity) {
        const uint32_t capacity = sub.capacity == 0 ? kFirstCapacity : sub.capacity * 2;
        void* grown = reallocarray(sub.entries, capacity, sizeof(cframe_pass_entry));
        if (grown == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        sub.entries = static_cast<cframe_pass_entry*>(grown);
        sub.capacity = capacity;
    }
    if (position != nullptr) {
        *position = sub.count;
    }
    sub.entries[sub.count++] = *entry;
    return 0;
}

int cframe_pass_list_add(cframe_pass_list* list, uint32_t kind, uint8_t flag, void* job)
{
    const cframe_draw_job entry = {kind,
                                   1,
                                   static_cast<uint8_t*>(job),
                                   {CFRAME_DEPENDENCY_NONE, CFRAME_DEPENDENCY_NONE},
                                   {0, flag}};
    return cframe_pass_list_add_job(list, &entry, nullptr);
}

uint32_t cframe_pass_sublist_of(uint32_t kind, uint8_t flag)
{
    return sublist_of(kind, flag);
}

uint32_t cframe_pass_sublist_count(const cframe_pass_list* list, uint32_t sub)
{
    return sub < CFRAME_PASS_SUBLISTS ? list->sub[sub].count : 0;
}

void cframe_pass_sublist_reset(cframe_pass_sublist* sub)
{
    sub->count = 0;
}

void cframe_pass_list_reset(cframe_pass_list* list)
{
    for (cframe_pass_sublist& sub : list->sub) {
        cframe_pass_sublist_reset(&sub);
    }
}

void cframe_pass_list_discard(cframe_pass_list* list)
{
    cframe_pass_list_reset(list);
}

void cframe_pass_list_reset_compute(cframe_pass_list* list)
{
    cframe_pass_sublist_reset(&list->sub[1]);
    cframe_pass_sublist_reset(&list->sub[4]);
}

void cframe_pass_list_term(cframe_pass_list* list)
{
    for (cframe_pass_sublist& sub : list->sub) {
        free(sub.entries);
        sub = {};
    }
}

int cframe_append_closing_pass(cframe_manager* manager)
{
    cframe_pass_list* list = &manager->pass_list;
    bool holds_passes = false;
    for (const cframe_pass_sublist& sub : list->sub) {
        holds_passes = holds_passes || sub.count != 0;
    }
    return holds_passes ? cframe_pass_list_add(list, kClosingPass, 0, nullptr) : 0;
}

int cframe_attachments_all_kept(const cframe_attachment_set* set)
{
    for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
        if (set->colour[i].view_count != 0 && set->colour[i].bind_flag == 0) {
            return 0;
        }
    }
    for (const cframe_attachment_entry* entry : {&set->depth, &set->stencil}) {
        if (entry->view_count != 0 && entry->bind_flag == 0) {
            return 0;
        }
    }
    return 1;
}

// The descriptors themselves are built with the layer's job chain; what a
// layer needs before that is its render-target description, which must be
// complete for every bound layer.
int cframe_prepare_layer_descriptors(cframe_manager* manager)
{
    for (uint32_t layer = 0; layer < manager->layer_count; ++layer) {
        cframe_target_description description{};
        cframe_describe_layer(&description, &manager->attachments, layer);
        if (description.width != manager->attachments.width || description.height != manager->attachments.height) {
            return GLES_STATUS_FAILED;
        }
    }
    return 0;
}
