/*
 * Checks the table of instrumentation settings and the setters that turn its texts into fields of
 * cinstr_settings. The set-up path runs through cinstr_module_init or cinstr_settings_apply_once,
 * where a counter in the settings block decides whether the defaults are applied. The parsing
 * tests skip that path: Row() finds an entry by key and its setter is called directly with a
 * chosen text. Contexts come zero-filled from NewContext(), so a nonzero field was written either
 * by the code under test or by the test itself.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "gles/base/cctx_context.h"
#include "gles/base/cinstr_settings.h"

namespace {

// Contexts come from calloc, so they must go back through free; delete would not match the
// allocation.
struct ContextDeleter {
    void operator()(cctx_context* c) const { free(c); }
};
using ContextPtr = std::unique_ptr<cctx_context, ContextDeleter>;

// No constructor runs. The zero fill also puts apply_counter at 0, the state in which the first
// application does its work.
ContextPtr NewContext()
{
    return ContextPtr(static_cast<cctx_context*>(calloc(1, sizeof(cctx_context))));
}

// The comparison is exact and case-sensitive, which matters because the table mixes keys such as
// "use_flush_cache" and "USE_SYSTEM_CACHE". The result points into the table itself and is null
// for an unknown key.
const cinstr_setting* Row(const char* key)
{
    const cinstr_setting* rows = nullptr;
    uint32_t count = cinstr_settings_table_get(&rows);
    for (uint32_t i = 0; i < count; ++i) {
        if (strcmp(rows[i].key, key) == 0) {
            return &rows[i];
        }
    }
    return nullptr;
}

TEST(Settings, TableRowsAndEffectiveValues)
{
    // Without a place for the row pointer the call reports 0 rows instead of the real count.
    EXPECT_EQ(0u, cinstr_settings_table_get(nullptr));
    const cinstr_setting* rows = nullptr;
    ASSERT_EQ(52u, cinstr_settings_table_get(&rows));
    EXPECT_STREQ("vrs_dump_image", rows[0].key);
    EXPECT_STREQ("patracetrg", rows[29].key);
    EXPECT_STREQ("0xFFFF00", rows[29].default_text);
    EXPECT_STREQ("GPU_TIMEOUT_CNT", rows[48].key);
    EXPECT_STREQ("120000", rows[48].default_text);
    EXPECT_STREQ("is_maintenance", rows[51].key);

    ContextPtr context = NewContext();
    // A nonzero value is planted so that the clearing done by the init can be seen.
    context->instrumentation_word = 0x1234;
    ASSERT_EQ(1, cinstr_module_init(context.get()));
    EXPECT_EQ(0u, context->instrumentation_word);
    const cinstr_settings& s = context->settings;
    EXPECT_EQ(1, s.apply_counter);
    EXPECT_EQ(3, s.zent_sc_enable);
    // The default text 0xFFFF00 is 16776960, and this setter stores the number plus one.
    EXPECT_EQ(16776961, s.texel_ordering);
    EXPECT_EQ(120000, s.gpu_timeout_cnt);
    EXPECT_EQ(0.5f, s.vrs_blend_alpha);
    EXPECT_EQ(0, s.vrs_rate_visualization);
    // The default text of "patracetrg" matches neither dump form, so the dump stays off.
    EXPECT_EQ(0, s.counter_dump.enabled);
    // Exactly four flags are on; every other flag byte of the block is 0.
    const uint8_t* on[] = {&s.zent_disable_hw_dcm, &s.zent_fcp_constfold_on, &s.zent_cl_constfold_on,
                           &s.use_system_cache};
    for (const uint8_t* flag : on) {
        EXPECT_EQ(1, *flag);
    }
    // Many of these rows default to 0xFFFF00 and still end at 0: their setters look for one exact
    // number, such as 1 or 3, and do not treat every nonzero value as on.
    const uint8_t* off[] = {&s.zent_only_for_larkspur_cpu_dma, &s.use_flush_cache, &s.zent_pso_cache,
                            &s.zent_disable_cz, &s.zent_disable_dz, &s.zent_force_latez, &s.zent_close_reuse_cz,
                            &s.zent_disable_overdraw, &s.zent_close_dma_readback, &s.zent_vrlc_disable,
                            &s.zent_vrlc_layout, &s.zent_one_bin_disable, &s.zent_cframe_always_new_heap,
                            &s.disable_dump_growable_mem, &s.read_depth_stencil_enable,
                            &s.use_cz_granularity_4x4, &s.zent_warm_up_enable, &s.use_linear_or_tile_mode,
                            &s.texel_ordering_32x4, &s.zent_disable_crc, &s.pcd_hwc_dump_debug_disable,
                            &s.dump_all, &s.default_fbo_vrlc_32x4_enable, &s.zent_vr_mode_enable,
                            &s.mip_gen_enable, &s.tex_upload_vrlc_disable, &s.zent_dump_precompile_shader_enable,
                            &s.mapping_shader_pc, &s.zent_dump_shader_enable, &s.driver_debug_shader,
                            &s.decouple_vrlc_header_and_payload, &s.zent_flexible_row_stride,
                            &s.dump_precompile_shader_enable, &s.zent_invalidate_opt_disable,
                            &s.zent_blocking_dump_enable, &s.keep_completed_atom_dep, &s.dump_binning,
                            &s.cq_perf_sample_enable, &s.dump_external_texture_enable,
                            &s.dump_dfx_time_record_enable, &s.vrs_dump_image, &s.is_maintenance};
    for (const uint8_t* flag : off) {
        // The byte offset identifies the failing field, since the loop has only its address.
        EXPECT_EQ(0, *flag) << "flag at offset " << (flag - reinterpret_cast<const uint8_t*>(&s));
    }
}

// Pins the order as well as the content, because other code may address rows by index. A new,
// renamed or moved row needs the same change in this list.
TEST(Settings, EveryRowKeyAndDefaultInTableOrder)
{
    const struct {
        const char* key;
        const char* text;
    } expected[] = {
        {"vrs_dump_image", "0"},
        {"vrs_rate_visualization", "0"},
        {"vrs_blend_alpha", "0.5"},
        {"zent_sc_enable", "3"},
        {"zent_vrlc_disable", "0xFFFF00"},
        {"zent_only_for_larkspur_cpu_dma", "0"},
        {"use_flush_cache", "0"},
        {"zent_pso_cache", "0"},
        {"zent_disable_cz", "0"},
        {"zent_disable_dz", "0"},
        {"zent_force_latez", "0"},
        {"zent_disable_overdraw", "0"},
        {"zent_disable_hw_dcm", "1"},
        {"zent_close_reuse_cz", "0"},
        {"zent_close_dma_readback", "0"},
        {"zent_vrlc_layout", "0xFFFF00"},
        {"zent_one_bin_disable", "0xFFFF00"},
        {"zent_cframe_always_new_heap", "0xFFFF00"},
        {"disable_dump_growable_mem", "0xFFFF00"},
        {"read_depth_stencil_enable", "0xFFFF00"},
        {"use_cz_granularity_4x4", "0xFFFF00"},
        {"zent_warm_up_enable", "0xFFFF00"},
        {"USE_LINEAR_OR_TILE_MODE", "0xFFFF00"},
        {"zent_texel_ordering", "0xFFFF00"},
        {"ZENT_TEXEL_ORDERING_32x4", "0xFFFF00"},
        {"zent_disable_crc", "0xFFFF00"},
        {"krel_cinstr_pcd_hwc_dump_debug_disable", "0xFFFF00"},
        {"dump_all", "0xFFFF00"},
        {"zent_fcp_constfold_on", "1"},
        {"patracetrg", "0xFFFF00"},
        {"default_fbo_vrlc_32x4_enable", "0xFFFF00"},
        {"mip_gen_enable", "0xFFFF00"},
        {"tex_upload_vrlc_disable", "0xFFFF00"},
        {"zent_vr_mode_enable", "0xFFFF00"},
        {"zent_dump_precompile_shader_enable", "0"},
        {"dump_precompile_shader_enable", "0"},
        {"mapping_shader_pc", "0"},
        {"zent_dump_shader_enable", "0"},
        {"driver_debug_shader", "0"},
        {"DECOUPLE_VRLC_HEADER_AND_PAYLOAD", "0"},
        {"ZENT_FLEXIBLE_ROW_STRIDE", "0"},
        {"zent_cl_constfold_on", "1"},
        {"ZENT_INVALIDATE_OPT_DISABLE", "0"},
        {"ZENT_BLOCKING_DUMP_ENABLE", "0"},
        {"USE_SYSTEM_CACHE", "1"},
        {"KEEP_COMPLETED_ATOM_DEP", "0"},
        {"DUMP_BINNING", "0"},
        {"CQ_PERF_SAMPLE_ENABLE", "0"},
        {"GPU_TIMEOUT_CNT", "120000"},
        {"DUMP_EXTERNAL_TEXTURE_ENABLE", "0xFFFF00"},
        {"DUMP_DFX_TIME_RECORD_ENABLE", "0xFFFF00"},
        {"is_maintenance", "0"},
    };
    const cinstr_setting* rows = nullptr;
    // Fatal on purpose of the loop below: with fewer rows than expected it would read past the end
    // of the table.
    ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), cinstr_settings_table_get(&rows));
    for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) {
        EXPECT_STREQ(expected[i].key, rows[i].key) << "row " << i;
        EXPECT_STREQ(expected[i].text, rows[i].default_text) << "row " << i;
        EXPECT_NE(nullptr, rows[i].setter) << "row " << i;
    }
}

// The first call raises the counter from 0 to 1 and runs the setters; the second raises it to 2,
// returns 0 and leaves the fields alone. A release takes one application back, from 2 to 1.
TEST(Settings, SecondApplicationRunsNoSetter)
{
    ContextPtr context = NewContext();
    cinstr_settings_apply_once(&context->settings);
    // 77 and 0 differ from the defaults 3 and 1, so a setter that ran again would show.
    context->settings.zent_sc_enable = 77;
    context->settings.zent_disable_hw_dcm = 0;
    EXPECT_EQ(0, cinstr_settings_apply_once(&context->settings));
    EXPECT_EQ(2, context->settings.apply_counter);
    EXPECT_EQ(77, context->settings.zent_sc_enable);
    EXPECT_EQ(0, context->settings.zent_disable_hw_dcm);
    cinstr_settings_apply_release(&context->settings);
    EXPECT_EQ(1, context->settings.apply_counter);
}

// Five kinds of setter read the same texts. The first flag is on for exactly 1, the second for
// exactly 3, the third for any nonzero number; the texel setter stores the number plus one but
// keeps -1, and the last stores the number itself. The base follows the prefix, so "010" is octal
// 8 and gives 9 and 8 in the last two columns. Parsing stops at the first unusable character:
// "1.0" is 1 and "abc" is 0.
TEST(Settings, SetterParsing)
{
    ContextPtr context = NewContext();
    cinstr_settings* s = &context->settings;
    const cinstr_setting* flag1 = Row("use_flush_cache");
    const cinstr_setting* flag3 = Row("zent_vrlc_layout");
    const cinstr_setting* nonzero = Row("is_maintenance");
    const cinstr_setting* texel = Row("zent_texel_ordering");
    const cinstr_setting* integer = Row("GPU_TIMEOUT_CNT");
    // A missing key yields a null row, which the loop would dereference.
    ASSERT_TRUE(flag1 && flag3 && nonzero && texel && integer);
    struct {
        const char* text;
        int flag1, flag3, nonzero, texel, integer;
    } cases[] = {
        {"1", 1, 0, 1, 2, 1},      {"0x1", 1, 0, 1, 2, 1},  {"01", 1, 0, 1, 2, 1},
        {"1.0", 1, 0, 1, 2, 1},    {"abc", 0, 0, 0, 1, 0},  {"3", 0, 1, 1, 4, 3},
        {"-1", 0, 0, 1, -1, -1},   {"0", 0, 0, 0, 1, 0},    {"010", 0, 0, 1, 9, 8},
        {"0x100000001", 1, 0, 1, 2, 1},  // truncated to 32 bits
    };
    // The block is shared by all cases, so a setter must also write its off value: "abc" has to
    // bring back to 0 the flag that "1.0" had set.
    for (auto& c : cases) {
        flag1->setter(s, c.text);
        flag3->setter(s, c.text);
        nonzero->setter(s, c.text);
        texel->setter(s, c.text);
        integer->setter(s, c.text);
        EXPECT_EQ(c.flag1, s->use_flush_cache) << c.text;
        EXPECT_EQ(c.flag3, s->zent_vrlc_layout) << c.text;
        EXPECT_EQ(c.nonzero, s->is_maintenance) << c.text;
        EXPECT_EQ(c.texel, s->texel_ordering) << c.text;
        EXPECT_EQ(c.integer, s->gpu_timeout_cnt) << c.text;
    }
    Row("vrs_blend_alpha")->setter(s, "0.25");
    // 0.25 is exact in binary, so plain equality is enough.
    EXPECT_EQ(0.25f, s->vrs_blend_alpha);
}

// Two text forms share one setter. A text starting with 2018 carries a two-digit index and a
// three-digit hexadecimal value; one starting with 2019 carries an enable digit, a two-digit index
// and optionally two switch digits.
TEST(Settings, HardwareCounterDumpForms)
{
    ContextPtr context = NewContext();
    // Feeds the counter block word that the second form computes further down.
    context->base.props.compute_word = 0x400;
    cinstr_counter_dump* dump = &context->settings.counter_dump;
    cinstr_setting_setter set = Row("patracetrg")->setter;

    set(&context->settings, "2018050x0a5");
    // Splits as 2018, 05, 0x0a5: index 5 and value 0xa5.
    EXPECT_EQ(1, dump->enabled);
    EXPECT_EQ(0u, dump->form);
    EXPECT_EQ(5, dump->counter_index);
    EXPECT_EQ(0xa5, dump->counter_value);

    // Each text breaks one rule: a hexadecimal digit too few, index 19 (18 is still accepted
    // below), a wrong separator or digit, a single switch digit as in "20191050", a missing index,
    // or an unknown prefix.
    const char* refused[] = {"2018050x0a", "2018190x001", "20180x0x001", "2018050y0a5", "2018050x0g5",
                             "20191050",   "20191",       "2019119",     "20191a5",     "2017050x0a5", "0xFFFF00"};
    // A valid text goes in first, so the refused one must actively switch the dump off and not
    // merely leave it untouched.
    for (const char* text : refused) {
        set(&context->settings, "2018050x0a5");
        set(&context->settings, text);
        EXPECT_EQ(0, dump->enabled) << text;
    }

    // Wipes what the first form left, so the fields checked next can only come from the second.
    // The 99 shows that the options word is reset.
    memset(dump, 0, sizeof(*dump));
    dump->options_word = 99;
    set(&context->settings, "2019118");
    // Splits as 2019, 1, 18. With no switch digits both switches default to 1.
    EXPECT_EQ(1, dump->enabled);
    EXPECT_EQ(1u, dump->form);
    EXPECT_EQ(1, dump->option_enable);
    EXPECT_EQ(18, dump->counter_index);
    EXPECT_EQ(1, dump->switches[0]);
    EXPECT_EQ(1, dump->switches[1]);
    EXPECT_EQ(0u, dump->options_word);
    EXPECT_STREQ("./prfcnt_hw", dump->dump_path);
    // 0x404 * 256 = 0x40400, with 0x400 taken from the compute word set above.
    EXPECT_EQ((0x400u + 4u) * 256u, dump->counter_block_word);

    set(&context->settings, "201900710");
    // Splits as 2019, 0, 07, 1, 0: the dump itself is enabled even though its option digit is 0,
    // and the last two digits set the switches one by one.
    EXPECT_EQ(1, dump->enabled);
    EXPECT_EQ(0, dump->option_enable);
    EXPECT_EQ(7, dump->counter_index);
    EXPECT_EQ(1, dump->switches[0]);
    EXPECT_EQ(0, dump->switches[1]);
}

}  // namespace
