// Renderbuffer objects: names, the shared and per-context records, the
// binding, the parameter query and the module rows.
#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_context_records.h"

namespace {

// Rows whose stencil part reads as 8 bits: GL_DEPTH24_STENCIL8 (both
// rows), GL_STENCIL_INDEX8, GL_DEPTH32F_STENCIL8 and its stencil part.
constexpr uint32_t kEightBitStencilRows[] = {20, 24, 25, 27, 28};

// This context's own renderbuffer state: the binding and the name cache. The names and the shared
// objects live in the share group, reached through Table.
gles_renderbuffer_context_state& R(gles_context* context)
{
    return context->renderbuffers;
}

// One table serves all contexts of the share group, so finding or adding an object in it is done
// with its mutex held.
gles_name_table* Table(gles_context* context)
{
    return &context->share_group->objects[GLES_SHARE_RENDERBUFFERS].names;
}

// The cast holds because the header is the first member of gles_renderbuffer, which
// gles_delete_renderbuffers asserts at compile time.
gles_renderbuffer* Shared(const gles_context_renderbuffer* object)
{
    return reinterpret_cast<gles_renderbuffer*>(object->base.object);
}

// Under the shared mutex: the object takes the level descriptor.
void Update(gles_context_renderbuffer* object)
{
    // A nonzero result from the image sync means that framebuffers using this image must look at
    // it again. The version is copied along with the level under one lock; a version taken at
    // another time could mark a stale image as current.
    gles_renderbuffer* shared = Shared(object);
    if (gles_image_sync_from_desc(&object->image, &shared->level) != 0) {
        gles_image_mark_framebuffers_dirty(&object->image.framebuffers);
    }
    object->base.version = shared->header.version;
    object->flags = shared->header.flags;
}

void DetachContext(void* object, void* context)
{
    gles_object_detach_context(static_cast<gles_object_header*>(object), static_cast<gles_context*>(context));
}

void ReleaseObject(void* object, void*)
{
    gles_object_release(static_cast<gles_object_header*>(object));
}

// False for row 0, which stands for no storage, and for custom rows, which lie past the end of
// gles_format_table. Answer therefore tests for custom formats separately where they can have the
// component.
bool RowHas(uint32_t row, uint32_t flag)
{
    return row != 0 && row < GLES_FORMAT_ROWS && (gles_format_table[row].flags & flag) != 0;
}

// The sizes of what is stored: the hint stores 16-bit depth under the
// 32-bit layout's row.
uint32_t ComponentSize(const gles_image& image, uint32_t channel)
{
    // The surface's real format comes first; the image's declared format serves only while no
    // surface exists.
    const cobj_format word = image.primary != nullptr ? cobj_surface_get_format(image.primary)
                                                      : gles_format_to_pixel_format(&image.format);
    return gles_format_component_size(word, channel) & 0xFF;
}

// The answer to one pname from the object's image; false for a pname the
// query does not know.
bool Answer(const gles_context_renderbuffer* object, GLenum pname, GLint* out)
{
    // Reads only this context's copy of the image, without syncing, so the answers are as fresh as
    // the last bind, sync or lock.
    const gles_image& image = object->image;
    const uint32_t row = image.format.row;
    const bool custom = row >= GLES_FORMAT_ROWS;
    switch (pname) {
    case GL_RENDERBUFFER_WIDTH:
        *out = static_cast<GLint>(image.size[0]);
        return true;
    case GL_RENDERBUFFER_HEIGHT:
        *out = static_cast<GLint>(image.size[1]);
        return true;
    case GL_RENDERBUFFER_SAMPLES:
        *out = static_cast<GLint>(image.sampling);
        return true;
    // Without storage the answer is GL_RGBA4, the initial value that OpenGL ES gives a
    // renderbuffer. A custom format has no GL name and answers 0.
    case GL_RENDERBUFFER_INTERNAL_FORMAT:
        *out = row == 0 ? GL_RGBA4 : custom ? 0 : static_cast<GLint>(gles_format_table[row].internalformat);
        return true;
    // The red, green, blue and alpha enums are consecutive, so the difference is the channel
    // number: blue, 0x8D52 - 0x8D50, is channel 2.
    case GL_RENDERBUFFER_RED_SIZE:
    case GL_RENDERBUFFER_GREEN_SIZE:
    case GL_RENDERBUFFER_BLUE_SIZE:
        *out = custom || RowHas(row, GLES_FORMAT_COLOUR)
                   ? static_cast<GLint>(ComponentSize(image, pname - GL_RENDERBUFFER_RED_SIZE))
                   : 0;
        return true;
    case GL_RENDERBUFFER_ALPHA_SIZE:
        *out = custom || RowHas(row, GLES_FORMAT_HAS_ALPHA) ? static_cast<GLint>(ComponentSize(image, 3)) : 0;
        return true;
    // Depth is channel 0 of a depth format. Custom formats answer 0 here and for stencil, since
    // RowHas refuses their rows.
    case GL_RENDERBUFFER_DEPTH_SIZE:
        *out = RowHas(row, GLES_FORMAT_HAS_DEPTH) ? static_cast<GLint>(ComponentSize(image, 0)) : 0;
        return true;
    case GL_RENDERBUFFER_STENCIL_SIZE:
        *out = 0;
        if (RowHas(row, GLES_FORMAT_HAS_STENCIL)) {
            for (uint32_t eight : kEightBitStencilRows) {
                if (row == eight) {
                    *out = 8;
                }
            }
        }
        return true;
    default:
        return false;
    }
}

}  // namespace

