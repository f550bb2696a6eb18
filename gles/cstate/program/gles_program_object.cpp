// GL shader and program objects and their commands: creation and deletion
// in the share group's name table, attachment, sources, compiles, shader
// binaries, attribute bindings, the link with its structure checks and
// install, glUseProgram and glValidateProgram.
#include <stdlib.h>
#include <initializer_list>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cstate/draw/pso/cstate_program_state.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_prepare.h"
#include "gles/cstate/program/gles_program_stage_info.h"
#include "gles/cstate/program/gles_program_variant.h"
#include "gles/cstate/program/gles_uniform.h"
#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/secure/securec.h"

namespace {

// Set once by DeleteObject under the name table's mutex and left set, so a repeated delete of a
// name that is still held finds the bit and does not give up the table's reference a second time.
constexpr uint16_t kDeleteRequested = 1;
// Deletion was requested while the object was in use: its name, and the
// table's reference with it, stay until the last use ends, so the name
// keeps answering queries and cannot be handed out again meanwhile.
constexpr uint16_t kNameHeldInUse = 2;
// Size of one record in a linked state's uniform_callbacks. AttachInstance allocates one record
// per uniform record and one per sampler record, so 3 uniforms and 2 samplers take 5 * 144 = 720
// zeroed bytes.
constexpr uint32_t kUniformCallbackBytes = 144;
// The device flag that has every link hand the compiler's cache memory
// back once it is over.
constexpr uint32_t kDeviceReleaseCompilerCache = 0x8000;

// GL shader types in cpom_shader_type order.
constexpr GLenum kShaderTypes[GLES_PROGRAM_STAGE_TYPES] = {GL_VERTEX_SHADER,          GL_FRAGMENT_SHADER,
                                                           GL_COMPUTE_SHADER,         GL_TESS_CONTROL_SHADER,
                                                           GL_TESS_EVALUATION_SHADER, GL_GEOMETRY_SHADER};

// Programs and shaders share this one table, so a name found in it still needs its kind checked.
// The table's mutex also guards the objects' flags, and it covers the step from finding a name to
// taking a reference on its object.
gles_name_table* Table(gles_context* context)
{
    return &context->share_group->objects[GLES_SHARE_PROGRAMS].names;
}

cctx_context* Driver(gles_context* context)
{
    return context->driver_context;
}

// Handed to cmpbe_strdict_init together with StrdictFree. The two must stay a matching pair,
// because the dictionary gives back through one what it got through the other.
void* StrdictAlloc(uint32_t size)
{
    return malloc(size);
}

void StrdictFree(void* block)
{
    free(block);
}

// The destructor that CreateObject installs in the header. The cast back from the header works
// only while the header sits at the very start of gles_program_object, and the kind decides which
// of the remaining fields hold anything to give up.
void DestroyObject(gles_object_header* header)
{
    auto* object = reinterpret_cast<gles_program_object*>(header);
    if (object->kind == GLES_OBJECT_SHADER) {
        if (object->shader != nullptr) {
            cpom_shader_release(object->shader);
        }
    } else {
        if (object->linked != nullptr) {
            gles_linked_state_release(object->linked);
        }
        for (uint32_t i = 0; i < GLES_PROGRAM_SHADER_SLOTS; ++i) {
            for (gles_program_object** slot : {&object->attached[i], &object->kept[i]}) {
                if (*slot != nullptr) {
                    // The attach count goes down before the reference is released, since that
                    // release may be the last one and free the shader the count lives in. Attached
                    // and kept slots each own one count and one reference.
                    __atomic_sub_fetch(&(*slot)->attach_count, 1, __ATOMIC_ACQ_REL);
                    gles_program_object_release(*slot);
                    *slot = nullptr;
                }
            }
        }
        cmpbe_strdict_term(&object->attribute_bindings);
        gles_program_free_xfb_varyings(object);
        free(object->info_log);
        pthread_mutex_destroy(&object->draw_mutex);
    }
    free(header->label);
    pthread_mutex_destroy(&header->mutex);
    free(object);
}

// Reached through state->destroy when the last reference goes. A link that stops halfway ends here
// too, so fields it had not filled yet are still the zeros from calloc. The instance goes before
// the linked program it was created from, and the linked program before the cpom program.
void DestroyLinkedState(gles_linked_state* state)
{
    // The pipeline holds the instance: it goes first.
    cpom_pipeline_release(state->pipeline);
    if (state->instance != nullptr) {
        cpom_program_instance_release(state->instance);
    }
    if (state->linked != nullptr) {
        cpom_linked_program_release(state->linked);
    }
    if (state->program != nullptr) {
        cpom_program_destroy(state->program);
    }
    gles_linked_state_free_uniforms(state);
    free(state->uniform_callbacks);
    free(state->binary);
    free(state->block_bindings);
    gles_program_xfb_free(&state->xfb);
    free(state);
}

// Creates an object of the kind under a new name: the table holds one
// reference, the caller the other.
gles_program_object* CreateObject(gles_context* context, uint32_t kind, cpom_shader_type shader_type)
{
    gles_name_table* table = Table(context);
    // The mutex stays held from generating the name to inserting the object, so no other thread
    // can look up a name that has no object yet or see the object half built.
    pthread_mutex_lock(&table->mutex);
    uint32_t name = 0;
    gles_program_object* object = nullptr;
    if (gles_name_table_gen(table, 1, &name) != 0) {
        object = static_cast<gles_program_object*>(calloc(1, sizeof(gles_program_object)));
    }
    bool ok = object != nullptr && gles_object_header_init(&object->header, name, DestroyObject) != 0;
    if (ok) {
        object->kind = kind;
        object->shader_type = shader_type;
        object->table_mutex = &table->mutex;
        // A recursive mutex lets the thread that already holds draw_mutex take it again. The zero
        // bytes left by calloc would not ask for that, so the initializer is copied in.
        const pthread_mutex_t recursive = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
        object->draw_mutex = recursive;
        // Only programs carry attribute bindings. If the dictionary cannot be set up, the header's
        // mutex is destroyed right here, because clearing ok makes the cleanup below skip it.
        if (kind == GLES_OBJECT_PROGRAM &&
            cmpbe_strdict_init(&object->attribute_bindings, 0, StrdictAlloc, StrdictFree) != 0) {
            pthread_mutex_destroy(&object->header.mutex);
            ok = false;
        }
    }
    // The reference the header starts with becomes the table's, and the retain adds the one the
    // caller must release. Both are in place before the mutex is dropped, so a delete from another
    // thread cannot free the object under the caller.
    if (ok && gles_name_table_insert(table, name, object) != 0) {
        gles_object_retain(&object->header);
    } else {
        if (object != nullptr && ok) {
            cmpbe_strdict_term(&object->attribute_bindings);
            pthread_mutex_destroy(&object->header.mutex);
        }
        free(object);
        object = nullptr;
        // A name that was generated but got no object is handed back; zero means that generating
        // the name itself failed and there is nothing to return.
        if (name != 0) {
            gles_name_table_delete(table, name);
        }
    }
    pthread_mutex_unlock(&table->mutex);
    if (object == nullptr) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
    return object;
}

void Lock(gles_program_object* object)
{
    pthread_mutex_lock(&object->header.mutex);
}

void Unlock(gles_program_object* object)
{
    pthread_mutex_unlock(&object->header.mutex);
}

// Returns the program with a reference that the caller has to release, or null with the error
// already recorded, so callers just return on null.
gles_program_object* LookupProgram(gles_context* context, uint32_t name)
{
    return gles_object_lookup(context, name, GLES_OBJECT_PROGRAM, 1);
}

gles_program_object* LookupShader(gles_context* context, uint32_t name)
{
    return gles_object_lookup(context, name, GLES_OBJECT_SHADER, 1);
}

// The current program's linked state, and the stage slots of the
// context's pipelines, follow a relink of that program.  The draw view
// still points at the linked states the relink released: the next draw
// builds it again.
void RebindCurrent(gles_context* context, gles_program_object* program)
{
    gles_program_binding& current = context->programs.current;
    if (current.program == program) {
        // The refresh compares generations. A successful link passes here twice, from
        // gles_program_link_core and again from gles_link_program, and the second time the binding
        // finds its generation equal and stays as it is.
        gles_program_binding_refresh(&current);
        // A variant in the slot was built from the sources the relink
        // replaced.
        context->programs.variant = nullptr;
    }
    gles_program_pipelines_refresh(context, program);
    context->programs.view_dirty = 1;
    if (context->draw_path != nullptr) {
        context->draw_path->view_dirty = 1;
    }
}


// The structure checks of a link: null when the link may go on, else the
// text that becomes the whole info log.
const char* CheckStructure(gles_program_object* program, gles_program_object* const* by_type)
{
    gles_program_object* vertex = by_type[CPOM_SHADER_VERTEX];
    gles_program_object* fragment = by_type[CPOM_SHADER_FRAGMENT];
    gles_program_object* compute = by_type[CPOM_SHADER_COMPUTE];
    gles_program_object* control = by_type[CPOM_SHADER_TESS_CONTROL];
    gles_program_object* evaluation = by_type[CPOM_SHADER_TESS_EVAL];
    gles_program_object* geometry = by_type[CPOM_SHADER_GEOMETRY];
    // Compute is settled first because it shares a program with no other stage. Once it stands
    // alone, its compile status is the only thing left to decide, and the separable setting plays
    // no part.
    if (compute != nullptr) {
        if (vertex != nullptr || fragment != nullptr || control != nullptr || evaluation != nullptr ||
            geometry != nullptr) {
            return "Link failed because of the mix between a compute shader and a non-compute shader.";
        }
        Lock(compute);
        const uint32_t status = compute->compile_status;
        Unlock(compute);
        return status == 0 ? "Link failed because of invalid compute shader." : nullptr;
    }
    // The pending value is the one this link will use; program->separable still describes the last
    // installed link until gles_program_link_core copies the pending value over.
    const bool separable = program->separable_pending != 0;
    // A separable program may lack a vertex shader as long as it has some other stage. With only a
    // fragment shader attached, a separable program passes this step, while an ordinary one stops
    // with the vertex shader text.
    if (vertex == nullptr) {
        const bool any = fragment != nullptr || control != nullptr || evaluation != nullptr || geometry != nullptr;
        if (!any) {
            return "Link failed because of missing shader.";
        }
        if (!separable) {
            return "Link failed because of missing vertex shader.";
        }
    } else if (!separable) {
        // An attached object can have a null cpom shader: gles_shader_source drops it when setting
        // the source fails. Such a stage counts as absent here, even though its slot is filled.
        if (vertex->shader == nullptr) {
            return "Link failed because of missing vertex shader.";
        }
        if ((control != nullptr && evaluation == nullptr) || (control != nullptr && control->shader == nullptr)) {
            return "Link failed because of missing tessellation evaluation shader.";
        }
        if ((evaluation != nullptr && evaluation->shader == nullptr) || (evaluation != nullptr && control == nullptr)) {
            return "Link failed because of missing tessellation control shader.";
        }
        if (fragment == nullptr || fragment->shader == nullptr) {
            return "Link failed because of missing fragment shader.";
        }
    }
    struct Check {
        gles_program_object* shader;
        const char* text;
    };
    // The order of the entries decides which text is reported when several stages are invalid. If
    // both the vertex and the geometry shader failed to compile, the log names the vertex shader.
    const Check checks[] = {
        {vertex, "Link failed because of invalid vertex shader."},
        {control, "Link failed because of invalid tessellation control shader."},
        {evaluation, "Link failed because of invalid tessellation evaluation shader."},
        {geometry, "Link failed because of invalid geometry shader."},
    };
    // Another context may be compiling an attached shader: its status is
    // read under its lock.
    const auto compiled = [](gles_program_object* shader) {
        Lock(shader);
        const uint32_t status = shader->compile_status;
        Unlock(shader);
        return status != 0;
    };
    for (const Check& check : checks) {
        if (check.shader != nullptr && !compiled(check.shader)) {
            return check.text;
        }
    }
    // Reached without these three stages only by a separable program, for example one with just a
    // fragment shader. Varyings set on it have no stage to come from. This test runs before the
    // fragment compile check, so its text wins when both would fail.
    if (vertex == nullptr && evaluation == nullptr && geometry == nullptr && program->xfb.count != 0) {
        return "Link failed because the number of transform feedback varyings is > 0 and the program does not "
               "have a vertex, tessellation evaluation or geometry shader.";
    }
    if (fragment != nullptr && !compiled(fragment)) {
        return "Link failed because of invalid fragment shader.";
    }
    return nullptr;
}

// The link order of the shader locks: vertex, tessellation control,
// tessellation evaluation, geometry, fragment, then compute.
constexpr uint32_t kLockOrder[GLES_PROGRAM_STAGE_TYPES] = {CPOM_SHADER_VERTEX,    CPOM_SHADER_TESS_CONTROL,
                                                           CPOM_SHADER_TESS_EVAL, CPOM_SHADER_GEOMETRY,
                                                           CPOM_SHADER_FRAGMENT,  CPOM_SHADER_COMPUTE};

}  // namespace

