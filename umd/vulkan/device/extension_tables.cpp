/*
 * Defines the constant data behind the driver's instance extension, device extension and layer
 * tables, with no logic of its own. Each extension row is built by KREL_EXT_ROW from a name and a
 * revision, which fills in the name length, an empty layer name and a zero attribute mask, so
 * these rows are reported unconditionally. The layer table uses the plain Vulkan structure
 * instead. The header has to be included before the definitions: a const array at namespace scope
 * has internal linkage in C++ unless an extern declaration comes first, and without it other
 * translation units could not link to the tables. Everything is initialized from constants, so
 * readers need no setup call and no lock.
 */
#include <cstring>

#include "umd/vulkan/common/extension_record.h"

namespace Core {

// A row is withheld (KREL_EXT_ROW_WITHHELD) while any command of its
// extension resolves to null or to a placeholder, or while an extension it
// depends on is withheld; the work that builds the commands offers it.

const ExtensionRecord g_instanceExtensions[INSTANCE_EXTENSION_COUNT] = {
    KREL_EXT_ROW("VK_KHR_get_physical_device_properties2", 2),  // 0
    KREL_EXT_ROW("VK_KHR_external_semaphore_capabilities", 1),  // 1
    KREL_EXT_ROW("VK_KHR_external_fence_capabilities", 1),  // 2
    KREL_EXT_ROW("VK_KHR_external_memory_capabilities", 1),  // 3
    KREL_EXT_ROW("VK_KHR_device_group_creation", 1),  // 4
    KREL_EXT_ROW("VK_KHR_wayland_surface", 6),  // 5
    KREL_EXT_ROW("VK_KHR_xcb_surface", 6),  // 6
    KREL_EXT_ROW("VK_KHR_xlib_surface", 6),  // 7
    KREL_EXT_ROW("VK_KHR_surface", 25),  // 8
    KREL_EXT_ROW("VK_KHR_get_surface_capabilities2", 1),  // 9
    KREL_EXT_ROW("VK_KHR_display", 23),  // 10
    KREL_EXT_ROW("VK_EXT_swapchain_colorspace", 4),  // 11
    KREL_EXT_ROW("VK_EXT_display_surface_counter", 1),  // 12
    KREL_EXT_ROW("VK_KHR_get_display_properties2", 1),  // 13
};

// The name in a row must be a string literal, because the macro takes its length with sizeof:
// "VK_KHR_multiview" occupies 17 bytes with its terminator, so nameLength becomes 16, whereas a
// char pointer would yield the pointer's size less one. The second argument lands in specVersion,
// which applications read as the revision of the extension they may rely on, so raise it only
// together with the behaviour. Dependencies run between rows: VK_KHR_spirv_1_4 (15) needs
// VK_KHR_shader_float_controls (14), and VK_KHR_external_fence_fd (54) needs VK_KHR_external_fence
// (53), so withholding the latter of each pair takes the former with it. The trailing numbers are
// zero-based positions kept by hand; inserting a row shifts those after it.
const ExtensionRecord g_deviceExtensions[DEVICE_EXTENSION_COUNT] = {
    KREL_EXT_ROW("VK_KHR_driver_properties", 1),  // 0
    KREL_EXT_ROW("VK_KHR_draw_indirect_count", 1),  // 1
    KREL_EXT_ROW("VK_EXT_sample_locations", 1),  // 2
    KREL_EXT_ROW("VK_EXT_index_type_uint8", 1),  // 3
    KREL_EXT_ROW("VK_EXT_conditional_rendering", 2),  // 4
    KREL_EXT_ROW("VK_EXT_depth_clip_enable", 1),  // 5
    KREL_EXT_ROW("VK_KHR_16bit_storage", 1),  // 6
    KREL_EXT_ROW("VK_KHR_8bit_storage", 1),  // 7
    KREL_EXT_ROW("VK_KHR_image_format_list", 1),  // 8
    KREL_EXT_ROW("VK_KHR_sampler_mirror_clamp_to_edge", 3),  // 9
    KREL_EXT_ROW("VK_EXT_sampler_filter_minmax", 2),  // 10
    KREL_EXT_ROW("VK_EXT_astc_decode_mode", 1),  // 11
    KREL_EXT_ROW("VK_EXT_texture_compression_astc_hdr", 1),  // 12
    KREL_EXT_ROW("VK_KHR_shader_float16_int8", 1),  // 13
    KREL_EXT_ROW("VK_KHR_shader_float_controls", 4),  // 14
    KREL_EXT_ROW("VK_KHR_spirv_1_4", 1),  // 15
    KREL_EXT_ROW("VK_KHR_uniform_buffer_standard_layout", 1),  // 16
    KREL_EXT_ROW("VK_KHR_shader_draw_parameters", 1),  // 17
    KREL_EXT_ROW("VK_KHR_storage_buffer_storage_class", 1),  // 18
    KREL_EXT_ROW("VK_KHR_relaxed_block_layout", 1),  // 19
    KREL_EXT_ROW("VK_EXT_scalar_block_layout", 1),  // 20
    KREL_EXT_ROW("VK_KHR_variable_pointers", 1),  // 21
    KREL_EXT_ROW("VK_KHR_vulkan_memory_model", 3),  // 22
    KREL_EXT_ROW("VK_KHR_maintenance1", 2),  // 23
    KREL_EXT_ROW("VK_KHR_maintenance2", 1),  // 24
    KREL_EXT_ROW("VK_KHR_maintenance3", 1),  // 25
    KREL_EXT_ROW("VK_EXT_descriptor_indexing", 2),  // 26
    KREL_EXT_ROW("VK_EXT_inline_uniform_block", 1),  // 27
    KREL_EXT_ROW("VK_KHR_imageless_framebuffer", 1),  // 28
    KREL_EXT_ROW("VK_KHR_create_renderpass2", 1),  // 29
    KREL_EXT_ROW("VK_KHR_depth_stencil_resolve", 1),  // 30
    KREL_EXT_ROW("VK_KHR_shader_clock", 1),  // 31
    KREL_EXT_ROW("VK_KHR_descriptor_update_template", 1),  // 32
    KREL_EXT_ROW("VK_KHR_sampler_ycbcr_conversion", 14),  // 33
    KREL_EXT_ROW("VK_KHR_bind_memory2", 1),  // 34
    KREL_EXT_ROW("VK_KHR_get_memory_requirements2", 1),  // 35
    KREL_EXT_ROW("VK_EXT_shader_subgroup_ballot", 1),  // 36
    KREL_EXT_ROW("VK_EXT_shader_subgroup_vote", 1),  // 37
    KREL_EXT_ROW("VK_KHR_shader_subgroup_extended_types", 1),  // 38
    KREL_EXT_ROW("VK_EXT_queue_family_foreign", 1),  // 39
    KREL_EXT_ROW("VK_EXT_global_priority", 2),  // 40
    KREL_EXT_ROW("VK_EXT_global_priority_query", 1),  // 41
    KREL_EXT_ROW("VK_KHR_timeline_semaphore", 2),  // 42
    KREL_EXT_ROW("VK_KHR_multiview", 1),  // 43
    KREL_EXT_ROW("VK_KHR_synchronization2", 1),  // 44
    KREL_EXT_ROW("VK_EXT_host_query_reset", 1),  // 45
    KREL_EXT_ROW("VK_EXT_separate_stencil_usage", 1),  // 46
    KREL_EXT_ROW("VK_KHR_separate_depth_stencil_layouts", 1),  // 47
    KREL_EXT_ROW("VK_KHR_fragment_shading_rate", 2),  // 48
    KREL_EXT_ROW("VK_KHR_buffer_device_address", 1),  // 49
    KREL_EXT_ROW("VK_QORVIX_subpass_shading", 2),  // 50
    KREL_EXT_ROW("VK_KHR_external_semaphore", 1),  // 51
    KREL_EXT_ROW("VK_KHR_external_semaphore_fd", 1),  // 52
    KREL_EXT_ROW("VK_KHR_external_fence", 1),  // 53
    KREL_EXT_ROW("VK_KHR_external_fence_fd", 1),  // 54
    KREL_EXT_ROW("VK_KHR_external_memory", 1),  // 55
    KREL_EXT_ROW("VK_KHR_device_group", 4),  // 56
    KREL_EXT_ROW("VK_KHR_dedicated_allocation", 3),  // 57
    KREL_EXT_ROW("VK_QORVIX_partial_update", 1),  // 58
    KREL_EXT_ROW("VK_EXT_pipeline_creation_feedback", 1),  // 59
    KREL_EXT_ROW("VK_EXT_pipeline_creation_cache_control", 3),  // 60
    KREL_EXT_ROW("VK_EXT_transform_feedback", 1),  // 61
};


// A placeholder row: the enumerations report it as no layer at all, and an
// application may still name it when it enables layers.
const VkLayerProperties g_layers[LAYER_COUNT] = {
    {"dummy", 0x400000, 0, "dummy"},
};

}  // namespace Core
