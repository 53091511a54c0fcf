// The shared stream's mixer, driven by a synthetic callback in chunks over
// tables of rates and buffer sizes: each tone lands on the frame its due
// time gives, with exactly tone_callback's samples, and notes due together
// share a frame. No output, no server.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SY_functions.h"
#include "mixer.h"
#include "timing.h"
#include "tone_record.h"

using sytone::detail::armed_tone;
using sytone::detail::mixer;
using sytone::detail::output_clock;
using sytone::detail::retired_tone;
using sytone::detail::tone_record;

namespace {

// A stream whose frame f reaches the output at start + device_latency +
// f / rate (plus whatever `wander` adds to the estimate), called in chunks
// cycling through `chunks`, each callback `ahead` before its first frame
// reaches the output (plus whatever `late` adds).
struct synthetic_stream {
    double rate;
    std::vector<unsigned long> chunks;
    double start = 1000.0;
    double device_latency = 0.035;
    double ahead = 0.085;
    std::function<double(uint64_t frame, int callback)> wander = [](uint64_t, int) { return 0.0; };
    std::function<double(int callback)> late = [](int) { return 0.0; };
    bool gives_output_time = true;
    bool gives_callback_time = true;
    double mixer_rate = 0;   // the rate the mixer is told, when not `rate`

    double true_time(double frame) const { return start + device_latency + frame / rate; }
    // The mix frame that truly reaches the output at t, rounded.
    int64_t true_frame(double t) const { return std::llround((t - start - device_latency) * rate); }
};

// A tone to arm before callback `before_callback`.
struct arming {
    int before_callback;
    pa_tone_callback_data record;
    double due_time;
};

struct run_result {
    std::vector<float> out;                 // interleaved stereo, every frame mixed
    std::vector<uint64_t> buffer_starts;    // first frame of each callback's buffer
    std::vector<retired_tone> retired;
};

// Runs callbacks until `total` frames are mixed, arming as scheduled (one
// publish per callback, as one tick publishes its tones together).
run_result drive(const synthetic_stream &stream, std::vector<arming> &armings, uint64_t total,
                 mixer *use = nullptr) {
    mixer own(stream.mixer_rate > 0 ? stream.mixer_rate : stream.rate);
    mixer &m = use != nullptr ? *use : own;
    run_result result;
    result.out.assign(2 * total, -7.0f);   // anything left unwritten shows
    uint64_t frame = 0;
    for (int callback = 0; frame < total; ++callback) {
        for (arming &a : armings) {
            if (a.before_callback == callback) {
                EXPECT_EQ(m.arm(&a.record, a.due_time), mixer::arm_result::armed);
            }
        }
        m.publish();
        const unsigned long n = static_cast<unsigned long>(
            std::min<uint64_t>(stream.chunks[callback % stream.chunks.size()], total - frame));
        const double output_time = stream.gives_output_time
                                       ? stream.true_time(static_cast<double>(frame)) + stream.wander(frame, callback)
                                       : 0.0;
        const double callback_time = stream.gives_output_time && stream.gives_callback_time
                                         ? stream.true_time(static_cast<double>(frame)) - stream.ahead +
                                               stream.late(callback)
                                         : 0.0;
        result.buffer_starts.push_back(frame);
        m.mix(result.out.data() + 2 * frame, n, output_time, callback_time);
        frame += n;
        for (retired_tone r; m.take_retired(r);) result.retired.push_back(r);
    }
    return result;
}

// What the mix must be: each tone rendered whole by tone_callback from its
// armed position, frame j at first_frame + j, summed in the order armed;
// frames before `visible_from` (mixed before the tone was armed) are those
// a late start skips.
struct placed_tone {
    pa_tone_callback_data record;   // as armed
    int64_t first_frame;
    uint64_t visible_from;
};

std::vector<float> expected_mix(const std::vector<placed_tone> &tones, uint64_t total) {
    std::vector<float> out(2 * total, 0.0f);
    for (const placed_tone &t : tones) {
        pa_tone_callback_data copy = t.record;
        const uint32_t frames = copy.sample_count > copy.current_sample ? copy.sample_count - copy.current_sample : 0;
        std::vector<float> rendered(2 * frames + 2);
        tone_callback(nullptr, rendered.data(), frames, nullptr, 0, &copy);
        for (uint32_t j = 0; j < frames; ++j) {
            const int64_t at = t.first_frame + j;
            if (at < static_cast<int64_t>(t.visible_from) || at >= static_cast<int64_t>(total)) continue;
            out[2 * at] += rendered[2 * j];
            out[2 * at + 1] += rendered[2 * j + 1];
        }
    }
    return out;
}

// The first frame at which the two mixes differ, or -1.
int64_t first_difference(const std::vector<float> &a, const std::vector<float> &b) {
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a[i] != b[i]) return static_cast<int64_t>(i / 2);
    }
    return a.size() == b.size() ? -1 : static_cast<int64_t>(std::min(a.size(), b.size()) / 2);
}

