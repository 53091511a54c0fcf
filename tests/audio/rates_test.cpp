// The shared mode with tones at many sample rates at once: one stream at the
// device's rate mixes them all, each resampled from its own rate, so every
// tone is heard whole at its pitch however many rates sound together (a
// stream per rate would meet the server's 32 streams per sink).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "SY_functions.h"
#include "fixture.h"

using namespace sytone::test;

namespace {

float sine_at_1_80(float time, float hz) { return std::sin(2.0f * static_cast<float>(M_PI) * hz * time) / 80; }
float sine_at_1_400(float time, float hz) { return std::sin(2.0f * static_cast<float>(M_PI) * hz * time) / 400; }

// The amplitude of the sine at hz over frames [begin, end) (a Hann-windowed
// single bin).
double amplitude(const std::vector<float> &signal, double hz, double begin, double end) {
    double re = 0, im = 0, weight = 0;
    const auto first = static_cast<std::size_t>(std::max(0.0, begin));
    const auto last = std::min(signal.size(), static_cast<std::size_t>(end));
    for (std::size_t i = first; i < last; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i - first) / static_cast<double>(last - first));
        const double phase = 2 * M_PI * hz * static_cast<double>(i) / record_rate;
        re += w * signal[i] * std::cos(phase);
        im += w * signal[i] * std::sin(phase);
        weight += w;
    }
    return weight > 0 ? 2 * std::hypot(re, im) / weight : 0;
}

struct planned {
    double start;   // seconds after the first
    float hz;
    uint32_t rate;
};

// Plays the tones (enqueued together, each `seconds` long), then checks each
// in the recording: at its pitch, at full amplitude early, midway and late
// between its fades, and not at the pitch between it and its neighbours
// (a tone resampled from a wrong rate is heard off its pitch). What was
// heard only: where each tone sits is the timing tests' to judge.
void play_and_check(const std::vector<planned> &tones, float seconds, double full, SY_tone_generator generator,
                    double spacing) {
    SY_queue *q = SY_get_queue();
    recorder rec;
    const double first = SY_seconds_since_epoch() + 0.5;
    std::vector<pa_tone_callback_data *> records;
    for (const planned &t : tones) {
        records.push_back(SY_enqueue_tone(generator, static_cast<float>(t.rate), seconds, t.hz, first + t.start));
    }
    tick_until_empty(q);
    for (pa_tone_callback_data *r : records) SY_release_tone(r);
    const recording heard = rec.stop();
    int missing = 0;
    std::vector<bool> was_missing(tones.size(), false);
    for (std::size_t i = 0; i < tones.size(); ++i) {
        const planned &t = tones[i];
        const double at = heard.frame_at(first + t.start + 0.1);
        const double fade = 0.06 * record_rate, length = seconds * record_rate;
        const double third = (length - 2 * fade) / 3;
        double least = 1;
        for (int part = 0; part < 3; ++part) {
            least = std::min(least, amplitude(heard.left, t.hz, at + fade + part * third, at + fade + (part + 1) * third));
        }
        const double between = amplitude(heard.left, t.hz + spacing / 2, at + fade, at + length - fade);
        if (least < 0.8 * full || between > 0.2 * full) {
            was_missing[i] = true;
            if (++missing <= 10) {
                ADD_FAILURE() << "the tone of " << t.hz << " Hz at " << t.rate << " Hz, " << t.start << " s in: amplitude " << least / full << " of full, " << between / full
                              << " of full beside its pitch";
            }
        }
    }
    EXPECT_EQ(missing, 0) << "of " << tones.size() << " tones";
    if (missing > 0) {
        // Whole rounds, or tones of some rates: which tells a placement
        // off for a while from a rate's bus.
        std::map<double, int> by_start;
        std::map<uint32_t, int> by_rate;
        for (std::size_t i = 0; i < tones.size(); ++i) {
            if (!was_missing[i]) continue;
            ++by_start[tones[i].start];
            ++by_rate[tones[i].rate];
        }
        std::string line = "missing by start (s in: count):";
        for (const auto &[start, count] : by_start) line += " " + std::to_string(start).substr(0, 5) + ":" + std::to_string(count);
        line += "; by rate (Hz: count):";
        for (const auto &[rate, count] : by_rate) line += " " + std::to_string(rate) + ":" + std::to_string(count);
        std::printf("%s\n", line.c_str());
    }
}

}  // namespace

// 1000 tones at 50 rates: 20 rounds of 50 tones together, one at each rate,
// the rates taking turns at the pitches (400-2360 Hz, 40 Hz apart). A
// sanitized build cannot resample 50 rates as fast as they play: there 10
// rounds of 12 rates (44100 and 48000 among them), all judged.
TEST(rates, a_thousand_tones_at_fifty_rates_each_at_its_pitch) {
    if (!shared_output()) GTEST_SKIP() << "the shared mode's";
    init_player_once();
    const int rate_count = sanitized ? 12 : 50, rounds = sanitized ? 10 : 20;
    std::vector<uint32_t> rates;
    for (int k = 0; k < rate_count; ++k) rates.push_back(static_cast<uint32_t>(8000 + k * 3761));   // 8000 to 192289 Hz
    rates[7] = 44100;
    rates[8] = 48000;
    std::vector<planned> tones;
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < rate_count; ++k) {
            tones.push_back({round * 0.35, 400.0f + 40.0f * static_cast<float>(k), rates[(k + round) % rate_count]});
        }
    }
    judge_take([&] { play_and_check(tones, 0.3f, 1.0 / 80, sine_at_1_80, 40); });
}

// 256 voices at once over 8 rates, a second long (380-2930 Hz, 10 Hz apart).
// A sanitized build renders 256 voices slower than they play: there the
// same test holds 64 voices, all judged.
TEST(rates, two_hundred_and_fifty_six_voices_over_eight_rates) {
    if (!shared_output()) GTEST_SKIP() << "the shared mode's";
    init_player_once();
    const uint32_t rates[] = {11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
    const int voices = sanitized ? 64 : 256;
    std::vector<planned> tones;
    for (int k = 0; k < voices; ++k) tones.push_back({0, 380.0f + 10.0f * static_cast<float>(k), rates[k % 8]});
    judge_take([&] { play_and_check(tones, 1.0f, 1.0 / 400, sine_at_1_400, 10); });
}