// Makes the shared object with one reference and no storage, or returns null without recording an
// error, which is left to the caller. Until the header is set up there is nothing but the
// allocation to free.
gles_renderbuffer* gles_renderbuffer_create(gles_context* context, uint32_t name)
{
    (void)context;
    auto* shared = static_cast<gles_renderbuffer*>(calloc(1, sizeof(gles_renderbuffer)));
    if (shared == nullptr) {
        return nullptr;
    }
    if (gles_object_header_init(&shared->header, name, gles_renderbuffer_destroy) == 0) {
        free(shared);
        return nullptr;
    }
    gles_image_surface_init(&shared->level);
    return shared;
}

// Installed in the header as the object's destroy function. It destroys the header's mutex, so
// nobody may hold or wait for it by now, and frees the object itself last.
void gles_renderbuffer_destroy(gles_object_header* object)
{
    auto* shared = reinterpret_cast<gles_renderbuffer*>(object);
    free(shared->header.label);
    pthread_mutex_destroy(&shared->header.mutex);
    gles_image_surface_release(&shared->level);
    free(shared);
}

// Builds one context's record of a shared object. The record must be initialised before Update
// runs, because Update finds the shared object through the record's base. Failures record the
// error here, and callers do not record it again.
gles_context_object* gles_renderbuffer_view_create(gles_context* context, gles_object_header* object)
{
    auto* view = static_cast<gles_context_renderbuffer*>(calloc(1, sizeof(gles_context_renderbuffer)));
    if (view == nullptr) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return nullptr;
    }
    const int status = gles_image_init(context, &view->image);
    if (status != 0) {
        free(view);
        gles_set_internal_error(context, status);
        return nullptr;
    }
    gles_context_object_init(&view->base, context, object, gles_renderbuffer_view_destroy);
    // Called with the shared mutex held (the record-lookup protocol).
    Update(view);
    return &view->base;
}

// The record is unlinked from the shared object first, while its context can still be read to find
// the table's mutex; after that nobody can reach the image being destroyed.
void gles_renderbuffer_view_destroy(gles_context_object* object)
{
    auto* view = reinterpret_cast<gles_context_renderbuffer*>(object);
    gles_context_object_unlink(object, &Table(object->context)->mutex);
    gles_image_destroy(&view->image);
    free(view);
}

// Finds the name's record for this context and creates it on first use. The result is null for
// name 0, for a name with no object, and when the record cannot be made. Holding the mutex
// throughout keeps the name from losing its object between the two steps.
gles_context_renderbuffer* gles_renderbuffer_lookup(gles_context* context, uint32_t name)
{
    if (name == 0) {
        return nullptr;
    }
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    auto* shared = static_cast<gles_renderbuffer*>(gles_name_table_object(table, name));
    gles_context_object* object = nullptr;
    if (shared != nullptr) {
        object = gles_object_get_context_record(&shared->header, context, gles_renderbuffer_view_create);
    }
    pthread_mutex_unlock(&table->mutex);
    return reinterpret_cast<gles_context_renderbuffer*>(object);
}

// Takes over the caller's reference to `object` and adds none. The new value is stored before the
// old one is released, so the binding never names a released record. Binding the same object again
// leaves one reference: the new one replaces the old.
void gles_context_set_renderbuffer_binding(gles_context* context, gles_context_renderbuffer* object)
{
    gles_context_renderbuffer* previous = R(context).binding;
    R(context).binding = object;
    if (previous != nullptr) {
        gles_context_renderbuffer_release(previous);
    }
}

