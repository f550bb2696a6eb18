// A frame manager on the real dispatcher with a recording pass builder:
// the builder answers what pass building will (frame descriptors, chains,
// clear passes, tile loads, built-in programs and draw descriptors), keeps
// the order of the calls, and submits every chain as a job of the test
// executor, so tests hold, complete or fail the frame's work.
#ifndef GLES_CFRAME_TESTS_FRAME_BUILDER_H
#define GLES_CFRAME_TESTS_FRAME_BUILDER_H

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cframe_draw.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/builtin/cframe_pass_draw.h"
#include "gles/cframe/tests/dispatch_fixture.h"
#include "gles/cobj/cobj_surface.h"

namespace cframe_test {

// One recorded builder call. The two numbers depend on what was called: "descriptor" stores layer
// and options, "pass list" stores invalidate_only and the count of sub[0], "chain" stores slot and
// flags, "clear pass" stores the number of layers and the draw's write mask.
struct BuilderCall {
    std::string what;
    uint32_t layer;
    uint64_t mask;
};

class FrameBuilder : public Dispatcher {
public:
    // The builder callbacks are static and take no fixture argument, so they reach the test's
    // settings and call list through this pointer. They use it without a null check, so they may
    // run only between SetUp and the end of TearDown.
    static FrameBuilder* current;

protected:
    const cctx_upper_modules* Modules() override { return WithSurfacesAndTrackers(); }
    void SetUp() override
    {
        Dispatcher::SetUp();
        current = this;
        // Static, so the table outlives SetUp. The entries are positional and must stay in the
        // member order of cframe_pass_builder.
        static const cframe_pass_builder builder = {Descriptor, PassList, Chain, ClearPass, Load, Program, Prepare};
        cframe_set_pass_builder(&builder);
    }
    void TearDown() override
    {
        // Managers go first, while the trackers and surfaces bound to them still exist and a
        // callback made during destruction still finds the builder and current.
        for (cframe_manager* manager : managers_) {
            cframe_manager_destroy(manager);
        }
        managers_.clear();
        for (cdeps_tracker* t : trackers_) {
            cdeps_tracker_term(t);
            delete t;
        }
        trackers_.clear();
        for (cobj_surface* surface : surfaces_) {
            cobj_surface_release(surface);
        }
        surfaces_.clear();
        cframe_set_pass_builder(nullptr);
        cframe_flush_set_test_hooks(nullptr);
        cframe_set_test_hooks(nullptr);
        current = nullptr;
        // The base goes down last, mirroring SetUp, because everything destroyed above was made on
        // its context.
        Dispatcher::TearDown();
    }