// ---------------------------------------------------------------------------
// Objects and references.

gles_program_object* gles_object_lookup(gles_context* context, uint32_t name, uint32_t kind, int raise_errors)
{
    // Gives back the object with one added reference, or null. Name zero and an unknown name are
    // INVALID_VALUE, an object of the other kind is INVALID_OPERATION, and raise_errors 0 keeps
    // all of these silent for the gles_is_ queries.
    const bool program = kind == GLES_OBJECT_PROGRAM;
    if (name == 0) {
        if (raise_errors != 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE,
                           program ? GLES_MESSAGE_PROGRAM_ZERO : GLES_MESSAGE_SHADER_ZERO);
        }
        return nullptr;
    }
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    auto* object = static_cast<gles_program_object*>(gles_name_table_object(table, name));
    if (object != nullptr) {
        // A count already at zero belongs to an object on its way out.
        int32_t count = __atomic_load_n(&object->header.refcount, __ATOMIC_ACQUIRE);
        // The count is raised only from a value above zero. A failed exchange reloads count, and
        // the loop tests it again: if it was 2 and another thread made it 1, the retry writes 2;
        // if it fell to 0, the loop ends and the name is treated as unknown. Adding one blindly
        // would revive an object already being destroyed.
        while (count > 0 && !__atomic_compare_exchange_n(&object->header.refcount, &count, count + 1, false,
                                                         __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        }
        if (count <= 0) {
            object = nullptr;
        }
    }
    // The reference taken above keeps the object alive from here on, so the kind can be checked
    // without holding the table.
    pthread_mutex_unlock(&table->mutex);
    if (object == nullptr) {
        if (raise_errors != 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE,
                           program ? GLES_MESSAGE_PROGRAM_NOT_GENERATED : GLES_MESSAGE_SHADER_NOT_GENERATED);
        }
        return nullptr;
    }
    if (object->kind != kind) {
        if (raise_errors != 0) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION,
                           program ? GLES_MESSAGE_NOT_A_PROGRAM : GLES_MESSAGE_NOT_A_SHADER);
        }
        // The reference was taken before the kind was known, so a mismatch has to give it back.
        gles_program_object_release(object);
        return nullptr;
    }
    return object;
}

void gles_program_object_release(gles_program_object* object)
{
    // Null is accepted, which lets callers pass on the result of a failed lookup without a test of
    // their own, as gles_is_program and gles_shader_source do.
    if (object != nullptr) {
        gles_object_release(&object->header);
    }
}