float constant_half(float, float) { return 0.5f; }
float constant_value(float, float value) { return value; }

struct fade_settings {
    float in = tone_fade_in_duration, out = tone_fade_out_duration;
    fade_settings(float new_in, float new_out) {
        tone_fade_in_duration = new_in;
        tone_fade_out_duration = new_out;
    }
    ~fade_settings() {
        tone_fade_in_duration = in;
        tone_fade_out_duration = out;
    }
};

// The first frame of `out` above zero on the left channel, or -1.
int64_t first_sound(const std::vector<float> &out, uint64_t from = 0) {
    for (size_t f = from; 2 * f < out.size(); ++f) {
        if (out[2 * f] > 0) return static_cast<int64_t>(f);
    }
    return -1;
}

const std::vector<double> rates = {8000, 22050, 44100, 48000, 96000};
const std::vector<std::vector<unsigned long>> chunkings = {
    {64}, {383}, {512}, {1024}, {4096}, {100, 333, 17, 2048, 1}};

std::string name_of(double rate, const std::vector<unsigned long> &chunks) {
    std::string name = std::to_string(static_cast<int>(rate)) + " Hz, buffers";
    for (unsigned long c : chunks) name += " " + std::to_string(c);
    return name;
}

// PulseAudio's points, as a synthetic stream at `rate` in 512-frame
// callbacks gives them: the least of the pace wanders by some 80 us over
// seconds (the callbacks themselves come up to 4 ms late), the estimates by
// a tenth of a millisecond.
std::function<double(int)> pulseaudio_late(double rate) {
    return [rate](int k) {
        return 0.00004 * (1 + std::sin(2 * M_PI * 0.37 * k * 512 / rate)) + 0.002 * (1 + std::sin(k * 2.39996));
    };
}
std::function<double(uint64_t, int)> pulseaudio_wander(double rate) {
    return [rate](uint64_t f, int k) {
        return 0.0001 * std::sin(2 * M_PI * 0.23 * static_cast<double>(f) / rate) + 0.00004 * std::sin(k * 1.7);
    };
}

// One tone every `every` seconds from first_second to last_second on a
// 512-frame stream at the mixer's nominal rate, each armed two callbacks
// ahead: the largest distance in frames of an onset from its true frame.
int64_t worst_onset_error(const synthetic_stream &stream, double rate, double every, int first, int last,
                          mixer &m) {
    std::vector<arming> armings;
    std::vector<int64_t> true_frames;
    for (int i = first; i <= last; ++i) {
        const double at = i * every * rate + 0.3;
        armings.push_back({static_cast<int>(at / 512) - 2,
                           tone_record(constant_half, static_cast<uint32_t>(rate), 0.05f, 0), stream.true_time(at)});
        true_frames.push_back(stream.true_frame(stream.true_time(at)));
    }
    const run_result result = drive(stream, armings, static_cast<uint64_t>((last * every + 2) * rate), &m);
    int64_t worst = 0;
    for (const int64_t true_frame : true_frames) {
        const int64_t onset = first_sound(result.out, static_cast<uint64_t>(true_frame - 200));
        worst = std::max<int64_t>(worst, std::llabs(onset - true_frame));
    }
    return worst;
}

}  // namespace

