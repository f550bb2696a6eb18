// CINSTR: the driver's tuning and debug switches.  A static table of 52
// settings (key, default text, setter) is applied once to the settings
// block of every driver context; only the compiled-in default texts are
// applied, so the block's values are fixed per build.
#ifndef GLES_BASE_CINSTR_SETTINGS_H
#define GLES_BASE_CINSTR_SETTINGS_H

#include <stdint.h>

struct cctx_context;

#define CINSTR_SETTING_COUNT 52u
#define CINSTR_SETTING_TEXT_SIZE 128u

// A hardware-counter dump request.
struct cinstr_counter_dump {
    uint8_t enabled;
    uint32_t form;  // 0 counter-select form, 1 options form
    uint8_t option_enable;
    uint8_t counter_value;
    uint8_t counter_index;
    char dump_path[32];
    uint32_t counter_block_word;
    uint32_t options_word;  // cleared by the options form
    uint8_t switches[2];
};

struct cinstr_settings {
    int32_t apply_counter;  // atomic
    int32_t zent_sc_enable;
    uint8_t zent_only_for_larkspur_cpu_dma;
    uint8_t use_flush_cache;
    uint8_t zent_pso_cache;
    uint8_t zent_disable_cz;
    uint8_t zent_disable_dz;
    uint8_t zent_force_latez;
    uint8_t zent_close_reuse_cz;
    uint8_t zent_disable_overdraw;
    uint8_t zent_close_dma_readback;
    uint8_t zent_disable_hw_dcm;
    uint8_t zent_vrlc_disable;
    uint8_t zent_vrlc_layout;
    uint8_t zent_one_bin_disable;
    uint8_t zent_cframe_always_new_heap;
    uint8_t disable_dump_growable_mem;
    uint8_t read_depth_stencil_enable;
    uint8_t use_cz_granularity_4x4;
    uint8_t zent_warm_up_enable;
    uint8_t use_linear_or_tile_mode;
    int32_t texel_ordering;
    uint8_t texel_ordering_32x4;
    uint8_t zent_disable_crc;
    uint8_t pcd_hwc_dump_debug_disable;
    uint8_t dump_all;
    uint8_t zent_fcp_constfold_on;
    cinstr_counter_dump counter_dump;
    uint8_t default_fbo_vrlc_32x4_enable;
    uint8_t zent_vr_mode_enable;
    uint8_t mip_gen_enable;
    uint8_t tex_upload_vrlc_disable;
    uint8_t zent_dump_precompile_shader_enable;
    uint8_t mapping_shader_pc;
    uint8_t zent_dump_shader_enable;
    uint8_t driver_debug_shader;
    uint8_t decouple_vrlc_header_and_payload;
    uint8_t zent_flexible_row_stride;
    uint8_t dump_precompile_shader_enable;
    uint8_t zent_cl_constfold_on;
    uint8_t zent_invalidate_opt_disable;
    uint8_t zent_blocking_dump_enable;
    uint8_t use_system_cache;
    uint8_t keep_completed_atom_dep;
    uint8_t dump_binning;
    uint8_t cq_perf_sample_enable;
    uint8_t dump_external_texture_enable;
    int32_t gpu_timeout_cnt;
    uint8_t dump_dfx_time_record_enable;
    uint8_t vrs_dump_image;
    int32_t vrs_rate_visualization;
    float vrs_blend_alpha;
    uint8_t is_maintenance;
};

typedef void (*cinstr_setting_setter)(cinstr_settings* settings, const char* text);

struct cinstr_setting {
    const char* key;
    char default_text[CINSTR_SETTING_TEXT_SIZE];
    cinstr_setting_setter setter;
};

// The table's row count and address (0 for a null out pointer).
uint32_t cinstr_settings_table_get(const cinstr_setting** rows);

int cinstr_module_init(cctx_context* context);
void cinstr_module_term(cctx_context* context);

// The block must be the settings block of a driver context: the hardware
// counter setter reads the context's GPU properties.
int cinstr_settings_apply_once(cinstr_settings* settings);
void cinstr_settings_apply_release(cinstr_settings* settings);
int cinstr_settings_apply_defaults(cinstr_settings* settings, const cinstr_setting* rows, uint32_t count);

#endif