void gles_linked_state_retain(gles_linked_state* state)
{
    // Relaxed order is enough for the increment, because whoever calls this already has the state
    // kept alive by an existing reference. The ordering that matters for destruction is on the
    // decrement in gles_linked_state_release.
    __atomic_add_fetch(&state->reference_count, 1, __ATOMIC_RELAXED);
}

void gles_linked_state_release(gles_linked_state* state)
{
    // Only the thread that takes the count from 1 to 0 runs destroy. The acquire and release order
    // makes the writes of earlier holders visible before the state is torn down.
    if (state != nullptr && __atomic_sub_fetch(&state->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        state->destroy(state);
    }
}

void gles_program_binding_clear(gles_program_binding* binding)
{
    // The variants go first, while the binding still holds its linked state and program. The
    // binding then gives up both references and is reset, so no old generation or pointer is left
    // behind. It does not lower current_users: for the current program the caller runs
    // LeaveCurrent beforehand.
    gles_program_variants_free(binding);
    gles_linked_state_release(binding->linked);
    gles_program_object_release(binding->program);
    *binding = gles_program_binding{};
}

void gles_program_binding_refresh(gles_program_binding* binding)
{
    gles_program_object* program = binding->program;
    // gles_link_program raises the generation with every link it starts, so an equal number means
    // the binding already follows the program. This reads the program without locking it; on the
    // link path the caller holds the program's lock.
    if (program == nullptr || binding->generation == program->generation) {
        return;
    }
    if (binding->linked != program->linked) {
        // The binding owns a reference separate from the program's. The old state therefore
        // survives a relink until this release, and the new one needs a retain of its own.
        gles_linked_state_release(binding->linked);
        binding->linked = program->linked;
        if (binding->linked != nullptr) {
            gles_linked_state_retain(binding->linked);
        }
    }
    binding->generation = program->generation;
}

void gles_program_set_info_log(gles_program_object* program, const char* text)
{
    // The old log is freed before the new text is read, so text must not point into
    // program->info_log. Null just clears the log. If the copy cannot be allocated, the program is
    // left with no log and no error is recorded.
    free(program->info_log);
    program->info_log = nullptr;
    if (text == nullptr) {
        return;
    }
    const size_t n = strnlen(text, UINT32_MAX);
    auto* copy = static_cast<char*>(malloc(n + 1));
    if (copy == nullptr) {
        return;
    }
    if (n != 0 && memcpy_s(copy, n + 1, text, n) != 0) {
        free(copy);
        return;
    }
    copy[n] = '\0';
    program->info_log = copy;
}

void gles_program_xfb_free(gles_program_xfb* xfb)
{
    // All names lie in one block that starts at names[0], so freeing that pointer frees every
    // string; names[1] and later must not be freed separately. buffer_mode is left alone, and
    // gles_program_link_core relies on that when it sets the mode before copying the names.
    if (xfb->names != nullptr) {
        free(xfb->names[0]);
    }
    free(xfb->names);
    xfb->names = nullptr;
    xfb->count = 0;
}

uint32_t gles_program_xfb_buffer_count(const gles_linked_state* state)
{
    if (state == nullptr || state->linked == nullptr) {
        return 0;
    }
    const cpom_xfb_varying_list& varyings = state->linked->symbols.xfb;
    if (varyings.count == 0) {
        return 0;
    }
    // Separate capture needs one buffer per varying and interleaved capture a single one for all:
    // three varyings give 3 or 1. A null or unlinked state, or one without varyings, gives 0.
    return varyings.separate != 0 ? varyings.count : 1;
}

void gles_program_xfb_user_add(gles_program_object* program)
{
    if (program != nullptr) {
        // A count and not a flag, since several captures can use the same program at once.
        // gles_link_program refuses to relink until every add has been matched by a remove.
        __atomic_add_fetch(&program->xfb_users, 1, __ATOMIC_ACQ_REL);
    }
}

void gles_program_xfb_user_remove(gles_program_object* program)
{
    if (program != nullptr) {
        __atomic_sub_fetch(&program->xfb_users, 1, __ATOMIC_ACQ_REL);
    }
}

int gles_program_xfb_in_use(const gles_program_object* program)
{
    return program != nullptr && __atomic_load_n(&program->xfb_users, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
}

int gles_program_xfb_copy(gles_program_xfb* out, const char* const* names, uint32_t count)
{
    // The old list is freed first, so names must not belong to out, and a failure for lack of
    // memory leaves out empty instead of keeping its former names. A count of zero is a plain
    // clear and succeeds.
    gles_program_xfb_free(out);
    if (count == 0) {
        return 0;
    }
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Each name takes its length plus a terminator, and a null name takes one byte. For "a"
        // and "bc" the total is 2 + 3 = 5. This must measure exactly as the copy loop below does,
        // including the length limit, or the block would be too small.
        total += (names[i] != nullptr ? strnlen(names[i], CPOM_NAME_COMPARE_LIMIT) : 0) + 1;
    }
    auto** array = static_cast<char**>(calloc(count, sizeof(char*)));
    auto* text = static_cast<char*>(malloc(total));
    // Either allocation may have failed alone. Freeing both covers that, because free ignores
    // null.
    if (array == nullptr || text == nullptr) {
        free(array);
        free(text);
        return GLES_STATUS_NO_MEMORY;
    }
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t n = names[i] != nullptr ? strnlen(names[i], CPOM_NAME_COMPARE_LIMIT) : 0;
        // Every entry points into the shared block. With "a" and "bc" the first starts at offset 0
        // and the second at 2. Entry 0 is thus the start of the block, which is what
        // gles_program_xfb_free frees.
        array[i] = text + at;
        if (n != 0 && memcpy_s(text + at, total - at, names[i], n) != 0) {
            cpom_log_copy_failure();
        }
        text[at + n] = '\0';
        at += n + 1;
    }
    out->names = array;
    out->count = count;
    return 0;
}

void gles_program_free_xfb_varyings(gles_program_object* program)
{
    gles_program_xfb_free(&program->xfb);
}