// Tones armed ahead, a chord among them, and tones armed late: each lands
// on the frame its due time reaches the output (late ones with their missed
// frames skipped), with tone_callback's samples, summed.
TEST(mixer, places_each_tone_on_its_frame_with_tone_callbacks_samples) {
    for (double rate : rates) {
        for (const auto &chunks : chunkings) {
            SCOPED_TRACE(name_of(rate, chunks));
            synthetic_stream stream{rate, chunks};
            const auto r = static_cast<uint32_t>(rate);
            // Due times a quarter frame off the frame grid, so that rounding
            // has one answer.
            const auto due_at_frame = [&](double frame) { return stream.true_time(frame + 0.25); };
            const auto buffer_start = [&](int callback) {
                uint64_t frame = 0;
                for (int k = 0; k < callback; ++k) frame += chunks[k % chunks.size()];
                return static_cast<double>(frame);
            };
            std::vector<arming> armings = {
                {0, tone_record(SY_sine_wave_generator, r, 0.2f, 440), due_at_frame(0.05 * rate)},
                {0, tone_record(SY_square_wave_generator, r, 0.1f, 300), due_at_frame(0.1 * rate)},
                // A chord of three, armed together, due within the first
                // buffer that sees them.
                {2, tone_record(SY_sine_wave_generator, r, 0.15f, 500),
                 due_at_frame(buffer_start(2) + 0.3 * chunks[2 % chunks.size()])},
                {2, tone_record(SY_triangle_wave_generator, r, 0.15f, 700), 0},
                {2, tone_record(SY_lsynth_wave_generator, r, 0.15f, 900), 0},
                // Due 200 frames before the buffer that first sees it: late.
                {6, tone_record(SY_saw_wave_generator, r, 0.1f, 250), due_at_frame(buffer_start(6) - 200)},
            };
            armings[3].due_time = armings[4].due_time = armings[2].due_time;
            const uint64_t frame = static_cast<uint64_t>(buffer_start(6));
            const uint64_t total = frame + static_cast<uint64_t>(0.3 * rate);
            std::vector<placed_tone> expected;
            for (const arming &a : armings) expected.push_back({a.record, stream.true_frame(a.due_time), 0});
            expected[5].visible_from = frame;
            const run_result result = drive(stream, armings, total);
            EXPECT_EQ(first_difference(result.out, expected_mix(expected, total)), -1);
            EXPECT_EQ(armings[5].record.current_sample, armings[5].record.sample_count);
            ASSERT_EQ(result.retired.size(), armings.size());
            for (const retired_tone &t : result.retired) {
                const auto &e = expected[static_cast<size_t>(std::find_if(armings.begin(), armings.end(),
                                                                          [&](const arming &a) {
                                                                              return &a.record == t.record;
                                                                          }) -
                                                             armings.begin())];
                EXPECT_EQ(t.record->current_sample, t.record->sample_count);
                // Its last frame reaches the output by heard_by.
                EXPECT_NEAR(t.heard_by, stream.true_time(static_cast<double>(e.first_frame + e.record.sample_count)),
                            0.5 / rate);
            }
        }
    }
}

