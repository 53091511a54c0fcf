// A host that defines its own function under a built-in generator's name
// gets its own function called when it renders with it.
#include <gtest/gtest.h>

#include <vector>

#include "SY_functions.h"

extern "C" float SY_square_wave_generator(float, float) noexcept { return 0.25f; }

namespace {

TEST(GeneratorInterposition, RendersTheHostsFunction) {
    pa_tone_callback_data record{};
    record.tone_generator = SY_square_wave_generator;
    record.sample_rate = 1000;
    record.sample_count = 1000;
    record.duration = 1.0f;
    record.value = 1;
    record.current_sample = 500;   // between the fades
    std::vector<float> buffer(2 * 64);
    tone_callback(nullptr, buffer.data(), 64, nullptr, 0, &record);
    EXPECT_EQ(buffer, std::vector<float>(2 * 64, 0.25f));
}

}  // namespace
