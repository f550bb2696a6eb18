// The driver's CS3 program compiled by the compiler library, for geometry
// stages and programs made without a device (which would otherwise have
// the device's internal programs compile it).
#ifndef UMD_VULKAN_SHADER_TESTS_CS3_BINARY_H
#define UMD_VULKAN_SHADER_TESTS_CS3_BINARY_H

#include <cstdint>
#include <cstring>

#include "platform/compiler/cmpbe_api.h"
#include "umd/vulkan/shader/geometry_shader.h"

namespace {

// Compiles the CS3 source text as a compute shader while being constructed and lends out the
// machine code. The code stays owned by the compilation result, so the pointer from Data() ends
// with the object, and copying is deleted because two owners would free one result. A failed
// compile shows only in Ok(), which has to be asked before Data() and Size() are used.
class Cs3Binary {
public:
    Cs3Binary()
    {
        cmpbe_v2_shader_info info{};
        info.entry_name = "main";
        const int rc = cmpbe_v2_compile_single_shader(nullptr, Core::GEOMETRY_CS3_SOURCE,
                                                      std::strlen(Core::GEOMETRY_CS3_SOURCE), &info,
                                                      CMPBE_V2_STAGE_COMPUTE, CMPBE_V2_FLAGS_ORDINARY, 0, nullptr,
                                                      &m_result);
        // Only a result with exactly one record counts; otherwise the pointer stays null, and the
        // destructor still frees a result that exists.
        if (rc != 0 || m_result == nullptr || m_result->record_count != 1 || m_result->records == nullptr) {
            return;
        }
        m_data = m_result->records[0].code;
        m_size = m_result->records[0].code_size;
    }
    ~Cs3Binary()
    {
        if (m_result != nullptr) {
            cmpbe_v2_free_compilation_result(m_result);
        }
    }
    Cs3Binary(const Cs3Binary&) = delete;
    Cs3Binary& operator=(const Cs3Binary&) = delete;

    bool Ok() const { return m_data != nullptr && m_size != 0; }
    const void* Data() const { return m_data; }
    uint64_t Size() const { return m_size; }

private:
    cmpbe_v2_compilation_result* m_result = nullptr;
    const void* m_data = nullptr;
    uint64_t m_size = 0;
};

}  // namespace

#endif