// 256 notes due together start on one frame, whichever buffer that falls
// in; each sounds from there.
TEST(mixer, notes_due_together_share_one_frame) {
    fade_settings no_fades(0, 0);
    for (double rate : {44100.0, 48000.0}) {
        for (const auto &chunks : chunkings) {
            SCOPED_TRACE(name_of(rate, chunks));
            synthetic_stream stream{rate, chunks};
            std::vector<arming> armings;
            uint64_t armed_at = 0;
            for (int k = 0; k < 3; ++k) armed_at += chunks[k % chunks.size()];
            const double due = stream.true_time(static_cast<double>(armed_at) + 0.2 * rate + 0.4);
            for (int i = 0; i < 256; ++i) {
                armings.push_back({3, tone_record(constant_value, static_cast<uint32_t>(rate), 0.05f, 1.0f / 256), due});
            }
            const uint64_t total = armed_at + static_cast<uint64_t>(0.3 * rate);
            const run_result result = drive(stream, armings, total);
            const int64_t onset = first_sound(result.out);
            EXPECT_EQ(onset, stream.true_frame(due));
            // All 256 at once: the full sum from the first frame on.
            ASSERT_GE(onset, 0);
            EXPECT_FLOAT_EQ(result.out[2 * onset], 1.0f);
            EXPECT_EQ(result.retired.size(), 256u);
        }
    }
}

// The stream's estimate wanders about the steady output, from one callback
// to the next and over seconds (as PulseAudio's does): the line, held once
// settled, still puts each tone within a frame of its true place 20 s on.
TEST(mixer, placement_holds_to_the_steady_output_while_the_estimate_wanders) {
    fade_settings no_fades(0, 0);
    struct wander_case {
        const char *name;
        std::function<double(uint64_t, int)> wander;
    };
    const std::vector<wander_case> cases = {
        {"jitter of 0.05 ms", [](uint64_t, int k) { return 0.00005 * std::sin(k * 2.39996); }},
        {"1 ms over seconds", [](uint64_t f, int) { return 0.0005 * (1 - std::cos(2 * M_PI * f / 441000.0)); }},
        // As an output's first buffers, filled at once at its start, are.
        {"estimates of the first 50 ms 2 ms off", [](uint64_t f, int) { return f < 2205 ? 0.002 : 0.0; }},
        {"both", [](uint64_t f, int k) {
             return 0.00003 * std::sin(k * 1.7) + 0.0005 * (1 - std::cos(2 * M_PI * f / 300000.0));
         }},
        // As PipeWire's PulseAudio server's: from 1 s on creeping 5 ms/s,
        // dropping back by 8 ms whenever it lies 20 ms away.
        {"creeping 20 ms away, dropping back by steps of 8 ms", [](uint64_t f, int) {
             const double crept = 0.005 * std::max(0.0, static_cast<double>(f) / 44100.0 - 1);
             return crept - 0.008 * std::floor(std::max(0.0, crept - 0.012) / 0.008);
         }},
    };
    for (const wander_case &c : cases) {
        for (const auto &chunks : chunkings) {
            SCOPED_TRACE(std::string(c.name) + ", " + name_of(44100, chunks));
            synthetic_stream stream{44100, chunks};
            stream.wander = c.wander;
            std::vector<arming> armings;
            // One tone at a time, armed a buffer or so before its due time,
            // 20 s into the stream.
            uint64_t frame = 0;
            std::vector<uint64_t> starts;
            for (int k = 0; frame < 21 * 44100; ++k) {
                starts.push_back(frame);
                frame += chunks[k % chunks.size()];
            }
            const uint64_t total = frame;
            std::vector<int64_t> true_frames;
            for (int i = 0; i < 10; ++i) {
                const double at = 20 * 44100 + i * 4410 + 0.3;
                const double due = stream.true_time(at);
                int callback = 0;
                while (starts[callback + 1] + 4200 < at) ++callback;
                armings.push_back({callback, tone_record(constant_half, 44100, 0.05f, 0), due});
                true_frames.push_back(stream.true_frame(due));
            }
            mixer m(44100);
            const run_result result = drive(stream, armings, total, &m);
            for (size_t i = 0; i < true_frames.size(); ++i) {
                const int64_t onset = first_sound(result.out, static_cast<uint64_t>(true_frames[i] - 100));
                EXPECT_LE(std::llabs(onset - true_frames[i]), 1) << "tone " << i;
            }
            EXPECT_EQ(m.clock().reanchors(), 0u);
        }
    }
}