gles_context_renderbuffer* gles_context_renderbuffer_binding(gles_context* context)
{
    return R(context).binding;
}

gles_renderbuffer* gles_renderbuffer_of(const gles_context_renderbuffer* object)
{
    return Shared(object);
}

void gles_context_renderbuffer_release(gles_context_renderbuffer* object)
{
    gles_context_object_release(&object->base);
}

// Brings this context's copy up to date. The usual case costs two atomic loads and no lock; the
// acquire load pairs with the release store in gles_renderbuffer_unlock.
void gles_renderbuffer_sync(gles_context_renderbuffer* object)
{
    gles_renderbuffer* shared = Shared(object);
    if (__atomic_load_n(&object->base.version, __ATOMIC_RELAXED) ==
        __atomic_load_n(&shared->header.version, __ATOMIC_ACQUIRE)) {
        return;
    }
    pthread_mutex_lock(&shared->header.mutex);
    Update(object);
    pthread_mutex_unlock(&shared->header.mutex);
}

// Returns with the shared mutex held and this context's copy current, ready for a change to the
// storage. Every call needs a matching gles_renderbuffer_unlock. The versions are compared with
// plain reads, as they are written under this mutex.
gles_renderbuffer* gles_renderbuffer_lock(gles_context_renderbuffer* object)
{
    gles_renderbuffer* shared = Shared(object);
    pthread_mutex_lock(&shared->header.mutex);
    if (object->base.version != shared->header.version) {
        Update(object);
    }
    return shared;
}

// With `changed` set, the shared version goes up, say from 4 to 5; other contexts still holding 4
// then update at their next sync. This context takes 5 at once and will not update again, so the
// caller must have brought its own image in line before unlocking.
void gles_renderbuffer_unlock(gles_context_renderbuffer* object, int changed)
{
    gles_renderbuffer* shared = Shared(object);
    if (changed != 0) {
        __atomic_store_n(&shared->header.version, shared->header.version + 1, __ATOMIC_RELEASE);
        object->base.version = shared->header.version;
    }
    pthread_mutex_unlock(&shared->header.mutex);
}

// Gives 0 while the object has no surface.
cobj_format gles_renderbuffer_surface_format(const gles_context_renderbuffer* object)
{
    return object->image.primary != nullptr ? cobj_surface_get_format(object->image.primary) : 0;
}

