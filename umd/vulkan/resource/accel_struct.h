// Acceleration structures as far as queries read them: a size and a type.
// The driver creates none; a handle is the object's own address.
#ifndef UMD_VULKAN_RESOURCE_ACCEL_STRUCT_H
#define UMD_VULKAN_RESOURCE_ACCEL_STRUCT_H

#include <cstdint>

namespace Core {

template <typename Impl>
class AccelStructCommon {
public:
    AccelStructCommon(uint64_t size, uint32_t type) : m_size(size), m_type(type) {}
    uint64_t GetSize() const { return m_size; }
    uint32_t GetType() const { return m_type; }

private:
    uint64_t m_size;
    uint32_t m_type;
};

class AccelStructInternal : public AccelStructCommon<AccelStructInternal> {
public:
    using AccelStructCommon<AccelStructInternal>::AccelStructCommon;
};

class AccelStruct : public AccelStructInternal {
public:
    using AccelStructInternal::AccelStructInternal;
};

}  // namespace Core

#endif