// A device whose clock runs 100 or 300 ppm fast or slow against the
// stream's: the line turns to the device's rate, so every tone lands on its
// true frame (to one frame, its rounding), with no restart of the line,
// from the stream's second second on: where the callbacks keep the
// device's pace exactly, where they come up to 5 ms late but the estimates
// are exact, and without callback times.
TEST(mixer, the_line_follows_a_device_clock_that_runs_off_the_streams) {
    fade_settings no_fades(0, 0);
    struct drift_case {
        double ppm;
        bool callback_times;
        bool late_callbacks;
    };
    std::vector<drift_case> cases;
    for (const double ppm : {100.0, -100.0, 300.0, -300.0}) {
        for (const auto &[times, late] : {std::pair{true, false}, std::pair{true, true}, std::pair{false, false}}) {
            cases.push_back({ppm, times, late});
        }
    }
    for (const drift_case c : cases) {
        SCOPED_TRACE(testing::Message() << c.ppm << " ppm, callback times " << c.callback_times << ", late "
                                        << c.late_callbacks);
        synthetic_stream stream{44100 * (1 + c.ppm * 1e-6), {512}};
        stream.mixer_rate = 44100;
        stream.gives_callback_time = c.callback_times;
        if (c.late_callbacks) stream.late = [](int k) { return 0.0025 * (1 + std::sin(k * 2.39996)); };
        mixer m(44100);
        EXPECT_LE(worst_onset_error(stream, 44100, 1, 2, 150, m), 1);
        EXPECT_EQ(m.clock().reanchors(), 0u);
        EXPECT_NEAR(m.clock().ppm_fast(), c.ppm, 0.5);
    }
}

// A server's points, on a device 250 ppm fast or slow. PulseAudio's: the
// estimates wander by a tenth of a millisecond and the least of the pace by
// some 70 us, over seconds and from one quarter to the next. PipeWire's:
// the pace wanders by 1.5 ms (its callbacks come in bursts) while the
// estimates are clean. Either way the line follows the device within
// 0.2 ms from the third second and within a frame or two from the 60th;
// PipeWire's from the second, within a frame.
TEST(mixer, the_line_follows_a_device_clock_through_a_servers_scatter) {
    fade_settings no_fades(0, 0);
    // PulseAudio's pace also wanders from one quarter second to the next.
    const auto pulseaudio_pace = [slow = pulseaudio_late(44100)](int k) {
        return slow(k) + 0.00003 * (1 + std::sin(2 * M_PI * 2.9 * k * 512 / 44100.0 + 1));
    };
    const auto pipewire_pace = [](int k) { return 0.00075 * (1 + std::sin(2 * M_PI * 0.9 * k * 512 / 44100.0)); };
    struct server_case {
        const char *name;
        std::function<double(int)> late;
        std::function<double(uint64_t, int)> wander;
        int64_t early_bound, bound;   // frames, from the 3rd second and from the 60th
    };
    const std::vector<server_case> servers = {
        {"PulseAudio's", pulseaudio_pace, pulseaudio_wander(44100), 9, 2},
        {"PipeWire's", pipewire_pace, [](uint64_t, int) { return 0.0; }, 1, 1},
    };
    for (const server_case &c : servers) {
        for (const double ppm : {250.0, -250.0}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << ppm << " ppm");
            synthetic_stream stream{44100 * (1 + ppm * 1e-6), {512}};
            stream.mixer_rate = 44100;
            stream.late = c.late;
            stream.wander = c.wander;
            mixer early(44100), late(44100);
            EXPECT_LE(worst_onset_error(stream, 44100, 1, 3, 150, early), c.early_bound);
            EXPECT_LE(worst_onset_error(stream, 44100, 1, 60, 150, late), c.bound);
            EXPECT_EQ(late.clock().reanchors(), 0u);
        }
    }
}

