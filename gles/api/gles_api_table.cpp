// The two operation tables are constant: a context reads its slots through
// the pointer it was created with, never through a writable copy.
#include "gles/api/gles_api_table.h"

#include "gles/cstate/objects/gles_query.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/state/gles_strings.h"
#include "gles/cstate/objects/texture/gles_texture_image_unit.h"

namespace {

constexpr gles_api_table kGles1Table = {
    gles_set_active_texture_es1, gles1_disable,       gles1_enable,     gles1_get_booleanv,
    gles1_get_floatv,         gles1_get_integerv,  gles1_get_pointerv, gles1_get_pointerv,
    gles1_get_string,         gles1_hint,          gles1_is_enabled,
};

constexpr gles_api_table kGles2Table = {
    gles_set_active_texture, gles2_disable,      gles2_enable,       gles2_get_booleanv,
    gles2_get_floatv,        gles2_get_integerv, gles2_get_pointerv, gles2_get_pointerv,
    gles2_get_string,        gles2_hint,         gles2_is_enabled,
};

}  // namespace

const gles_api_table* gles1_api_table_get(void)
{
    return &kGles1Table;
}

const gles_api_table* gles2_api_table_get(void)
{
    return &kGles2Table;
}