int gles_program_set_xfb_varyings(gles_context* context, gles_program_object* program, const char* const* names,
                                  uint32_t count)
{
    const int rc = gles_program_xfb_copy(&program->xfb, names, count);
    if (rc != 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
    return rc;
}

void gles_link_limits_init(uint32_t* words)
{
    // Words that neither table below names stay zero. The tables write words 0 to 88, so
    // GLES_LINK_LIMIT_WORDS has to be at least 89.
    memset(words, 0, GLES_LINK_LIMIT_WORDS * sizeof(uint32_t));
    struct Group {
        uint32_t first;
        uint32_t values[6];
    };
    constexpr uint32_t kAll = 0xFFFFFFFFu;
    // Each row fills six consecutive words starting at its first number. The rows start at
    // multiples of six from 0 to 60, so together they cover words 0 to 65 without a gap or an
    // overlap; the row starting at 24, for example, writes words 24 to 29.
    const Group groups[] = {
        {0, {1024, 1024, 1024, 1024, 1024, GlesLimits::FRAGMENT_UNIFORM_VECTORS * 4}},
        {6, {kAll, 256, kAll, kAll, kAll, GlesLimits::FRAGMENT_UNIFORM_VECTORS}},
        {12, {12, 12, 12, 12, 12, 12}},
        {18, {197632, 197632, 197632, 197632, 197632, 0x30000 + GlesLimits::FRAGMENT_UNIFORM_VECTORS * 4}},
        {24, {16, 16, 16, 16, 16, 16}},
        {30, {8, 0, 0, 0, 0, 8}},
        {36, {8, 0, 0, 0, 0, 8}},
        {42, {16, 0, 0, 0, 0, 16}},
        {48, {16, 0, 0, 0, 0, 16}},
        {54, {0, 128, 128, 128, 128, 0}},
        {60, {0, 0, 128, 128, 128, 128}},
    };
    for (const Group& group : groups) {
        for (uint32_t i = 0; i < 6; ++i) {
            words[group.first + i] = group.values[i];
        }
    }
    // Pairs of word index and value, continuing at 66 where the groups end. The index is written
    // out in every pair, so their order does not matter, but a repeated index would silently let
    // the later pair win.
    const uint32_t singles[][2] = {
        {66, 72},   {67, 96},    {68, 8},          {69, 8},    {70, 16},   {71, 16},   {72, 20},
        {73, 124},  {74, 16},    {75, 1024},       {76, 65536}, {77, 1073741824}, {78, 1024}, {79, 1024},
        {80, 1024}, {81, 1024},  {82, 120},        {83, 4096}, {84, 256},  {85, 1024}, {86, 64},
        {87, 4},    {88, 4},
    };
    for (const auto& single : singles) {
        words[single[0]] = single[1];
    }
}

// ---------------------------------------------------------------------------
// Module rows.

int gles_program_module_init(gles_context* context)
{
    gles_program_context_state& state = context->programs;
    // Overwrites the state without releasing anything it might hold, so this belongs at the start
    // of a context's life; gles_program_module_term is the counterpart that lets go of references.
    state = gles_program_context_state{};
    return gles_program_pipelines_init(context);
}

int gles_program_share_init(gles_context*, gles_share_group* group)
{
    return gles_name_table_init(&group->objects[GLES_SHARE_PROGRAMS].names) != 0 ? GLES_STATUS_NO_MEMORY : 0;
}

namespace {

void DropTableReference(void* object, void*)
{
    // Gives up the table's reference only. An object that something else still holds outlives the
    // table and is destroyed when that last holder releases it.
    gles_program_object_release(static_cast<gles_program_object*>(object));
}

}  // namespace

// A name whose deletion waits on a use still holds the table's reference
// (the use's end drops it), so every object the table still names gives
// up one here, a shader deleted while attached to a live program included.
void gles_program_share_term(gles_share_group* group)
{
    gles_name_table* table = &group->objects[GLES_SHARE_PROGRAMS].names;
    gles_name_table_for_each(table, DropTableReference, nullptr);
    gles_name_table_term(table);
}

uint32_t gles_current_program_name(gles_context* context)
{
    return context->programs.current_name;
}

// ---------------------------------------------------------------------------
// Commands.

GLuint gles_create_shader(gles_context* context, GLenum type)
{
    // CPOM_SHADER_TYPE_COUNT serves as the value for no match: it survives the loop when the enum
    // is none of the six shader types, and the test below turns that into INVALID_ENUM.
    cpom_shader_type shader_type = CPOM_SHADER_TYPE_COUNT;
    for (cpom_shader_type t : CPOM_SHADER_TYPES) {
        if (kShaderTypes[t] == type) {
            shader_type = t;
        }
    }
    if (shader_type == CPOM_SHADER_TYPE_COUNT) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_SHADER_TYPE_NOT_ACCEPTED);
        return 0;
    }
    gles_program_object* object = CreateObject(context, GLES_OBJECT_SHADER, shader_type);
    if (object == nullptr) {
        return 0;
    }
    // The name is already in the share group's table at this point, so another thread could find
    // the object. The lock keeps it from seeing the shader field while it is being filled.
    Lock(object);
    object->shader = cpom_shader_create(Driver(context), shader_type);
    Unlock(object);
    // The name is read while the caller's reference is still held. After the release below,
    // another thread may have deleted the shader and freed the object.
    const GLuint name = object->header.name;
    if (object->shader == nullptr) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        // The normal delete removes the name and drops the table's reference; the release that
        // follows gives up the one from CreateObject, so nothing of the failed shader stays
        // behind.
        gles_delete_shader(context, name);
        gles_program_object_release(object);
        return 0;
    }
    gles_program_object_release(object);
    return name;
}

GLuint gles_create_program(gles_context* context)
{
    gles_program_object* object = CreateObject(context, GLES_OBJECT_PROGRAM, CPOM_SHADER_TYPE_COUNT);
    if (object == nullptr) {
        return 0;
    }
    const GLuint name = object->header.name;
    gles_program_object_release(object);
    return name;
}

namespace {

// A shader is in use while a program holds it; a program while it is the
// current program of any context of the share group.
bool InUse(gles_context* /*context*/, gles_program_object* object)
{
    if (object->kind == GLES_OBJECT_SHADER) {
        // The count includes shaders in a program's kept slots as well as attached ones, which is
        // why giving up a kept slot lowers it too.
        return __atomic_load_n(&object->attach_count, __ATOMIC_ACQUIRE) > 0;
    }
    return __atomic_load_n(&object->current_users, __ATOMIC_ACQUIRE) > 0;
}

// The context's current program stops being current here (before its
// binding lets go of it).
void LeaveCurrent(gles_program_object* program)
{
    if (program != nullptr) {
        __atomic_sub_fetch(&program->current_users, 1, __ATOMIC_ACQ_REL);
    }
}

// Declared ahead because it and ReleaseProgramName call each other: ending a program's deletion
// detaches its shaders, and each of those may have a deletion waiting. The recursion stops there,
// since a shader has no attachments.
void SettleDeletion(gles_context* context, gles_program_object* object);

// Drops the table's reference on a program whose name has left the table.
// Nothing can name it again, so its shaders are detached now, not when the
// last context binding lets go: the ones deleted meanwhile go with it.
void ReleaseProgramName(gles_context* context, gles_program_object* program)
{
    gles_program_object* attached[GLES_PROGRAM_SHADER_SLOTS] = {};
    // Under the lock the slots are only emptied into a local array. Settling the shaders waits
    // until after the unlock, because that takes the table's mutex and can destroy objects.
    Lock(program);
    for (uint32_t i = 0; i < GLES_PROGRAM_SHADER_SLOTS; ++i) {
        attached[i] = program->attached[i];  // takes the slot's reference
        program->attached[i] = nullptr;
        if (attached[i] != nullptr) {
            // Has to come before SettleDeletion looks at the shader. With the count still at 1, a
            // shader deleted while attached would be judged in use and keep its name.
            __atomic_sub_fetch(&attached[i]->attach_count, 1, __ATOMIC_ACQ_REL);
        }
    }
    Unlock(program);
    gles_program_object_release(program);
    // The array still owns the slots' references, so each shader stays valid while SettleDeletion
    // possibly drops the table's reference; the release after it may then be the one that destroys
    // the shader.
    for (gles_program_object* shader : attached) {
        if (shader != nullptr) {
            SettleDeletion(context, shader);
            gles_program_object_release(shader);
        }
    }
}

// Ends a deletion that waited for its object to fall out of use.  The
// caller holds a reference of its own.
void SettleDeletion(gles_context* context, gles_program_object* object)
{
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    bool release = false;
    // The flag and the use are tested together under the mutex, and the flag is cleared in the
    // same step. If two threads settle the same object, only one sees the flag set, so the table's
    // reference is dropped once.
    if ((object->flags & kNameHeldInUse) != 0 && !InUse(context, object)) {
        object->flags &= static_cast<uint16_t>(~kNameHeldInUse);
        gles_name_table_delete(table, object->header.name);
        release = true;
    }
    // The mutex is let go before the reference is dropped, because ReleaseProgramName comes back
    // to SettleDeletion for each shader and locks the same mutex again.
    pthread_mutex_unlock(&table->mutex);
    if (!release) {
        return;
    }
    if (object->kind == GLES_OBJECT_PROGRAM) {
        ReleaseProgramName(context, object);
    } else {
        gles_program_object_release(object);
    }
}

void DeleteObject(gles_context* context, GLuint name, uint32_t kind)
{
    // Deleting name zero is silently ignored, as GL requires; gles_object_lookup would have
    // recorded an error for it.
    if (name == 0) {
        return;
    }
    gles_program_object* object = gles_object_lookup(context, name, kind, 1);
    if (object == nullptr) {
        return;
    }
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    bool requested = false;
    bool drop_table_reference = false;
    if ((object->flags & kDeleteRequested) == 0) {
        object->flags |= kDeleteRequested;
        requested = true;
        // Decided under the same mutex that SettleDeletion uses. An object in use keeps its name
        // and the table's reference until the last use ends; otherwise the name leaves the table
        // now and that reference is dropped below, after the unlock.
        if (InUse(context, object)) {
            object->flags |= kNameHeldInUse;
        } else {
            gles_name_table_delete(table, name);
            drop_table_reference = true;
        }
    }
    pthread_mutex_unlock(&table->mutex);
    if (kind == GLES_OBJECT_PROGRAM && requested) {
        Lock(object);
        for (uint32_t i = 0; i < GLES_PROGRAM_SHADER_SLOTS; ++i) {
            if (object->kept_flags[i] != 0 && object->kept[i] != nullptr) {
                __atomic_sub_fetch(&object->kept[i]->attach_count, 1, __ATOMIC_ACQ_REL);
                gles_program_object_release(object->kept[i]);
                object->kept[i] = nullptr;
                object->kept_flags[i] = 0;
            }
        }
        Unlock(object);
    }
    if (drop_table_reference) {
        if (kind == GLES_OBJECT_PROGRAM) {
            ReleaseProgramName(context, object);
        } else {
            gles_program_object_release(object);
        }
    }
    // The lookup's own reference goes last, so the object stays valid through all the steps above
    // even when the table's reference was the only other one.
    gles_program_object_release(object);
}

// Clears the current program; one whose deletion waited on it goes now.
void ClearCurrent(gles_context* context)
{
    gles_program_binding& current = context->programs.current;
    gles_program_object* outgoing = current.program;
    if (outgoing != nullptr) {
        // The binding's reference may be the last besides the table's, and clearing the binding
        // drops it. This extra one keeps the program alive for SettleDeletion.
        gles_object_retain(&outgoing->header);
    }
    // The user count goes down before SettleDeletion runs, or the program would still look current
    // and a waiting deletion would never be finished here.
    LeaveCurrent(outgoing);
    gles_program_binding_clear(&current);
    if (outgoing != nullptr) {
        SettleDeletion(context, outgoing);
        gles_program_object_release(outgoing);
    }
}

}  // namespace