    cframe_manager* Make(uint32_t flags = CFRAME_MANAGER_SURFACE)
    {
        cframe_manager* manager = cframe_manager_create(context, flags, 1);
        EXPECT_NE(nullptr, manager);
        if (manager != nullptr) {
            managers_.push_back(manager);
        }
        return manager;
    }
    // Destroys a manager before the fixture does (its flushes may need the
    // test's jobs to end first).
    void Destroy(cframe_manager* manager)
    {
        // Taking the manager off the list first keeps TearDown from destroying it a second time.
        for (auto it = managers_.begin(); it != managers_.end(); ++it) {
            if (*it == manager) {
                managers_.erase(it);
                break;
            }
        }
        cframe_manager_destroy(manager);
    }
    // The fixture keeps the created reference and releases it in TearDown, so a test must not
    // release the returned surface itself.
    cobj_surface* Surface(cobj_format format, uint32_t width, uint32_t height, uint32_t slices = 1)
    {
        const cobj_size size = {width, height, slices};
        cobj_surface* surface = cobj_surface_create(context, 0x200F, &size, format, 0);
        EXPECT_NE(nullptr, surface);
        if (surface != nullptr) {
            surfaces_.push_back(surface);
        }
        return surface;
    }
    static cobj_format Format(uint32_t id) { return static_cast<cobj_format>(id) << COBJ_FORMAT_ID_SHIFT; }
    cdeps_tracker* Tracker()
    {
        // Each tracker is allocated on its own, so its address stays the same while trackers_
        // grows; TearDown terminates and deletes it.
        auto* tracker = new cdeps_tracker{};
        EXPECT_EQ(0, cdeps_tracker_init(tracker, context));
        trackers_.push_back(tracker);
        return tracker;
    }
    void Bind(cframe_manager* manager, uint32_t kind, uint32_t index, cobj_surface* surface, uint32_t width,
              uint32_t height, cdeps_tracker* tracker = nullptr)
    {
        // This reference covers the binding call only and is given back at the end; the retain and
        // release callbacks in the target let the manager hold its own.
        cobj_surface_instance* instance = cobj_surface_get_instance(surface);
        // Without a tracker argument each bind gets a new one, so two binds of one surface share
        // no tracker. Pass the same tracker to both when a test needs them to.
        const cframe_render_target target = {
            instance, [](void* i) { cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(i)); },
            [](void* i) { cobj_surface_instance_release(static_cast<cobj_surface_instance*>(i)); },
            tracker != nullptr ? tracker : Tracker(), width, height, cobj_surface_get_format(surface), 1, surface};
        ASSERT_EQ(0, cframe_set_render_target(manager, kind, index, &target, 1, 0));
        cobj_surface_instance_release(instance);
    }
    // One view per layer, each over its own surface (and tracker, when
    // given), bound as the attachment of the kind.
    void BindLayers(cframe_manager* manager, uint32_t kind, const std::vector<cobj_surface*>& surfaces,
                    uint32_t width, uint32_t height, const std::vector<cdeps_tracker*>& trackers = {})
    {
        std::vector<cframe_render_target> targets;
        // A tracker list shorter than the surfaces is allowed: with three surfaces and one
        // tracker, layer 0 uses the given tracker and layers 1 and 2 each get a new one.
        for (size_t i = 0; i < surfaces.size(); ++i) {
            cframe_render_target target = {
                cobj_surface_get_instance(surfaces[i]),
                [](void* p) { cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(p)); },
                [](void* p) { cobj_surface_instance_release(static_cast<cobj_surface_instance*>(p)); },
                i < trackers.size() ? trackers[i] : Tracker(),
                width,
                height,
                cobj_surface_get_format(surfaces[i]),
                1,
                surfaces[i]};
            targets.push_back(target);
        }
        EXPECT_EQ(0, cframe_set_render_target(manager, kind, 0, targets.data(), static_cast<uint32_t>(targets.size()),
                                              0));
        // Released only after the bind, since the targets array holds bare instance pointers until
        // then.
        for (const cframe_render_target& target : targets) {
            cobj_surface_instance_release(static_cast<cobj_surface_instance*>(target.instance));
        }
    }
    // A colour surface of the size bound as colour 0.
    cobj_surface* BindColour(cframe_manager* manager, uint32_t width, uint32_t height, uint32_t id = 37)
    {
        cobj_surface* surface = Surface(Format(id), width, height);
        Bind(manager, CFRAME_ATTACHMENT_COLOUR, 0, surface, width, height);
        return surface;
    }
    // A draw of one layer entry writing the mask.
    struct Draw {
        // The record is set up with the address of this array, so a Draw should stay in place: a
        // copied record would still refer to the first object's entries.
        cstate_draw_layer_entry entries[2];
        cstate_draw_record record;
        explicit Draw(uint64_t write, cframe_rect rect = {0, 0, 8, 8})
        {
            // Must come before the assignments below, which replace its defaults. Capacity is two
            // but only one entry is used, leaving room for Prepare to add one.
            cstate_draw_record_init(&record, entries, 2);
            record.write_mask = write;
            record.rect = rect;
            record.is_draw = 1;
            record.layer_entry_count = 1;
            entries[0].pass_kind = 3;
        }
    };

    std::vector<BuilderCall> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void ClearCalls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    uint32_t tile_code = 3;
    uint32_t target_count = 1;
    // Writes more of each layer's frame descriptor, when set.
    void (*descriptor_fill)(uint8_t* descriptor, uint32_t layer) = nullptr;
    // When not 0, Chain records the call, returns this value and submits no job, until the test
    // resets it.
    int fail_chain = 0;
    // The tile-state loads ask the frame start to keep their preloads.
    uint8_t load_keeps = 0;
    int fail_pass_list = 0;
    // The texture corners of the last built-in pass drawn.
    float pass_corners[8] = {};
    uint32_t pass_corner_count = 0;
    // The source of the last built-in pass drawn (not referenced).
    cobj_surface_instance* pass_source = nullptr;
    // The layer description of the last frame descriptor built.
    cframe_target_description last_description = {};

