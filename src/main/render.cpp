// Rendering a tone record: the fade envelope, the clamp, both channels.
#include "render.h"

#include <algorithm>
#include <cmath>

#include "SY_functions.h"
#include "shared.h"

namespace sytone::detail {
namespace {

float clamp_sample(float s) {
    if (s >= 1.0f) s = 1.0f;
    if (s <= -1.0f) s = -1.0f;
    // NaN passes both tests above; it must not reach the device.
    if (std::isnan(s)) s = 0.0f;
    return s;
}

double fade_factor(float quotient) {
    return std::pow(std::fmax(std::fmin(static_cast<double>(quotient), 1.0), 0.0), 2.0);
}

}  // namespace

void render(pa_tone_callback_data &data, float *out, unsigned long frames) {
    const double fade_in = load_shared(tone_fade_in_duration);
    const double fade_out = load_shared(tone_fade_out_duration);
    const double rate = data.sample_rate;
    const double duration = data.duration;
    const SY_tone_generator generator = data.tone_generator;
    uint32_t current = load_shared(data.current_sample);
    float sample = 0.0f;
    if (generator == nullptr) {
        // A record without a generator renders silence.
        std::fill(out, out + 2 * frames, 0.0f);
        current += static_cast<uint32_t>(frames);
        frames = 0;
    }
    for (unsigned long i = 0; i < frames; ++i) {
        const double cur_second = current / rate;
        const float a = static_cast<float>(cur_second / fade_in);
        const float b = static_cast<float>((duration - cur_second) / fade_out);
        const float fade = static_cast<float>(fade_factor(a) * fade_factor(b));
        sample = clamp_sample(generator(static_cast<float>(cur_second), data.value) * fade);
        out[2 * i] = sample;
        out[2 * i + 1] = sample;
        ++current;
    }
    if (frames > 0) {
        data.left_tone = sample;
        data.right_tone = sample;
    }
    store_shared(data.current_sample, current);
}

}  // namespace sytone::detail