void gles_delete_shader(gles_context* context, GLuint shader)
{
    DeleteObject(context, shader, GLES_OBJECT_SHADER);
}

void gles_delete_program(gles_context* context, GLuint program)
{
    DeleteObject(context, program, GLES_OBJECT_PROGRAM);
}

namespace {

// The program and the shader of the attach and detach commands, one
// reference each; false (holding neither) when either name is refused.
bool LookupPair(gles_context* context, GLuint program, GLuint shader, gles_program_object** p,
                gles_program_object** s)
{
    *p = LookupProgram(context, program);
    if (*p == nullptr) {
        return false;
    }
    *s = LookupShader(context, shader);
    if (*s == nullptr) {
        gles_program_object_release(*p);
        return false;
    }
    return true;
}

}  // namespace

void gles_attach_shader(gles_context* context, GLuint program, GLuint shader)
{
    gles_program_object* p = nullptr;
    gles_program_object* s = nullptr;
    if (!LookupPair(context, program, shader, &p, &s)) {
        return;
    }
    Lock(p);
    // There is one slot per shader type, so a program takes at most one shader of each. Attaching
    // the same shader again and attaching a second one of its type are both INVALID_OPERATION, but
    // with different messages.
    gles_program_object*& slot = p->attached[s->shader_type];
    if (slot == s) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_SHADER_ALREADY_ATTACHED);
        gles_program_object_release(s);
    } else if (slot != nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_SHADER_TYPE_ALREADY_ATTACHED);
        // The lookup's reference is kept only when the shader goes into the slot; both refusals
        // have to give it back.
        gles_program_object_release(s);
    } else {
        slot = s;  // keeps the lookup's reference
        __atomic_add_fetch(&s->attach_count, 1, __ATOMIC_ACQ_REL);
    }
    Unlock(p);
    gles_program_object_release(p);
}

void gles_detach_shader(gles_context* context, GLuint program, GLuint shader)
{
    gles_program_object* p = nullptr;
    gles_program_object* s = nullptr;
    if (!LookupPair(context, program, shader, &p, &s)) {
        return;
    }
    Lock(p);
    gles_program_object*& slot = p->attached[s->shader_type];
    bool detached = false;
    if (slot == s) {
        // The count drops before the slot's reference does. The object s stays valid past both
        // steps, because the reference from LookupPair is held until the end of the function.
        __atomic_sub_fetch(&s->attach_count, 1, __ATOMIC_ACQ_REL);
        slot = nullptr;
        gles_program_object_release(s);  // the slot's
        detached = true;
    } else {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_SHADER_NOT_ATTACHED);
    }
    Unlock(p);
    // Detaching may have ended the last use of a shader already marked for deletion. This waits
    // until the program is unlocked, since it takes the table's mutex.
    if (detached) {
        SettleDeletion(context, s);
    }
    gles_program_object_release(s);
    gles_program_object_release(p);
}

