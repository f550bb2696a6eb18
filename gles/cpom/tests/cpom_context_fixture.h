// The process's driver context on the emulated device with the CPOM row:
// the context the CPOM tests compile, link and install in.  A fixture that
// works in the link's linear memory takes a block of it for each test.
#ifndef GLES_CPOM_TESTS_CPOM_CONTEXT_FIXTURE_H
#define GLES_CPOM_TESTS_CPOM_CONTEXT_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>

#include "gles/base/cctx.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_shader.h"

namespace cpom_test {

struct ShaderDeleter {
    void operator()(cpom_shader* shader) const { cpom_shader_release(shader); }
};
using ShaderPtr = std::unique_ptr<cpom_shader, ShaderDeleter>;

inline const cctx_cpom_row kCpomRow = {cpom_module_init, cpom_module_term};

class CpomContext : public testing::Test {
protected:
    explicit CpomContext(bool withLinkBlock = false) : m_withLinkBlock(withLinkBlock) {}

    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        cctx_cpom_row_register(&kCpomRow);
        context = cctx_context_acquire();
        ASSERT_NE(context, nullptr);
        ASSERT_NE(context->cpom, nullptr);
        if (m_withLinkBlock) {
            mark = cmem_linear_alloc_block(&context->cpom->link_linear);
            ASSERT_NE(mark, nullptr);
        }
    }
    void TearDown() override
    {
        if (mark != nullptr) {
            cmem_linear_free(mark);
            mark = nullptr;
        }
        if (context != nullptr) {
            cctx_context_release(context);
            context = nullptr;
        }
        unsetenv("KREL_DEVICE");
    }

    cctx_context* context = nullptr;
    cmem_linear_mark* mark = nullptr;

private:
    bool m_withLinkBlock;
};

}  // namespace cpom_test

#endif
