/*
 * Builds a pipeline layout with one descriptor set per entry of a list of dynamic uniform buffer
 * counts. The object owns all the pieces, so the reference from Get lasts only as long as it does.
 */
#include "dynamic_pipeline_layout.h"

#include <gtest/gtest.h>

#include "umd/vulkan/resource/descriptor_set_layout.h"

// The allocator is declared first because layout is constructed from it, and so it is also
// destroyed last.
struct DynamicPipelineLayout::Parts {
    Parts() : layout(allocator) {}

    Core::HostMemAllocator allocator;
    std::vector<std::unique_ptr<Core::DescriptorSetLayout>> sets;
    Core::PipelineLayout layout;
};

DynamicPipelineLayout::DynamicPipelineLayout(const std::vector<uint32_t>& dynamicCounts)
    : m_parts(std::make_unique<Parts>())
{
    std::vector<const Core::DescriptorSetLayout*> pointers;
    for (uint32_t count : dynamicCounts) {
        const Core::DescriptorSetLayoutBindingInfo binding{0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC, count,
                                                           VK_SHADER_STAGE_ALL, nullptr};
        // A count of 0 gives a set without bindings, which still keeps its set number.
        const Core::DescriptorSetLayoutCreateInfo info{0, count != 0 ? 1u : 0u, &binding, nullptr};
        m_parts->sets.emplace_back(std::make_unique<Core::DescriptorSetLayout>());
        EXPECT_EQ(m_parts->sets.back()->Init(&info, m_parts->allocator), EC_SUCCESS);
        pointers.push_back(m_parts->sets.back().get());
    }
    const Core::PipelineLayoutCreateInfo info{0, static_cast<uint32_t>(pointers.size()), pointers.data(), 0, nullptr};
    EXPECT_EQ(m_parts->layout.Init(&info), EC_SUCCESS);
}

// Defaulted here, where Parts is a complete type, as unique_ptr needs for deleting it.
DynamicPipelineLayout::~DynamicPipelineLayout() = default;

const Core::PipelineLayout& DynamicPipelineLayout::Get() const
{
    return m_parts->layout;
}