void gles_shader_source(gles_context* context, GLuint shader, GLsizei count, const GLchar* const* string,
                        const GLint* length)
{
    if (count < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_COUNT_NEGATIVE);
        return;
    }
    if (count != 0 && string == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    gles_program_object* s = LookupShader(context, shader);
    // With a count of zero the shader name is still checked and may record an error, but the
    // existing source stays as it is.
    if (s == nullptr || count == 0) {
        gles_program_object_release(s);
        return;
    }
    Lock(s);
    // An earlier failure may have dropped the cpom shader, so a new source call gets a fresh one
    // and the object becomes usable again.
    if (s->shader == nullptr) {
        s->shader = cpom_shader_create(Driver(context), s->shader_type);
    }
    if (s->shader == nullptr ||
        cpom_shader_set_source(s->shader, Driver(context), count, string, length) != 0) {
        // If the source could not be stored, the whole cpom shader is dropped. A later compile
        // then reports status 0 instead of compiling leftover or partial text.
        if (s->shader != nullptr) {
            cpom_shader_release(s->shader);
            s->shader = nullptr;
        }
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
    Unlock(s);
    gles_program_object_release(s);
}

void gles_compile_shader(gles_context* context, GLuint shader)
{
    gles_program_object* s = LookupShader(context, shader);
    if (s == nullptr) {
        return;
    }
    Lock(s);
    if (s->shader == nullptr) {
        // Without a cpom shader the compile simply fails: the application sees status 0, and no GL
        // error is recorded.
        s->compile_status = 0;
    } else {
        cpom_shader_set_robust(s->shader, context->robust_access);
        if (s->shader_type == CPOM_SHADER_COMPUTE) {
            cpom_shader_set_option36(s->shader, 1);
        }
        const int rc = cpom_shader_compile(Driver(context), s->shader, cpom_get_compiler_context(Driver(context)));
        // The status comes from the shader itself and not from rc. A nonzero rc is recorded as an
        // error in addition, so the two can be told apart.
        s->compile_status = cpom_shader_is_compiled(s->shader) != 0 ? 1 : 0;
        if (rc != 0) {
            gles_set_internal_error(context, rc);
        }
    }
    Unlock(s);
    gles_program_object_release(s);
}

void gles_shader_binary(gles_context* context, GLsizei count, const GLuint* shaders, GLenum binaryFormat,
                        const void* binary, GLsizei length)
{
    if (binaryFormat != GLES_SHADER_BINARY_FORMAT) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_BINARY_FORMAT_NOT_ACCEPTED);
        return;
    }
    if (length < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LENGTH_NEGATIVE);
        return;
    }
    if (count < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_N_NEGATIVE);
        return;
    }
    if (shaders == nullptr || binary == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(binary);
    uint32_t stated = 0;
    if (length >= 8) {
        // Copied out byte by byte because the application's pointer need not be aligned for a
        // 32-bit read. With fewer than 8 bytes stated stays 0, and the length test below rejects
        // the binary before using it.
        memcpy_s(&stated, sizeof(stated), bytes + 4, sizeof(stated));
    }
    // The header is the four characters DBS2 followed by a 32-bit size that does not count these 8
    // bytes, so a binary of 108 bytes must state 100. The sum is done in 64 bits, because a stated
    // size near the 32-bit maximum would otherwise wrap to a small number and could match.
    if (length < 8 || memcmp(bytes, "DBS2", 4) != 0 || static_cast<uint64_t>(stated) + 8 != static_cast<uint64_t>(length)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BINARY_CORRUPT);
        return;
    }
    gles_program_object* by_type[GLES_PROGRAM_STAGE_TYPES] = {};
    bool ok = true;
    // All names are looked up before any shader is changed, so a bad name or two shaders of one
    // type leave every shader as it was. The references collected in by_type are given back by the
    // loop at the end, whether or not this succeeds.
    for (GLsizei i = 0; i < count && ok; ++i) {
        gles_program_object* s = LookupShader(context, shaders[i]);
        if (s == nullptr) {
            ok = false;
        } else if (by_type[s->shader_type] != nullptr) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_MULTIPLE_SHADERS_OF_TYPE);
            gles_program_object_release(s);
            ok = false;
        } else {
            by_type[s->shader_type] = s;
        }
    }
    for (cpom_shader_type type : CPOM_SHADER_TYPES) {
        gles_program_object* s = ok ? by_type[type] : nullptr;
        if (s == nullptr) {
            continue;
        }
        // Every shader gets a copy of its own, so the shaders can later be released independently
        // and the application may reuse its buffer as soon as the call returns.
        auto* copy = static_cast<uint8_t*>(cpom_alloc(static_cast<uint32_t>(length)));
        cpom_shader* fresh = copy != nullptr ? cpom_shader_create(Driver(context), type) : nullptr;
        // A null fresh stands for either failure, the copy or the shader, because the shader is
        // created only once the copy exists. The test also keeps memcpy_s from being given a null
        // destination.
        if (fresh == nullptr || memcpy_s(copy, static_cast<size_t>(length), bytes, static_cast<size_t>(length)) != 0) {
            cpom_free(copy);
            if (fresh != nullptr) {
                cpom_shader_release(fresh);
            }
            gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
            ok = false;
            break;
        }
        cpom_shader_set_binary(fresh, copy, static_cast<uint64_t>(length), 1);
        // The replacement is complete before the lock is taken, so a link in another context,
        // which holds this lock while it uses the shader, sees either the old shader or the
        // finished new one. The status is 1 without any compile.
        Lock(s);
        s->compile_status = 1;
        if (s->shader != nullptr) {
            cpom_shader_release(s->shader);
        }
        s->shader = fresh;
        Unlock(s);
    }
    // The slots that were never filled are null, which the release accepts.
    for (gles_program_object* s : by_type) {
        gles_program_object_release(s);
    }
}

int gles_program_attrib_binding_insert(gles_program_object* program, uint32_t location, const char* name)
{
    return cmpbe_strdict_insert(&program->attribute_bindings, name, location, 1);
}

void gles_report_cpu_oom(gles_context* context)
{
    gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
}

void gles_report_gpu_oom(gles_context* context)
{
    gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_GPU_MEMORY);
}

void gles_bind_attrib_location(gles_context* context, GLuint program, GLuint index, const GLchar* name)
{
    if (index >= GLES_MAX_VERTEX_ATTRIBS) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX);
        return;
    }
    if (name == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    // An empty name is ignored without an error. This test, like the one for the reserved prefix,
    // comes before the program lookup, so those names are handled the same way whether or not the
    // program exists.
    if (name[0] == '\0') {
        return;
    }
    if (strncmp(name, "gl_", 3) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_RESERVED_PREFIX);
        return;
    }
    gles_program_object* p = LookupProgram(context, program);
    if (p == nullptr) {
        return;
    }
    Lock(p);
    // The binding is only stored in the program's dictionary. It takes effect when the next link
    // hands that dictionary to the compiler, and an already linked state is not changed.
    const int rc = gles_program_attrib_binding_insert(p, index, name);
    Unlock(p);
    if (rc != 0) {
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
    }
    gles_program_object_release(p);
}

GLboolean gles_is_program(gles_context* context, GLuint program)
{
    // Looked up with errors off, because asking about an unknown name or a shader's name is a
    // valid question whose answer is GL_FALSE.
    gles_program_object* p = gles_object_lookup(context, program, GLES_OBJECT_PROGRAM, 0);
    GLboolean result = GL_FALSE;
    if (p != nullptr) {
        // A program whose deletion was requested still counts as a program while some context has
        // it current, since its name is held until then.
        result = (p->flags & kDeleteRequested) == 0 || InUse(context, p) ? GL_TRUE : GL_FALSE;
    } else if (program != 0) {
        // A deleted program stays one while it is current.
        gles_program_object* current = context->programs.current.program;
        result = current != nullptr && current->header.name == program ? GL_TRUE : GL_FALSE;
    }
    gles_program_object_release(p);
    return result;
}

GLboolean gles_is_shader(gles_context* context, GLuint shader)
{
    gles_program_object* s = gles_object_lookup(context, shader, GLES_OBJECT_SHADER, 0);
    GLboolean result = GL_FALSE;
    if (s != nullptr) {
        // The same rule as for programs: a shader marked for deletion stays a shader for as long
        // as something keeps it attached.
        result = (s->flags & kDeleteRequested) == 0 || __atomic_load_n(&s->attach_count, __ATOMIC_ACQUIRE) > 0
                     ? GL_TRUE
                     : GL_FALSE;
    }
    gles_program_object_release(s);
    return result;
}

// ---------------------------------------------------------------------------
// The link.

namespace {

gles_linked_state* LinkedStateCreate(gles_context* context)
{
    // The zeroed memory matters: DestroyLinkedState tells from null fields what a half-finished
    // link had already set up, so every error path can simply release the state.
    auto* state = static_cast<gles_linked_state*>(calloc(1, sizeof(gles_linked_state)));
    if (state == nullptr) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return nullptr;
    }
    state->destroy = DestroyLinkedState;
    // This first reference belongs to the creator, and a successful link passes it on to
    // program->linked.
    state->reference_count = 1;
    return state;
}