private:
    void Note(const char* what, uint32_t layer, uint64_t mask)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({what, layer, mask});
    }
    // The payload tells jobs apart: Chain passes the chain's address, PassList passes null. The
    // submit result goes back to the manager as the builder's own.
    int SubmitHeld(cframe_manager* manager, uint32_t slot, void* payload)
    {
        const cframe_job_desc job = {tests.executor(), payload, nullptr};
        return cframe_submit_slot_with_hook(manager, slot, &job, nullptr, 0);
    }
    static int Descriptor(cframe_frame* frame, cframe_manager*, uint32_t layer, uint32_t options,
                          const cframe_target_description* description, cmar_event*, uint8_t** out)
    {
        // The memory belongs to the frame's arena, so nothing here frees it. On failure the call
        // is not recorded and the output stays unset.
        auto* fd = static_cast<uint8_t*>(cframe_frame_arena_alloc(frame, 0, CFRAME_FRAME_DESCRIPTOR_BYTES));
        if (fd == nullptr) {
            return 2;
        }
        memset(fd, 0, CFRAME_FRAME_DESCRIPTOR_BYTES);
        fd[12] = static_cast<uint8_t>(current->target_count);
        fd[13] = static_cast<uint8_t>(current->tile_code);
        fd[16] = 0x1C;
        // Runs after the defaults are written, so a test can override bytes 12, 13 and 16 as well.
        if (current->descriptor_fill != nullptr) {
            current->descriptor_fill(fd, layer);
        }
        current->Note("descriptor", layer, options);
        if (description != nullptr) {
            current->last_description = *description;
        }
        *out = fd;
        return 0;
    }
    static int PassList(cframe_manager* manager, cframe_pass_list* list, uint8_t invalidate_only, uint8_t)
    {
        current->Note("pass list", invalidate_only, list->sub[0].count);
        if (current->fail_pass_list != 0) {
            return current->fail_pass_list;
        }
        // An empty list succeeds without a job. A list with entries only in sub[1] still submits
        // one, although the recorded count is 0.
        if (list->sub[0].count == 0 && list->sub[1].count == 0) {
            return 0;
        }
        return current->SubmitHeld(manager, 1, nullptr);
    }
    static int Chain(cframe_manager* manager, uint8_t* chain, uint32_t slot, uint32_t flags)
    {
        current->Note("chain", slot, flags);
        if (current->fail_chain != 0) {
            return current->fail_chain;
        }
        return current->SubmitHeld(manager, slot, chain);
    }
    static int ClearPass(cframe_manager*, const cframe_clear_block*, cstate_draw_record* draw, uint32_t layers)
    {
        current->Note("clear pass", layers, draw->write_mask);
        // Sets the count rather than adding to it, unlike Prepare; a draw without capacity ends
        // with no entries.
        draw->layer_entry_count = draw->entry_capacity != 0 ? 1 : 0;
        if (draw->entry_capacity != 0) {
            draw->entries[0].pass_kind = 3;
        }
        return 0;
    }
    static int Load(cframe_manager*, uint32_t layer, const cframe_target_description*, uint64_t mask,
                    uint8_t* keep_preload)
    {
        current->Note("load", layer, mask);
        if (current->load_keeps != 0) {
            *keep_preload = 1;
        }
        return 0;
    }
    static void* Program(cframe_manager*, uint32_t kind, uint32_t, uint32_t, uint32_t)
    {
        // Only the address matters, as a non-null program handle. The sample mask kind gets null,
        // so tests can reach the case of no program.
        static int program;
        return kind == CFRAME_PASS_SAMPLE_MASK ? nullptr : &program;
    }
    static int Prepare(cframe_manager*, void*, const cframe_pass_draw* pass, cstate_draw_record* draw)
    {
        current->Note("pass draw", pass->layer, cframe_pass_write_mask(pass->kind, pass->index));
        memcpy(current->pass_corners, pass->corners, sizeof(pass->corners));
        current->pass_corner_count = pass->corner_count;
        current->pass_source = pass->source;
        // Appends while there is room: a Draw with one entry of two goes to two, and a further
        // call adds nothing yet still succeeds.
        if (draw->layer_entry_count < draw->entry_capacity) {
            draw->entries[draw->layer_entry_count++].pass_kind = 2;
        }
        return 0;
    }

    // Guards calls_ only; the public settings and the last-seen values are accessed without it.
    std::mutex mutex_;
    std::vector<BuilderCall> calls_;
    std::vector<cframe_manager*> managers_;
    std::vector<cdeps_tracker*> trackers_;
    std::vector<cobj_surface*> surfaces_;
};

// Inline, so that several test sources can include this header and share one pointer.
inline FrameBuilder* FrameBuilder::current = nullptr;

}  // namespace cframe_test

#endif
