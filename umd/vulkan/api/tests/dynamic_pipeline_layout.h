// A pipeline layout made as the entry point makes it, whose set i holds
// dynamicCounts[i] dynamic uniform buffers (a set of 0 has no bindings).
// The set layouts are built in a file of their own: their header and the
// recording headers name ShaderKind differently.
#ifndef UMD_VULKAN_API_TESTS_DYNAMIC_PIPELINE_LAYOUT_H
#define UMD_VULKAN_API_TESTS_DYNAMIC_PIPELINE_LAYOUT_H

#include <cstdint>
#include <memory>
#include <vector>

#include "umd/vulkan/resource/pipeline_layout.h"

class DynamicPipelineLayout {
public:
    explicit DynamicPipelineLayout(const std::vector<uint32_t>& dynamicCounts);
    ~DynamicPipelineLayout();
    const Core::PipelineLayout& Get() const;

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

#endif