// The instance, the uniform callbacks and the block bindings: 0 or 2.
int AttachInstance(gles_context* context, gles_linked_state* state)
{
    cpom_linked_program* linked = state->linked;
    // On failure nothing is undone here. What was created is already stored in the state, so the
    // caller's release of the state frees it.
    state->instance = cpom_program_instance_create(Driver(context), linked);
    if (state->instance == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    const cpom_symbol_table& symbols = linked->symbols;
    state->uniform_callback_count = symbols.uniforms.record_count + symbols.samplers.record_count;
    if (state->uniform_callback_count != 0) {
        state->uniform_callbacks =
            static_cast<uint8_t*>(calloc(state->uniform_callback_count, kUniformCallbackBytes));
        if (state->uniform_callbacks == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    state->block_count = symbols.uniform_blocks.instances;
    if (state->block_count != 0) {
        state->block_bindings = static_cast<uint32_t*>(calloc(state->block_count, sizeof(uint32_t)));
        if (state->block_bindings == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        for (uint32_t block = 0; block < state->block_count; ++block) {
            // A block for which no binding is found, or whose binding is negative, keeps the 0
            // that calloc wrote into block_bindings.
            int32_t binding = 0;
            // The instance's stage tables name the binding the draw reads,
            // so they start from the shader's binding as well.
            if (cpom_resources_element_binding(&symbols.uniform_blocks, block, &binding) != 0 && binding >= 0) {
                gles_linked_state_set_block_binding(state, block, static_cast<uint32_t>(binding));
            }
        }
    }
    return 0;
}

uint32_t g_link_limits[GLES_LINK_LIMIT_WORDS];
// The limits are the same for every context, so they are filled once for the process. After
// pthread_once returns, all links read the table without a lock.
pthread_once_t g_link_limits_once = PTHREAD_ONCE_INIT;

void InitLinkLimits()
{
    gles_link_limits_init(g_link_limits);
}

}  // namespace

gles_linked_state* gles_linked_state_create_for(gles_context* context, cpom_program* program,
                                                cpom_linked_program* linked)
{
    // Takes ownership of program and linked even when it fails. Before the state exists they have
    // to be released one by one; once stored in it, a single release of the state covers both. The
    // pipeline and the uniforms are not set up here.
    gles_linked_state* state = LinkedStateCreate(context);
    if (state == nullptr) {
        cpom_linked_program_release(linked);
        cpom_program_destroy(program);
        return nullptr;
    }
    state->program = program;
    state->linked = linked;
    if (AttachInstance(context, state) != 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        gles_linked_state_release(state);
        return nullptr;
    }
    return state;
}

int gles_program_link_core(gles_context* context, gles_program_object* program, cpom_shader* const* shaders,
                           int prebuilt)
{
    // Expects the program and the shaders in use to be locked, and program->linked to be null
    // already, as gles_link_program arranges. It returns 1 after installing a new state and 0 on
    // failure, with program->linked left untouched.
    gles_program_set_info_log(program, nullptr);
    pthread_once(&g_link_limits_once, InitLinkLimits);
    cctx_context* driver = Driver(context);
    cpom_program* cp = cpom_program_create(driver);
    if (cp == nullptr) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return 0;
    }
    cpom_program_set_link_mode(cp, program->separable_pending);
    cpom_program_set_key(cp, program->key_provided, program->key, GLES_PROGRAM_KEY_SIZE);
    cpom_program_set_from_binaries(cp, static_cast<uint8_t>(prebuilt));
    cpom_program_set_link_params(cp, g_link_limits);
    cp->has_pipeline = 0;
    // A local that borrows the program's names. The cpom program keeps a pointer to it, so that
    // pointer has to be cleared again before this function returns successfully.
    const cpom_xfb_varyings varyings = {program->xfb.count, program->xfb.names, program->xfb.buffer_mode};
    if (shaders[CPOM_SHADER_COMPUTE] != nullptr) {
        cpom_program_attach_shader(cp, shaders[CPOM_SHADER_COMPUTE]);
        cp->has_pipeline = 1;
    } else {
        if (shaders[CPOM_SHADER_VERTEX] != nullptr) {
            cpom_program_attach_shader(cp, shaders[CPOM_SHADER_VERTEX]);
            cpom_program_set_attrib_bindings(cp, &program->attribute_bindings);
        }
        bool any = shaders[CPOM_SHADER_VERTEX] != nullptr;
        for (uint32_t type : {CPOM_SHADER_TESS_CONTROL, CPOM_SHADER_TESS_EVAL, CPOM_SHADER_GEOMETRY}) {
            if (shaders[type] != nullptr) {
                cpom_program_attach_shader(cp, shaders[type]);
                any = true;
            }
        }
        // Transform feedback captures what the stages before the fragment shader put out, so the
        // varyings are handed over only if at least one of them is present. A program with a
        // fragment shader alone skips this and gets has_pipeline below.
        if (any) {
            cpom_program_set_xfb_varyings(cp, &varyings);
            cp->has_pipeline = 1;
        }
        if (shaders[CPOM_SHADER_FRAGMENT] != nullptr) {
            cpom_program_attach_shader(cp, shaders[CPOM_SHADER_FRAGMENT]);
            cpom_shader_set_alpha_to_coverage(shaders[CPOM_SHADER_FRAGMENT],
                                              (context->state.enable_bits & GLES_BIT_SAMPLE_ALPHA_TO_COVERAGE) != 0 ? 1 : 0);
            cpom_shader_set_key_byte_b(shaders[CPOM_SHADER_FRAGMENT], 0);
            cp->has_pipeline = 1;
        }
    }
    cpom_dump_shader_sources(driver, cp->shaders);
    gles_linked_state* state = LinkedStateCreate(context);
    if (state == nullptr) {
        cpom_program_destroy(cp);
        return 0;
    }
    state->retrievable_hint = program->retrievable_hint;
    state->separable = program->separable_pending;
    state->program = cp;
    state->xfb.buffer_mode = program->xfb.buffer_mode;
    // The state keeps its own copy of the names, since the application can replace the program's
    // list after the link. cp->varyings is null when no stage took them, and then nothing is
    // copied.
    if (cp->varyings != nullptr && gles_program_xfb_copy(&state->xfb, program->xfb.names, program->xfb.count) != 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        gles_linked_state_release(state);
        return 0;
    }
    cpom_linked_program* linked = nullptr;
    int rc = cpom_program_link(driver, cp, &linked, cpom_get_compiler_context(driver));
    // The program object's bindings and varyings may go before the state.
    cpom_program_set_attrib_bindings(cp, nullptr);
    cpom_program_set_xfb_varyings(cp, nullptr);
    // A link that reports success but delivers no linked program is turned into a failure, so the
    // code below can rely on linked being set.
    if (rc == 0 && linked == nullptr) {
        rc = GLES_STATUS_FAILED;
    }
    if (rc != 0) {
        // Only running out of memory becomes a GL error. A link that fails because of the shaders
        // is reported through the info log and the link status, as GL expects.
        if (rc == GLES_STATUS_NO_MEMORY) {
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        }
        uint64_t length = 0;
        const char* text = cpom_program_get_info_log(cp, &length);
        // The text belongs to cp, which the release of the state below destroys, so it has to be
        // copied into the program first.
        gles_program_set_info_log(program, length != 0 ? text : nullptr);
        if (linked != nullptr) {
            cpom_linked_program_release(linked);
        }
        gles_linked_state_release(state);
        return 0;
    }
    // From here on the state owns linked, and the remaining failure paths release only the state.
    state->linked = linked;
    if (AttachInstance(context, state) != 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        gles_linked_state_release(state);
        return 0;
    }
    // A separable program whose stages do not form a set gets its pipeline
    // from the pipeline object that combines it with others.
    if ((state->separable == 0 || gles_shader_types_are_drawable(shaders) != 0) &&
        gles_linked_state_create_pipeline(context, state->instance, state) != 0) {
        gles_linked_state_release(state);
        return 0;
    }
    if (gles_linked_state_setup_uniforms(context, state) != 0) {
        gles_linked_state_release(state);
        return 0;
    }
    // Set only when vertex and fragment shaders are both present and both carry the compile flag.
    // Otherwise the field keeps the 0 from calloc.
    if (shaders[CPOM_SHADER_COMPUTE] == nullptr && shaders[CPOM_SHADER_VERTEX] != nullptr &&
        shaders[CPOM_SHADER_FRAGMENT] != nullptr) {
        state->coalescable = cpom_shader_get_compile_flag(shaders[CPOM_SHADER_VERTEX]) != 0 &&
                                     cpom_shader_get_compile_flag(shaders[CPOM_SHADER_FRAGMENT]) != 0
                                 ? 1
                                 : 0;
    }
    // Unlike the setup calls above, this one returns 0 on failure. It runs before the install, so
    // a program whose binary could not be written does not get the new state.
    if (gles_program_binary_write(context, state, cp->shaders, &program->attribute_bindings,
                                  program->xfb.count != 0 ? &program->xfb : nullptr) == 0) {
        gles_linked_state_release(state);
        return 0;
    }
    // Install.
    program->linked = state;
    // The state's first reference has just moved to the program, overwriting the pointer without a
    // release, which is why the previous state must be gone by now. The separable value changes
    // only at this point, so a failed link leaves the former one.
    program->separable = program->separable_pending;
    RebindCurrent(context, program);
    return 1;
}

void gles_link_program(gles_context* context, GLuint program)
{
    gles_program_object* p = LookupProgram(context, program);
    if (p == nullptr) {
        return;
    }
    // Capture from any context, paused or bound or not, keeps the link.
    if (gles_program_xfb_in_use(p) != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_PROGRAM_LINK);
        gles_program_object_release(p);
        return;
    }
    Lock(p);
    // Drops only the program's reference. A binding that still uses the old state holds one of its
    // own and lets go when it is refreshed.
    if (p->linked != nullptr) {
        gles_linked_state_release(p->linked);
        p->linked = nullptr;
    }
    ++p->generation;
    gles_program_set_info_log(p, nullptr);
    memset(p->key, 0, sizeof(p->key));
    p->key_provided = 0;
    gles_program_object* by_type[GLES_PROGRAM_STAGE_TYPES] = {};
    // The slots are read under the program's lock, which attach and detach also take, so the
    // shaders stay attached and alive until the link is over.
    for (uint32_t type = 0; type < GLES_PROGRAM_STAGE_TYPES; ++type) {
        by_type[type] = p->attached[type];
    }
    const char* failure = CheckStructure(p, by_type);
    if (failure != nullptr) {
        gles_program_set_info_log(p, failure);
    } else {
        // Two programs linked at the same time may share shaders. Taking the locks in one fixed
        // order keeps the two links from each holding a shader the other waits for. CheckStructure
        // has returned its own shader locks by now.
        for (uint32_t type : kLockOrder) {
            if (by_type[type] != nullptr) {
                Lock(by_type[type]);
            }
        }
        cpom_shader* shaders[GLES_PROGRAM_STAGE_TYPES] = {};
        for (uint32_t type = 0; type < GLES_PROGRAM_STAGE_TYPES; ++type) {
            shaders[type] = by_type[type] != nullptr ? by_type[type]->shader : nullptr;
        }
        gles_program_link_core(context, p, shaders, 0);
        for (uint32_t type : kLockOrder) {
            if (by_type[type] != nullptr) {
                Unlock(by_type[type]);
            }
        }
    }
    RebindCurrent(context, p);
    Unlock(p);
    gles_program_object_release(p);
    const uint32_t device_flags = context->driver_context->application_flags;
    // Done after all locks are released, and whether or not the link succeeded.
    if ((device_flags & kDeviceReleaseCompilerCache) != 0) {
        cmpbe_v2_free_tmcache(device_flags);
    }
}

void gles_use_program(gles_context* context, GLuint program)
{
    // The program may not change while capture runs, but it may while capture is paused. The test
    // comes first, so it also refuses name zero.
    if (gles_transform_feedback_is_active(context) != 0 && gles_transform_feedback_is_paused(context) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_PROGRAM_CHANGE);
        return;
    }
    gles_program_context_state& state = context->programs;
    if (program == 0) {
        state.variant = nullptr;
        ClearCurrent(context);
        state.current_name = 0;
        if (state.bound_pipeline != nullptr) {
            state.view_dirty = 1;
        }
        return;
    }
    gles_program_object* p = LookupProgram(context, program);
    if (p == nullptr) {
        return;
    }
    Lock(p);
    gles_linked_state* linked = p->linked;
    if (linked == nullptr) {
        Unlock(p);
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED);
        gles_program_object_release(p);
        return;
    }
    // Taken while the program is still locked. Once the lock is gone another context may relink
    // and drop the program's reference, and this one keeps the state alive for the binding. The
    // generation is read under the same lock so that it matches the state.
    gles_linked_state_retain(linked);
    const uint32_t generation = p->generation;
    Unlock(p);
    state.variant = nullptr;
    gles_program_object* outgoing = state.current.program;
    if (outgoing != nullptr) {
        // Clearing the binding drops its reference on the old program, which is still needed for
        // SettleDeletion below.
        gles_object_retain(&outgoing->header);
    }
    LeaveCurrent(outgoing);
    gles_program_binding_clear(&state.current);
    state.current.program = p;  // keeps the lookup's reference
    // Raised before the outgoing program is settled. If the same program is made current again,
    // its count goes from 1 to 0 and back to 1, so a deletion that waits on it keeps waiting
    // instead of taking the name away.
    __atomic_add_fetch(&p->current_users, 1, __ATOMIC_ACQ_REL);
    state.current.linked = linked;
    state.current.generation = generation;
    // One below the context's: the next draw copies the driver state in.
    state.current.applied_state_generation = context->state.viewport_version - 1;
    state.current_name = program;
    state.view_dirty = 1;
    cstate_program_state_attach(context, p);
    gles_program_activate(context, linked);
    if (outgoing != nullptr) {
        // Comes last, once the new program is fully in place. If the old one was deleted while
        // current and no other context uses it, its name and its shaders go now.
        SettleDeletion(context, outgoing);
        gles_program_object_release(outgoing);
    }
}