// A fresh PulseAudio stream's pace runs fast over its first second while
// the server fills its buffer (here 600 ppm, with PulseAudio's scatter as
// above); the device is at the nominal rate. That second is left out of the
// rate: from the second second on every tone lands within 7 frames
// (0.15 ms), as with no such second (6); taken in, it tilts the line by 12.
TEST(mixer, a_pace_that_moves_while_the_server_settles_does_not_turn_the_line) {
    fade_settings no_fades(0, 0);
    synthetic_stream stream{48000, {512}};
    stream.late = [scatter = pulseaudio_late(48000)](int k) {
        return 0.0006 * std::max(0.0, 1 - k * 512 / 48000.0) + scatter(k);
    };
    stream.wander = pulseaudio_wander(48000);
    mixer m(48000);
    EXPECT_LE(worst_onset_error(stream, 48000, 0.5, 4, 40, m), 7);
    EXPECT_EQ(m.clock().reanchors(), 0u);
}

// The server stalls and frames reach the output later from then on (or the
// stream restarts): the line moves with the step and tones armed afterwards
// land on the new frames. A single stray estimate, and a lasting step of a
// few milliseconds (what a loaded machine's estimates do while the frames
// reach the output as before), move nothing, even past the drift while the
// callbacks keep their pace; without callback times one past the drift
// starts the line afresh.
TEST(mixer, the_line_moves_with_a_step_of_the_estimate_and_ignores_a_stray_one) {
    fade_settings no_fades(0, 0);
    struct jump_case {
        const char *name;
        double jump;       // added to every estimate from 0.6 s on
        bool only_once;    // only to the first of those
        bool callback_times;
        unsigned reanchors;
    };
    const std::vector<jump_case> cases = {
        {"stall of 20 ms", 0.020, false, true, 1},
        {"restart 0.5 s back", -0.5, false, true, 1},
        {"one stray estimate 15 ms off", 0.015, true, true, 0},
        {"a lasting step of 2 ms, below a step", -0.002, false, true, 0},
        {"a lasting step of 4 ms, past the drift", -0.004, false, true, 0},
        {"a lasting step of 4 ms, without callback times", -0.004, false, false, 1},
    };
    for (const jump_case &c : cases) {
        for (const auto &chunks : chunkings) {
            SCOPED_TRACE(std::string(c.name) + ", " + name_of(48000, chunks));
            synthetic_stream stream{48000, chunks};
            stream.gives_callback_time = c.callback_times;
            // The first callback at 0.6 s or later, once the line has settled.
            int jump_at = 0;
            uint64_t frame = 0;
            for (; frame < 28800; ++jump_at) frame += chunks[jump_at % chunks.size()];
            stream.wander = [&c, jump_at](uint64_t, int k) {
                return k >= jump_at && (!c.only_once || k == jump_at) ? c.jump : 0.0;
            };
            for (int k = jump_at; k < jump_at + 2; ++k) frame += chunks[k % chunks.size()];
            const double at = static_cast<double>(frame) + 30000.25;   // well after the jump
            // Due when that frame reaches the output: on the stream's new
            // clock after a step; a smaller one moves nothing.
            const double due = stream.true_time(at) + (c.reanchors > 0 ? c.jump : 0.0);
            std::vector<arming> armings = {{jump_at + 2, tone_record(constant_half, 48000, 0.05f, 0), due}};
            mixer m(48000);
            const run_result result = drive(stream, armings, frame + 40000, &m);
            EXPECT_EQ(first_sound(result.out), std::llround(at));
            EXPECT_EQ(m.clock().reanchors(), c.reanchors);
        }
    }
}

