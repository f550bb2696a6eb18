/*
 * Turns a table of setting names, default texts and setter functions into the fields of a
 * context's cinstr_settings. cinstr_module_init calls cinstr_settings_apply_once, which counts its
 * callers and, for the first, runs each row's setter on a copy of its default text. The setters
 * parse the text themselves, so a caller that fetches the table can pass them other texts in the
 * same format. The settings object must be the one inside a cctx_context, since the counter setter
 * works its way back to the context.
 */
#include "gles/base/cinstr_settings.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/secure/securec.h"

namespace {

// strtol with base 0 (so "0x" and octal leading zeros apply), truncated to
// 32 bits.  errno is cleared first and deliberately not consulted: a text
// without digits is 0.
int32_t text_int(const char* text)
{
    errno = 0;
    long value = strtol(text, nullptr, 0);
    // Goes through unsigned types so that the upper bits are dropped: where long has 64 bits,
    // "0xFFFFFFFF" becomes -1. "010" is octal and gives 8.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

template <int32_t cinstr_settings::*Member>
void set_int(cinstr_settings* settings, const char* text)
{
    settings->*Member = text_int(text);
}

// The field becomes 1 for exactly one number and 0 for all others. The common default "0xFFFF00"
// is 16776960, which equals neither 1 nor 3, and so leaves the flag off.
template <uint8_t cinstr_settings::*Member, int32_t On>
void set_flag_equal(cinstr_settings* settings, const char* text)
{
    settings->*Member = text_int(text) == On ? 1 : 0;
}

template <uint8_t cinstr_settings::*Member>
void set_flag_nonzero(cinstr_settings* settings, const char* text)
{
    settings->*Member = text_int(text) != 0 ? 1 : 0;
}

void set_blend_alpha(cinstr_settings* settings, const char* text)
{
    errno = 0;
    settings->vrs_blend_alpha = strtof(text, nullptr);
}

// Stores the number plus one and keeps -1 as it is: "0" becomes 1, and the default "0xFFFF00"
// becomes 16776961. The addition is unsigned because the largest int32_t plus one would overflow
// as a signed sum.
void set_texel_ordering(cinstr_settings* settings, const char* text)
{
    int32_t value = text_int(text);
    settings->texel_ordering = value == -1 ? -1 : static_cast<int32_t>(static_cast<uint32_t>(value) + 1u);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Returns -1 for a character that is not a hexadecimal digit, which callers must test before using
// the result.
int hex_value(char c)
{
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Placeholder until frame building brings its own parsers for the
// hardware-counter texts: exactly seven characters, a two-digit counter
// index 0..18 followed by a "0x"-prefixed hexadecimal byte.
int parse_counter_select(const char* text, uint8_t* value, uint8_t* index)
{
    // The length is tested first, so the characters read afterwards are known to exist. Looking at
    // up to eight characters is enough to refuse a longer text.
    if (strnlen(text, 8) != 7 || !is_digit(text[0]) || !is_digit(text[1]) || text[2] != '0' ||
        (text[3] != 'x' && text[3] != 'X')) {
        return 0;
    }
    int counter = (text[0] - '0') * 10 + (text[1] - '0');
    if (counter > 18) {
        return 0;
    }
    int parsed = 0;
    for (int i = 4; i < 7; ++i) {
        int digit = hex_value(text[i]);
        if (digit < 0) {
            return 0;
        }
        parsed = parsed * 16 + digit;
    }
    // Three hexadecimal digits can reach 0xfff, so the range has to be checked: "050x01f" gives
    // index 5 and value 31, while "050x1ff" is 511 and is refused. The outputs are written only
    // after every check has passed.
    if (parsed > 0xff) {
        return 0;
    }
    *value = static_cast<uint8_t>(parsed);
    *index = static_cast<uint8_t>(counter);
    return 1;
}

// Placeholder as above for the options form: three or five digits, an
// enable digit, a two-digit counter index 0..18, then optionally two
// switch digits (each '0' clears its switch).
int parse_counter_options(const char* text, cinstr_counter_dump* dump)
{
    // The limit of 6 makes any longer text count as six characters, which is neither of the
    // accepted lengths.
    size_t length = strnlen(text, 6);
    if (length != 3 && length != 5) {
        return 0;
    }
    for (size_t i = 0; i < length; ++i) {
        if (!is_digit(text[i])) {
            return 0;
        }
    }
    int counter = (text[1] - '0') * 10 + (text[2] - '0');
    if (counter > 18) {
        return 0;
    }
    // Everything has been checked by this point, so a refused text leaves dump unchanged. "11201"
    // gives enable 1, counter 12, first switch 0 and second switch 1; "112" leaves both switches
    // at 1.
    dump->option_enable = text[0] != '0' ? 1 : 0;
    dump->counter_index = static_cast<uint8_t>(counter);
    dump->switches[0] = 1;
    dump->switches[1] = 1;
    if (length == 5) {
        dump->switches[0] = text[3] != '0' ? 1 : 0;
        dump->switches[1] = text[4] != '0' ? 1 : 0;
    }
    return 1;
}

// Steps back from the member to the structure around it. The settings must be the settings member
// of a real cctx_context; for a separate cinstr_settings object the resulting pointer would be
// invalid.
const cctx_context* context_of(const cinstr_settings* settings)
{
    return CONTAINER_OF(settings, cctx_context, settings);
}

// The first four characters choose the parser for the rest: "2018050x01f" selects counter 5 with
// value 31, and "2019112" takes the options form. Any other text, the default included, turns the
// dump off without a message.
void set_counter_dump(cinstr_settings* settings, const char* text)
{
    cinstr_counter_dump* dump = &settings->counter_dump;
    if (strncmp(text, "2018", 4) == 0) {
        uint8_t value = 0;
        uint8_t index = 0;
        if (parse_counter_select(text + 4, &value, &index)) {
            dump->counter_index = index;
            dump->counter_value = value;
            dump->enabled = 1;
            dump->form = 0;
            return;
        }
    } else if (strncmp(text, "2019", 4) == 0) {
        if (parse_counter_options(text + 4, dump)) {
            dump->enabled = 1;
            dump->form = 1;
            dump->options_word = 0;
            if (strcpy_s(dump->dump_path, sizeof(dump->dump_path), "./prfcnt_hw") != 0) {
                dump->dump_path[0] = '\0';
            }
            // Adds 4 to the compute word and multiplies by 256, so a word of 3 gives 1792. The sum
            // is unsigned, and this is the step that needs the surrounding context.
            dump->counter_block_word = (static_cast<uint32_t>(base_gpu_prop_compute_word(context_of(settings))) + 4u) * 256u;
            return;
        }
    }
    // Reached with one of the two prefixes only when its parser refused the rest, so the message
    // is kept for texts that were meant to enable counters.
    if (strncmp(text, "2018", 4) == 0 || strncmp(text, "2019", 4) == 0) {
        CDBG_ERROR(CDBG_MODULE_CINSTR, "patracetrg \"%s\" refused: hardware counters stay off", text);
    }
    // Clears just the enable field; the other fields keep whatever they held before.
    dump->enabled = 0;
}

#define ROW(key, text, setter) {key, text, setter}
#define FLAG1(member) set_flag_equal<&cinstr_settings::member, 1>
#define FLAG3(member) set_flag_equal<&cinstr_settings::member, 3>
#define FLAGNZ(member) set_flag_nonzero<&cinstr_settings::member>

// Each row gives the key, the default text and the setter that parses it. The array size is fixed:
// one row too many does not compile, while a missing one leaves an empty last row whose null
// setter cinstr_settings_apply_defaults skips. A flag made with FLAG1 starts on only where its
// default is "1", as for USE_SYSTEM_CACHE.
const cinstr_setting g_settings_table[CINSTR_SETTING_COUNT] = {
    ROW("vrs_dump_image", "0", FLAGNZ(vrs_dump_image)),
    ROW("vrs_rate_visualization", "0", set_int<&cinstr_settings::vrs_rate_visualization>),
    ROW("vrs_blend_alpha", "0.5", set_blend_alpha),
    ROW("zent_sc_enable", "3", set_int<&cinstr_settings::zent_sc_enable>),
    ROW("zent_vrlc_disable", "0xFFFF00", FLAG1(zent_vrlc_disable)),
    ROW("zent_only_for_larkspur_cpu_dma", "0", FLAG1(zent_only_for_larkspur_cpu_dma)),
    ROW("use_flush_cache", "0", FLAG1(use_flush_cache)),
    ROW("zent_pso_cache", "0", FLAG1(zent_pso_cache)),
    ROW("zent_disable_cz", "0", FLAG1(zent_disable_cz)),
    ROW("zent_disable_dz", "0", FLAG1(zent_disable_dz)),
    ROW("zent_force_latez", "0", FLAG1(zent_force_latez)),
    ROW("zent_disable_overdraw", "0", FLAG1(zent_disable_overdraw)),
    ROW("zent_disable_hw_dcm", "1", FLAG1(zent_disable_hw_dcm)),
    ROW("zent_close_reuse_cz", "0", FLAG1(zent_close_reuse_cz)),
    ROW("zent_close_dma_readback", "0", FLAG1(zent_close_dma_readback)),
    ROW("zent_vrlc_layout", "0xFFFF00", FLAG3(zent_vrlc_layout)),
    ROW("zent_one_bin_disable", "0xFFFF00", FLAG1(zent_one_bin_disable)),
    ROW("zent_cframe_always_new_heap", "0xFFFF00", FLAG1(zent_cframe_always_new_heap)),
    ROW("disable_dump_growable_mem", "0xFFFF00", FLAG1(disable_dump_growable_mem)),
    ROW("read_depth_stencil_enable", "0xFFFF00", FLAG1(read_depth_stencil_enable)),
    ROW("use_cz_granularity_4x4", "0xFFFF00", FLAG1(use_cz_granularity_4x4)),
    ROW("zent_warm_up_enable", "0xFFFF00", FLAG1(zent_warm_up_enable)),
    ROW("USE_LINEAR_OR_TILE_MODE", "0xFFFF00", FLAG1(use_linear_or_tile_mode)),
    ROW("zent_texel_ordering", "0xFFFF00", set_texel_ordering),
    ROW("ZENT_TEXEL_ORDERING_32x4", "0xFFFF00", FLAG1(texel_ordering_32x4)),
    ROW("zent_disable_crc", "0xFFFF00", FLAG1(zent_disable_crc)),
    ROW("krel_cinstr_pcd_hwc_dump_debug_disable", "0xFFFF00", FLAG1(pcd_hwc_dump_debug_disable)),
    ROW("dump_all", "0xFFFF00", FLAG1(dump_all)),
    ROW("zent_fcp_constfold_on", "1", FLAG1(zent_fcp_constfold_on)),
    ROW("patracetrg", "0xFFFF00", set_counter_dump),
    ROW("default_fbo_vrlc_32x4_enable", "0xFFFF00", FLAG1(default_fbo_vrlc_32x4_enable)),
    ROW("mip_gen_enable", "0xFFFF00", FLAG1(mip_gen_enable)),
    ROW("tex_upload_vrlc_disable", "0xFFFF00", FLAG1(tex_upload_vrlc_disable)),
    ROW("zent_vr_mode_enable", "0xFFFF00", FLAG1(zent_vr_mode_enable)),
    ROW("zent_dump_precompile_shader_enable", "0", FLAG1(zent_dump_precompile_shader_enable)),
    ROW("dump_precompile_shader_enable", "0", FLAG1(dump_precompile_shader_enable)),
    ROW("mapping_shader_pc", "0", FLAG1(mapping_shader_pc)),
    ROW("zent_dump_shader_enable", "0", FLAG1(zent_dump_shader_enable)),
    ROW("driver_debug_shader", "0", FLAG1(driver_debug_shader)),
    ROW("DECOUPLE_VRLC_HEADER_AND_PAYLOAD", "0", FLAG1(decouple_vrlc_header_and_payload)),
    ROW("ZENT_FLEXIBLE_ROW_STRIDE", "0", FLAG1(zent_flexible_row_stride)),
    ROW("zent_cl_constfold_on", "1", FLAG1(zent_cl_constfold_on)),
    ROW("ZENT_INVALIDATE_OPT_DISABLE", "0", FLAG1(zent_invalidate_opt_disable)),
    ROW("ZENT_BLOCKING_DUMP_ENABLE", "0", FLAG1(zent_blocking_dump_enable)),
    ROW("USE_SYSTEM_CACHE", "1", FLAG1(use_system_cache)),
    ROW("KEEP_COMPLETED_ATOM_DEP", "0", FLAG1(keep_completed_atom_dep)),
    ROW("DUMP_BINNING", "0", FLAG1(dump_binning)),
    ROW("CQ_PERF_SAMPLE_ENABLE", "0", FLAG1(cq_perf_sample_enable)),
    ROW("GPU_TIMEOUT_CNT", "120000", set_int<&cinstr_settings::gpu_timeout_cnt>),
    ROW("DUMP_EXTERNAL_TEXTURE_ENABLE", "0xFFFF00", FLAG1(dump_external_texture_enable)),
    ROW("DUMP_DFX_TIME_RECORD_ENABLE", "0xFFFF00", FLAG1(dump_dfx_time_record_enable)),
    ROW("is_maintenance", "0", FLAGNZ(is_maintenance)),
};

#undef ROW
#undef FLAG1
#undef FLAG3
#undef FLAGNZ

}  // namespace

// Hands out a pointer to the static table, which the caller must not free, and returns the number
// of rows. A null argument gives 0.
uint32_t cinstr_settings_table_get(const cinstr_setting** rows)
{
    if (rows == nullptr) {
        return 0;
    }
    *rows = g_settings_table;
    return CINSTR_SETTING_COUNT;
}

// Runs the rows in order, so a later row that sets the same field wins. A row that cannot be
// copied or has no setter is skipped, and the result is 0 in every case.
int cinstr_settings_apply_defaults(cinstr_settings* settings, const cinstr_setting* rows, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        // Setters get a private copy so that no row's text can be changed.
        char text[CINSTR_SETTING_TEXT_SIZE];
        if (memcpy_s(text, sizeof(text), rows[i].default_text, sizeof(rows[i].default_text)) != 0) {
            continue;
        }
        // The whole fixed-size array is copied, so the terminator is forced here in case a row
        // fills it completely.
        text[sizeof(text) - 1] = '\0';
        if (rows[i].setter != nullptr) {
            rows[i].setter(settings, text);
        }
    }
    return 0;
}

// Applies the defaults when the increased counter is 0 or 1; with a counter starting at 0 that is
// the first call. Later calls only raise the counter and so keep values changed in the meantime.
int cinstr_settings_apply_once(cinstr_settings* settings)
{
    int32_t applied = __atomic_add_fetch(&settings->apply_counter, 1, __ATOMIC_ACQ_REL);
    if (applied == 0 || applied == 1) {
        cinstr_settings_apply_defaults(settings, g_settings_table, CINSTR_SETTING_COUNT);
    }
    return 0;
}

// Undoes one count of cinstr_settings_apply_once. Once the counter is back at 0, the next apply
// writes the defaults again over the current values.
void cinstr_settings_apply_release(cinstr_settings* settings)
{
    __atomic_sub_fetch(&settings->apply_counter, 1, __ATOMIC_ACQ_REL);
}

// Returns 1 for success, unlike the apply functions, which return 0.
int cinstr_module_init(cctx_context* context)
{
    cinstr_settings_apply_once(&context->settings);
    context->instrumentation_word = 0;
    return 1;
}

void cinstr_module_term(cctx_context*)
{
}