void gles_validate_program(gles_context* context, GLuint program)
{
    gles_program_object* p = LookupProgram(context, program);
    if (p == nullptr) {
        return;
    }
    Lock(p);
    p->validate_status = 0;
    gles_program_set_info_log(p, nullptr);
    if (p->linked == nullptr) {
        gles_program_set_info_log(p, "The program object is incomplete.");
    } else if (gles_linked_state_sampler_units_consistent(p->linked) == 0) {
        gles_program_set_info_log(p, "Two or more active samplers of different type are assigned to the same texture "
                                     "unit.");
    } else {
        p->validate_status = 1;
    }
    Unlock(p);
    gles_program_object_release(p);
}

void gles_program_module_term(gles_context* context)
{
    gles_program_context_state& state = context->programs;
    state.variant = nullptr;
    // Works through the share group's name table to finish a waiting deletion, so it has to run
    // before gles_program_share_term ends that table.
    ClearCurrent(context);
    state.current_name = 0;
    gles_program_draw_info_free(context);
    gles_program_pipelines_term(context);
    cstate_program_state_free(state.draw_cache);
    state.draw_cache = nullptr;
}

// ---------------------------------------------------------------------------
// Labels.

void gles_program_label_set(gles_context* context, uint32_t kind, uint32_t name, char* label,
                            gles_label_store_fn store)
{
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    // No reference is taken. While the mutex is held, a name in the table still has the table's
    // reference behind it, because the delete paths remove the name under this mutex before
    // dropping it. The callback therefore runs inside the lock and must not lock the table itself.
    auto* object = static_cast<gles_program_object*>(gles_name_table_object(table, name));
    if (object != nullptr && object->kind != kind) {
        object = nullptr;
    }
    // For an unknown name, or one of the other kind, the callback gets a null slot and has to deal
    // with that case itself. A label stored in the slot belongs to the object, and DestroyObject
    // frees it.
    store(context, object != nullptr ? &object->header.label : nullptr, label);
    pthread_mutex_unlock(&table->mutex);
}

void gles_program_label_get(gles_context* context, uint32_t kind, uint32_t name, int32_t buf_size, int32_t* length,
                            char* buf, gles_label_copy_fn copy)
{
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    auto* object = static_cast<gles_program_object*>(gles_name_table_object(table, name));
    if (object != nullptr && object->kind != kind) {
        object = nullptr;
    }
    // Copying under the mutex keeps the label from being replaced by gles_program_label_set in
    // another thread while it is read. As there, a null slot stands for a name that does not fit
    // the kind.
    copy(context, object != nullptr ? &object->header.label : nullptr, buf_size, length, buf);
    pthread_mutex_unlock(&table->mutex);
}