// With no output time from the stream, a tone starts with the next buffer
// mixed after it was armed.
TEST(mixer, without_output_times_a_tone_starts_in_the_next_buffer) {
    fade_settings no_fades(0, 0);
    for (const auto &chunks : chunkings) {
        SCOPED_TRACE(name_of(44100, chunks));
        synthetic_stream stream{44100, chunks};
        stream.gives_output_time = false;
        std::vector<arming> armings = {{4, tone_record(constant_half, 44100, 0.01f, 0), 1234.5}};
        const run_result result = drive(stream, armings, 20000);
        EXPECT_EQ(first_sound(result.out), static_cast<int64_t>(result.buffer_starts[4]));
        ASSERT_EQ(result.retired.size(), 1u);
        EXPECT_TRUE(std::isnan(result.retired[0].heard_by));
    }
}

// The sum is not clamped (the server's mix of separate float streams is
// not), while each tone is, as tone_callback clamps it.
TEST(mixer, sums_clamped_tones_without_clamping_the_sum) {
    fade_settings no_fades(0, 0);
    synthetic_stream stream{44100, {512}};
    const double due = stream.true_time(1000.25);
    std::vector<arming> armings = {{0, tone_record(constant_value, 44100, 0.01f, 0.8f), due},
                                   {0, tone_record(constant_value, 44100, 0.01f, 0.7f), due},
                                   {0, tone_record(constant_value, 44100, 0.01f, 3.0f), due}};
    const run_result result = drive(stream, armings, 4096);
    EXPECT_FLOAT_EQ(result.out[2 * 1000], 0.8f + 0.7f + 1.0f);
    EXPECT_FLOAT_EQ(result.out[2 * 1000 + 1], 0.8f + 0.7f + 1.0f);
}

// No more than its capacity in flight: the next arm is refused until a
// retired tone has been taken back.
TEST(mixer, holds_no_more_tones_than_its_capacity) {
    mixer m(44100, 4);
    std::vector<pa_tone_callback_data> records(5, tone_record(constant_half, 44100, 0.001f, 0));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.arm(&records[i], 0), mixer::arm_result::armed);
    EXPECT_EQ(m.arm(&records[4], 0), mixer::arm_result::full);
    m.publish();
    std::vector<float> out(2 * 256);
    m.mix(out.data(), 256, 0);   // all four are mixed out
    retired_tone r;
    ASSERT_TRUE(m.take_retired(r));
    EXPECT_EQ(m.arm(&records[4], 0), mixer::arm_result::armed);
    EXPECT_EQ(m.arm(&records[0], 0), mixer::arm_result::full);
}

// A tone that has nothing left to play (missed whole, or empty) retires
// without sounding.
TEST(mixer, a_tone_with_nothing_left_retires_silently) {
    synthetic_stream stream{44100, {256}};
    std::vector<arming> armings = {{1, tone_record(SY_sine_wave_generator, 44100, 0, 440), stream.true_time(300)},
                                   {1, tone_record(SY_sine_wave_generator, 44100, 0.01f, 440), stream.true_time(-5000)}};
    const run_result result = drive(stream, armings, 2048);
    EXPECT_EQ(result.retired.size(), 2u);
    for (size_t f = 0; f < 2048; ++f) ASSERT_EQ(result.out[2 * f], 0.0f) << f;
}

TEST(output_clock, fits_a_line_through_exact_pairs) {
    output_clock clock(44100);
    for (int k = 0; k < 100; ++k) clock.add(static_cast<uint64_t>(k) * 512, 50.0 + k * 512 / 44100.0);
    EXPECT_NEAR(clock.time_at(1e6), 50.0 + 1e6 / 44100.0, 1e-9);
    EXPECT_NEAR(clock.frame_at(60.0), 10 * 44100.0, 1e-4);
    EXPECT_EQ(clock.reanchors(), 0u);
}

