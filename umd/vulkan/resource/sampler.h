// PLACEHOLDER sampler and Y'CbCr conversion.  Samplers proper (their
// hardware sampler descriptor, border colours, the per-device default
// Y'CbCr samplers) are not built yet; until they are, a sampler only
// carries the conversion it names, which set layouts read of their
// immutable samplers, and nothing creates one through the API.
#ifndef UMD_VULKAN_RESOURCE_SAMPLER_H
#define UMD_VULKAN_RESOURCE_SAMPLER_H

#include <cstdint>

#include "umd/vulkan/resource/format_tables.h"

namespace Core {

class Device;

class SamplerYcbcrConversion {
public:
    SamplerYcbcrConversion(Format format, const uint32_t (&components)[4])
        : m_format(format), m_components{components[0], components[1], components[2], components[3]}
    {
    }
    Format GetFormat() const { return m_format; }
    const uint32_t (&GetComponents() const)[4] { return m_components; }

private:
    Format m_format;
    uint32_t m_components[4];
};

class Sampler {
public:
    explicit Sampler(const SamplerYcbcrConversion* conversion = nullptr) : m_conversion(conversion) {}
    const SamplerYcbcrConversion* GetSamplerYcbcrConversion() const { return m_conversion; }
    // The prebuilt 16-byte sampler descriptor that updates copy; zeros
    // until samplers build it.
    const uint8_t* GetAddress() const { return m_ssharp; }
    // Null while the samplers' per-device data is unregistered, which is
    // always until samplers register it.
    static const Sampler* GetDefaultYuvSampler(const Device& device, Format format);

private:
    friend struct ViewDescriptorPlaceholder;

    const SamplerYcbcrConversion* m_conversion;
    uint8_t m_ssharp[16] = {};
};

}  // namespace Core

#endif