void gles_gen_renderbuffers(gles_context* context, GLsizei n, GLuint* renderbuffers)
{
    if (!gles_name_array_given(context, n, renderbuffers, GLES_MESSAGE_OUTPUT_NULL)) {
        return;
    }
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    // Only names are handed out here; the object behind a name is made by the first
    // gles_bind_renderbuffer.
    const int made = gles_name_table_gen(table, static_cast<uint32_t>(n), renderbuffers);
    pthread_mutex_unlock(&table->mutex);
    if (made == 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
}

// Called for a deleted name's record in this context. It clears the binding only if that is this
// very record, then detaches it from the context's framebuffers. Other contexts' bindings are not
// touched.
void gles_renderbuffer_unbind(gles_context_object* object)
{
    auto* view = reinterpret_cast<gles_context_renderbuffer*>(object);
    gles_context* context = object->context;
    if (R(context).binding == view) {
        gles_context_set_renderbuffer_binding(context, nullptr);
    }
    gles_context_detach_renderbuffer(context, view);
}

void gles_delete_renderbuffers(gles_context* context, GLsizei n, const GLuint* renderbuffers)
{
    static_assert(offsetof(gles_renderbuffer, header) == 0, "the name table holds the object by its header");
    if (gles_name_array_given(context, n, renderbuffers, GLES_MESSAGE_INPUT_NULL)) {
        gles_shared_names_delete(context, Table(context), &R(context).cache, n, renderbuffers, gles_renderbuffer_unbind);
    }
}

// Asks for an object, not just a name, so a generated name that was never bound gives GL_FALSE.
GLboolean gles_is_renderbuffer(gles_context* context, GLuint renderbuffer)
{
    return gles_name_table_has_object(Table(context), renderbuffer) != 0 ? GL_TRUE : GL_FALSE;
}

// Looks in the context's cache first and goes to the shared table, under its mutex, only on a
// miss. There it creates the shared object if the name has none, then this context's record. The
// current binding changes only at the very end, so any failure leaves it as it was.
void gles_bind_renderbuffer(gles_context* context, GLenum target, GLuint name)
{
    if (target != GL_RENDERBUFFER) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    if (name == 0) {
        gles_context_set_renderbuffer_binding(context, nullptr);
        return;
    }
    gles_name_table* table = Table(context);
    gles_context_object* object = gles_name_cache_lookup(&R(context).cache, table, name);
    if (object == nullptr) {
        pthread_mutex_lock(&table->mutex);
        auto* shared = static_cast<gles_renderbuffer*>(gles_name_table_object(table, name));
        if (shared == nullptr) {
            shared = gles_renderbuffer_create(context, name);
            // Finding the name empty and inserting the new object happen under one lock, so two
            // contexts binding the same new name end up with the same object. If the insert fails,
            // the object's only reference is dropped here.
            if (shared == nullptr || gles_name_table_insert_cached(&R(context).cache, table, &shared->header) == 0) {
                if (shared != nullptr) {
                    gles_object_release(&shared->header);
                }
                pthread_mutex_unlock(&table->mutex);
                gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
                return;
            }
        }
        object = gles_object_get_context_record(&shared->header, context, gles_renderbuffer_view_create);
        if (object == nullptr) {
            pthread_mutex_unlock(&table->mutex);
            // The view's creation recorded the error.
            return;
        }
        gles_name_cache_store(&R(context).cache, object);
        pthread_mutex_unlock(&table->mutex);
    }
    auto* view = reinterpret_cast<gles_context_renderbuffer*>(object);
    // A cached record may be older than the shared object, so it is synced on every bind; this is
    // where a context picks up storage that another one has set.
    gles_renderbuffer_sync(view);
    gles_context_set_renderbuffer_binding(context, view);
}

// Returns 1 with the value written, or 0 after recording the first error found; on 0, `params` is
// left as it was.
int gles_renderbuffer_parameter(gles_context* context, GLenum target, GLenum pname, GLint* params)
{
    if (target != GL_RENDERBUFFER) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return 0;
    }
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return 0;
    }
    gles_context_renderbuffer* view = R(context).binding;
    if (view == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_RENDERBUFFER_BOUND);
        return 0;
    }
    if (!Answer(view, pname, params)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return 0;
    }
    return 1;
}

void gles_get_renderbuffer_parameteriv(gles_context* context, GLenum target, GLenum pname, GLint* params)
{
    (void)gles_renderbuffer_parameter(context, target, pname, params);
}

void gles_renderbuffer_set_label(gles_context* context, GLuint name, char* label, gles_label_store_fn store)
{
    gles_name_table_set_label(context, Table(context), name, label, store);
}

void gles_renderbuffer_get_label(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                                 gles_label_copy_fn copy)
{
    gles_name_table_get_label(context, Table(context), name, buf_size, length, buf, copy);
}

// Name 0 stands for nothing bound, as it does in gles_bind_renderbuffer.
uint32_t gles_renderbuffer_binding_name(gles_context* context)
{
    const gles_context_renderbuffer* view = R(context).binding;
    return view != nullptr && view->base.object != nullptr ? view->base.object->name : 0;
}

int gles_renderbuffer_module_init(gles_context* context)
{
    R(context).binding = nullptr;
    gles_name_cache_init(&R(context).cache);
    return 0;
}

// The binding and the cache are given up before the table's mutex is taken, since destroying a
// record hands that same mutex to the unlink. Then every shared object drops what it holds for
// this context, so none points at it once it is gone.
void gles_renderbuffer_module_term(gles_context* context)
{
    gles_context_set_renderbuffer_binding(context, nullptr);
    gles_name_cache_term(&R(context).cache);
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    gles_name_table_for_each(table, DetachContext, context);
    pthread_mutex_unlock(&table->mutex);
}

int gles_share_group_renderbuffer_init(gles_context*, gles_share_group* group)
{
    return gles_name_table_init(&group->objects[GLES_SHARE_RENDERBUFFERS].names) != 0 ? GLES_STATUS_NO_MEMORY : 0;
}

// Drops the table's reference to each object and then the table itself. No mutex is taken, so no
// context may be using the group any more.
void gles_share_group_renderbuffer_term(gles_share_group* group)
{
    gles_name_table* table = &group->objects[GLES_SHARE_RENDERBUFFERS].names;
    gles_name_table_for_each(table, ReleaseObject, nullptr);
    gles_name_table_term(table);
}