namespace {

// A tone's sound in a mix at mix_rate, against the continuous sine it
// samples: where it sits (seconds after `expected_at`, found from its
// phase), its amplitude, and the largest difference from the sine so
// placed, over its steady middle.
struct sine_fit {
    double offset, amplitude, worst;
};
sine_fit fit_sine(const std::vector<float> &out, double mix_rate, double expected_at_frame, double hz,
                  double length) {
    const auto first = static_cast<size_t>(expected_at_frame + 0.1 * length * mix_rate);
    const auto last = static_cast<size_t>(expected_at_frame + 0.9 * length * mix_rate);
    double i_sum = 0, q_sum = 0;
    for (size_t f = first; f < last; ++f) {
        const double t = (static_cast<double>(f) - expected_at_frame) / mix_rate;
        i_sum += out[2 * f] * std::sin(2 * M_PI * hz * t);
        q_sum += out[2 * f] * std::cos(2 * M_PI * hz * t);
    }
    const double n = static_cast<double>(last - first);
    sine_fit fit{};
    fit.amplitude = 2 * std::hypot(i_sum, q_sum) / n;
    // y(t) = a sin(2 pi hz (t - offset)).
    fit.offset = -std::atan2(q_sum, i_sum) / (2 * M_PI * hz);
    for (size_t f = first; f < last; ++f) {
        const double t = (static_cast<double>(f) - expected_at_frame) / mix_rate;
        fit.worst = std::max(fit.worst, std::fabs(out[2 * f] - std::sin(2 * M_PI * hz * (t - fit.offset))));
    }
    return fit;
}

}  // namespace

// A tone at another rate than the mix's is resampled into it: whole, at its
// pitch, within half a frame of its own rate of its place (it starts on the
// frame of its rate nearest its due time), and close to the sine it samples;
// tones at several rates at once, whatever the buffers.
TEST(mixer, resamples_a_tone_at_another_rate_into_the_mix) {
    fade_settings no_fades(0, 0);
    const double mix_rate = 48000;
    for (const auto &chunks : std::vector<std::vector<unsigned long>>{{512}, {100, 333, 17, 2048, 1}}) {
        synthetic_stream stream{mix_rate, chunks};
        std::vector<arming> armings;
        const std::vector<uint32_t> tone_rates = {8000, 11025, 22050, 44100, 47999, 96000, 192000};
        std::vector<double> due_frames;
        for (size_t i = 0; i < tone_rates.size(); ++i) {
            // One after another, and the last three together.
            const double at = 24000 + 12000.0 * static_cast<double>(std::min<size_t>(i, 4)) + 0.3;
            due_frames.push_back(at);
            armings.push_back({0, tone_record(SY_sine_wave_generator, tone_rates[i], 0.2f, 1000 + 100.0f * i),
                               stream.true_time(at)});
        }
        const run_result result = drive(stream, armings, 96000 + 24000);
        ASSERT_EQ(result.retired.size(), tone_rates.size());
        // Four alone, then three together: each found by its own pitch.
        std::vector<float> rest = result.out;
        for (size_t i = 0; i < tone_rates.size(); ++i) {
            SCOPED_TRACE(name_of(tone_rates[i], chunks));
            const double hz = 1000 + 100.0 * static_cast<double>(i);
            const sine_fit fit = fit_sine(result.out, mix_rate, due_frames[i], hz, 0.2);
            EXPECT_NEAR(fit.amplitude, 1.0, 0.002);
            EXPECT_LE(std::fabs(fit.offset), 0.5 / tone_rates[i] + 1e-6);
            for (size_t f = 0; 2 * f < rest.size(); ++f) {
                const double t = (static_cast<double>(f) - due_frames[i]) / mix_rate - fit.offset;
                if (t >= 0 && t < 0.2) rest[2 * f] -= static_cast<float>(std::sin(2 * M_PI * hz * t));
            }
        }
        // What is left of the mix once the sines are taken away: the
        // resampler's error, and at each edge its ringing.
        double worst = 0;
        for (size_t i = 0; i < tone_rates.size(); ++i) {
            const auto from = static_cast<size_t>(due_frames[i] + 0.01 * mix_rate);
            const auto to = static_cast<size_t>(due_frames[i] + 0.19 * mix_rate);
            for (size_t f = from; f < to; ++f) worst = std::max(worst, std::fabs(static_cast<double>(rest[2 * f])));
        }
        EXPECT_LT(worst, 0.002);
    }
}
