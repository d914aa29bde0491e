/*
 * Pins down two string rules: which OpenGL renderer names count as software rasterisers, and which
 * setting texts name a scene graph choice. Both tests pass strings straight in, so neither needs a
 * window or a GL context.
 */
#include "viewkit/theme/SceneGraphBackend.h"

#include <gtest/gtest.h>

namespace tolvan::viewkit::theme {
namespace {

TEST(SceneGraphBackendTest, TheSoftwareRasterisersAreToldFromRealOpenGL) {
    // Neither "LLVM" nor "Mesa" can decide alone: the Radeon row contains LLVM and the Intel row
    // Mesa, yet both are hardware.
    const struct {
        const char *renderer;
        bool software;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Mesa X11 Software Rasterizer", true},
        {"Gallium 0.4 on llvmpipe (LLVM 3.4, 128 bits)", true},
        {"Mesa DRI swrast", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
        {"virgl (Virtio-GPU)", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isSoftwareRasteriser(QString::fromLatin1(c.renderer)), c.software) << c.renderer;
    }
}

TEST(SceneGraphBackendTest, ASettingNamesItsChoiceExactly) {
    EXPECT_EQ(sceneGraphChoiceNamed("auto"), SceneGraphChoice::automatic);
    EXPECT_EQ(sceneGraphChoiceNamed("software"), SceneGraphChoice::software);
    EXPECT_EQ(sceneGraphChoiceNamed("opengl"), SceneGraphChoice::openGL);
    // Matching is whole, case-sensitive and untrimmed, and a miss gives nullopt, not automatic.
    for (const char *other : {"", "OpenGL", "gl", "vulkan", "software "}) {
        EXPECT_EQ(sceneGraphChoiceNamed(QString::fromLatin1(other)), std::nullopt) << other;
    }
}

}  // namespace
}  // namespace tolvan::viewkit::theme
