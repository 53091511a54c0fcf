// A host that defines its own function under a built-in generator's name
// gets its own function called when it renders with it.
#include <gtest/gtest.h>

#include <vector>

#include "SY_functions.h"
#include "reference_waves.h"

extern "C" float SY_square_wave_generator(float, float) noexcept { return 0.25f; }

namespace {

TEST(GeneratorInterposition, RendersTheHostsFunction) {
    // From frame 500, between the fades.
    pa_tone_callback_data record = reference::hand_built_record(SY_square_wave_generator, 1000, 1.0f, 1, 500);
    std::vector<float> buffer(2 * 64);
    tone_callback(nullptr, buffer.data(), 64, nullptr, 0, &record);
    EXPECT_EQ(buffer, std::vector<float>(2 * 64, 0.25f));
}

}  // namespace
