// Rendering a tone record: the fade envelope, the clamp, both channels.
//
// Every frame follows the stated arithmetic exactly (render_frame). The five
// built-in generators are recognised by address and rendered four frames at
// a time with vector arithmetic that gives the same floats:
//  - fmodf by 1 or 2 of a float is exact, and so is x - trunc(x) (Sterbenz),
//    which needs no library call;
//  - pow(m, 2.0) of a float m in [0, 1] is m * m, exact in double;
//  - between the fades both factors are exactly 1, and the buffer is known to
//    lie there when its first frame's fade-in factor and its last frame's
//    fade-out factor are 1 (the quotients are monotonic in the frame);
//  - sin is approximated with a bound on its error; when the bound leaves the
//    float result in doubt (about once in a million frames) the frame is
//    rendered by render_frame with the library's sin.
// Any other generator goes through render_frame.
#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "SY_functions.h"
#include "export.h"
#include "relaxed.h"
#include "waves.h"

extern "C" {
SYTONE_EXPORT float tone_fade_in_duration = 0.05f;
SYTONE_EXPORT float tone_fade_out_duration = 0.05f;
}

namespace sytone::detail {
namespace {

// What one buffer's frames need, read once per buffer.
struct tone_env {
    SY_tone_generator generator;
    double rate;
    double duration;
    double fade_in;
    double fade_out;
    float value;
};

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

// Zero fade settings and a zero rate divide by zero on purpose: IEEE gives
// the infinities and NaN the envelope's arithmetic relies on.
#define SY_IEEE_DIVISION __attribute__((no_sanitize("float-divide-by-zero")))

// One frame, as the envelope's arithmetic states it.
SY_IEEE_DIVISION float render_frame(const tone_env &e, uint32_t frame) {
    const double cur_second = frame / e.rate;
    const float a = static_cast<float>(cur_second / e.fade_in);
    const float b = static_cast<float>((e.duration - cur_second) / e.fade_out);
    const float fade = static_cast<float>(fade_factor(a) * fade_factor(b));
    return clamp_sample(e.generator(static_cast<float>(cur_second), e.value) * fade);
}

// ---- Eight frames at a time ----
// The vector helpers are always inlined, so each is compiled for the target
// of its caller's clone and no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"
#define SY_VECTOR_INLINE [[gnu::always_inline]] inline

constexpr int lanes = 4;   // 256-bit doubles: no wider vector is native here
using vf = float __attribute__((vector_size(4 * lanes)));
using vi = int32_t __attribute__((vector_size(4 * lanes)));
using vd = double __attribute__((vector_size(8 * lanes)));
using vl = int64_t __attribute__((vector_size(8 * lanes)));

template <typename V, typename S>
SY_VECTOR_INLINE V splat(S s) {
    return V{} + s;
}
SY_VECTOR_INLINE vd widen(vf x) { return __builtin_convertvector(x, vd); }
SY_VECTOR_INLINE vf narrow(vd x) { return __builtin_convertvector(x, vf); }
SY_VECTOR_INLINE vf fabs_v(vf x) { return (vf)((vi)x & 0x7fffffff); }
SY_VECTOR_INLINE vd fabs_v(vd x) { return (vd)((vl)x & 0x7fffffffffffffff); }

// fmodf(x, 1): every float from 2^23 on is an integer, and below it
// x - trunc(x) is exact. Infinities and NaN give NaN, as fmodf does.
SY_VECTOR_INLINE vf rem1(vf x) {
    const vi small = fabs_v(x) < 0x1p23f;
    const vf safe = small ? x : 0.0f;
    const vf whole = __builtin_convertvector(__builtin_convertvector(safe, vi), vf);
    return x - (small ? whole : x);
}

// fmodf(x, 2): from 2^24 on every float is even; below it x - 2 trunc(x / 2)
// is exact (x / 2 is exact wherever its integer part is not 0).
SY_VECTOR_INLINE vf rem2(vf x) {
    const vi small = fabs_v(x) < 0x1p24f;
    const vf half = (small ? x : 0.0f) * 0.5f;
    const vf twice_whole = __builtin_convertvector(__builtin_convertvector(half, vi), vf) * 2.0f;
    return x - (small ? twice_whole : x);
}

SY_VECTOR_INLINE vf square_v(vf t) { return rem1(t) - rem1(t + 0.5f); }

SY_VECTOR_INLINE vd triangle_v(vf t) {
    const vd x = widen(rem1(t - 0.25f));
    return fabs_v(2.0 * x - 1.0) * 2.0 - 1.0;
}

SY_VECTOR_INLINE vd saw_v(vf t) { return widen(rem2((t + t) + 1.0f)) - 1.0; }

// Arguments up to this bound are reduced exactly enough: k * pio2_1 is exact
// for |k| < 2^26.
constexpr double sin_domain = 1e8;

// sin(x) within sin_error(result) of both the true value and the library's
// (which is within about half an ulp of the true value). Lanes outside the
// domain come back as 0 with `outside` set.
SY_VECTOR_INLINE vd sin_v(vd x, vl &outside) {
    constexpr double pio2_1 = 0x1.921fb54p+0;          // pi/2 to 27 bits
    constexpr double pio2_2 = 0x1.10b461p-30;          // the next 27 bits
    constexpr double pio2_3 = 0x1.a62633145c06ep-58;   // the rest
    constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
    constexpr double round_magic = 0x1.8p52;   // adding it rounds to an integer
    // Minimax kernels on [-pi/4, pi/4] (error below 2^-58).
    constexpr double s1 = -1.66666666666666324348e-01, s2 = 8.33333333332248946124e-03,
                     s3 = -1.98412698298579493134e-04, s4 = 2.75573137070700676789e-06,
                     s5 = -2.50507602534068634195e-08, s6 = 1.58969099521155010221e-10;
    constexpr double c1 = 4.16666666666666019037e-02, c2 = -1.38888888888741095749e-03,
                     c3 = 2.48015872894767294178e-05, c4 = -2.75573143513906633035e-07,
                     c5 = 2.08757232129817482790e-09, c6 = -1.13596475577881948265e-11;

    const vl inside = fabs_v(x) < sin_domain;
    outside = ~inside;
    const vd xs = inside ? x : 0.0;
    const vd shifted = xs * two_over_pi + round_magic;
    const vl quadrant = (vl)shifted & 3;
    const vd k = shifted - round_magic;
    const vd r = ((xs - k * pio2_1) - k * pio2_2) - k * pio2_3;
    const vd z = r * r;
    const vd sin_r = r + r * z * (s1 + z * (s2 + z * (s3 + z * (s4 + z * (s5 + z * s6)))));
    const vd cos_r = (1.0 - 0.5 * z) + z * z * (c1 + z * (c2 + z * (c3 + z * (c4 + z * (c5 + z * c6)))));
    const vd s = (quadrant & 1) != 0 ? cos_r : sin_r;
    return (quadrant & 2) != 0 ? -s : s;
}

// A bound on |sin_v - sin| and |sin_v - library sin|, with a wide margin:
// a few ulps of the kernels and of the reduction, plus 2^-70 absolute for a
// reduced argument near 0.
SY_VECTOR_INLINE vd sin_error(vd s) { return fabs_v(s) * 0x1p-44 + 0x1p-70; }

// Lanes whose float is settled: both ends of the interval round alike.
SY_VECTOR_INLINE vi settled(vf lo, vf hi) { return lo == hi; }

// The generator's samples for phases t, with `doubtful` set for lanes that
// must be rendered by render_frame.
enum class wave { sine, square, triangle, saw, layered };

template <wave W>
SY_VECTOR_INLINE vf generate(vf t, vi &doubtful) {
    if constexpr (W == wave::square) {
        doubtful = vi{};
        return square_v(t);
    } else if constexpr (W == wave::triangle) {
        doubtful = vi{};
        return narrow(triangle_v(t));
    } else if constexpr (W == wave::saw) {
        doubtful = vi{};
        return narrow(saw_v(t));
    } else if constexpr (W == wave::sine) {
        vl outside;
        const vd s = sin_v(widen(t) * sine_turn, outside);
        const vd e = sin_error(s);
        const vf lo = narrow(s - e);
        doubtful = ~settled(lo, narrow(s + e)) | __builtin_convertvector(outside, vi);
        return lo;
    } else {
        // Each step of the sum is monotonic in the sine, so the interval of
        // the sine maps onto an interval of the result.
        vl outside;
        const vd s = sin_v(layered_half_turn * widen(t) * 2, outside);
        const vd e = sin_error(s);
        const vd head = triangle_v(t) + widen(square_v(t));
        const vd tail = saw_v(t);
        const vf lo = narrow((((head + (s - e)) + tail) / 4.0));
        const vf hi = narrow((((head + (s + e)) + tail) / 4.0));
        doubtful = ~settled(lo, hi) | __builtin_convertvector(outside, vi);
        return lo;
    }
}

SY_VECTOR_INLINE vd factor_v(vf quotient) {
    vd m = widen(quotient);
    m = m < 1.0 ? m : 1.0;   // NaN gives 1, as fmin does
    m = m > 0.0 ? m : 0.0;
    return m * m;
}

// The clamped samples of `lanes` frames from `frame` on, with `doubtful`
// set for those render_frame must give.
template <wave W, bool steady>
SY_VECTOR_INLINE vf render_lanes(const tone_env &e, vd frame, vi &doubtful) {
    const vd cur_second = frame / e.rate;
    vf sample = generate<W>(narrow(cur_second) * e.value, doubtful);
    if constexpr (!steady) {
        const vf a = narrow(cur_second / e.fade_in);
        const vf b = narrow((e.duration - cur_second) / e.fade_out);
        sample *= narrow(factor_v(a) * factor_v(b));
    }
    sample = sample >= 1.0f ? 1.0f : sample;
    sample = sample <= -1.0f ? -1.0f : sample;
    return sample == sample ? sample : 0.0f;
}

// Writes `count` frames of `sample` to both channels.
SY_VECTOR_INLINE void store_lanes(const tone_env &e, uint32_t frame, vf sample, vi doubtful, float *out,
                                  unsigned long count) {
    bool any_doubtful = false;
    for (int i = 0; i < lanes; ++i) any_doubtful |= doubtful[i] != 0;
    if (count == lanes && !any_doubtful) {
        const vf low = __builtin_shuffle(sample, vi{0, 4, 1, 5});
        const vf high = __builtin_shuffle(sample, vi{2, 6, 3, 7});
        __builtin_memcpy(out, &low, sizeof low);
        __builtin_memcpy(out + lanes, &high, sizeof high);
        return;
    }
    for (unsigned long i = 0; i < count; ++i) {
        const float s = doubtful[i] != 0 ? render_frame(e, frame + static_cast<uint32_t>(i)) : sample[i];
        out[2 * i] = s;
        out[2 * i + 1] = s;
    }
}

// Frames first .. first + frames - 1, none wrapping past 2^32 - 1. Two sets
// of lanes per step keep two independent chains in flight.
template <wave W, bool steady>
[[gnu::always_inline]] inline void render_run(const tone_env &e, uint32_t first, float *out, unsigned long frames) {
    static_assert(lanes == 4, "store_lanes interleaves four lanes");
    const vd index{0, 1, 2, 3};
    for (unsigned long done = 0; done < frames; done += 2 * lanes) {
        const vd frame = splat<vd>(static_cast<double>(first) + static_cast<double>(done)) + index;
        vi doubtful_a, doubtful_b;
        const vf a = render_lanes<W, steady>(e, frame, doubtful_a);
        const vf b = render_lanes<W, steady>(e, frame + static_cast<double>(lanes), doubtful_b);
        const unsigned long left = frames - done;
        store_lanes(e, first + static_cast<uint32_t>(done), a, doubtful_a, out + 2 * done,
                    std::min<unsigned long>(lanes, left));
        if (left > lanes) {
            store_lanes(e, first + static_cast<uint32_t>(done + lanes), b, doubtful_b, out + 2 * (done + lanes),
                        std::min<unsigned long>(lanes, left - lanes));
        }
    }
}

// The fade factor from a quotient is 1 exactly when the quotient is not
// below 1 (NaN included).
bool factor_is_one(float quotient) { return !(quotient < 1.0f); }

// True when both fade factors are 1 on every frame of the run: for positive
// settings the fade-in quotient grows and the fade-out one shrinks with the
// frame, so the run's first and last frames decide.
bool run_is_steady(const tone_env &e, uint32_t first, unsigned long frames) {
    if (!(e.rate > 0 && e.fade_in > 0 && e.fade_out > 0)) return false;
    const double first_second = first / e.rate;
    const double last_second = (first + static_cast<uint32_t>(frames - 1)) / e.rate;
    return factor_is_one(static_cast<float>(first_second / e.fade_in)) &&
           factor_is_one(static_cast<float>((e.duration - last_second) / e.fade_out));
}

template <wave W>
[[gnu::always_inline]] inline void render_wave(const tone_env &e, uint32_t first, float *out, unsigned long frames) {
    if (run_is_steady(e, first, frames)) {
        render_run<W, true>(e, first, out, frames);
    } else {
        render_run<W, false>(e, first, out, frames);
    }
}

// Each wave's loop is compiled for baseline x86-64 and for AVX2, chosen by
// the processor at load time. (An ifunc would choose it during relocation,
// before ThreadSanitizer's runtime is ready.)
template <wave W>
SY_IEEE_DIVISION void render_baseline(const tone_env &e, uint32_t first, float *out, unsigned long frames) {
    render_wave<W>(e, first, out, frames);
}

template <wave W>
SY_IEEE_DIVISION __attribute__((target("avx2"))) void render_avx2(const tone_env &e, uint32_t first, float *out,
                                                                   unsigned long frames) {
    render_wave<W>(e, first, out, frames);
}

const bool has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

void render_any(const tone_env &e, uint32_t first, float *out, unsigned long frames) {
    for (unsigned long i = 0; i < frames; ++i) {
        const float s = render_frame(e, first + static_cast<uint32_t>(i));
        out[2 * i] = s;
        out[2 * i + 1] = s;
    }
}

using renderer = void (*)(const tone_env &, uint32_t, float *, unsigned long);

template <wave W>
renderer pick() {
    return has_avx2 ? render_avx2<W> : render_baseline<W>;
}

renderer renderer_for(SY_tone_generator generator) {
    if (generator == sytone_own_sine) return pick<wave::sine>();
    if (generator == sytone_own_square) return pick<wave::square>();
    if (generator == sytone_own_triangle) return pick<wave::triangle>();
    if (generator == sytone_own_saw) return pick<wave::saw>();
    if (generator == sytone_own_layered) return pick<wave::layered>();
    return render_any;
}

}  // namespace

void render(pa_tone_callback_data &data, float *out, unsigned long frames) {
    const tone_env e{data.tone_generator, static_cast<double>(data.sample_rate), data.duration,
                     load_relaxed(tone_fade_in_duration), load_relaxed(tone_fade_out_duration), data.value};
    uint32_t current = load_relaxed(data.current_sample);
    if (e.generator == nullptr) {
        // A record without a generator renders silence.
        std::fill(out, out + 2 * frames, 0.0f);
        store_relaxed(data.current_sample, current + static_cast<uint32_t>(frames));
        return;
    }
    const renderer run = renderer_for(e.generator);
    for (unsigned long done = 0; done < frames;) {
        // The frame counter wraps at 2^32; each run stays on one side of it.
        const uint64_t before_wrap = (uint64_t{1} << 32) - current;
        const unsigned long n = static_cast<unsigned long>(std::min<uint64_t>(before_wrap, frames - done));
        run(e, current, out + 2 * done, n);
        current += static_cast<uint32_t>(n);
        done += n;
    }
    if (frames > 0) {
        data.left_tone = out[2 * frames - 2];
        data.right_tone = out[2 * frames - 1];
    }
    store_relaxed(data.current_sample, current);
}

bool skip_frames(pa_tone_callback_data &data, double frames) {
    const uint32_t current = load_relaxed(data.current_sample);
    if (!(frames > 0) || current >= data.sample_count) return false;
    const double left = static_cast<double>(data.sample_count - current);
    const double skip = std::min(frames, left);
    store_relaxed(data.current_sample, current + static_cast<uint32_t>(skip));
    return skip == left;
}

double start_late(pa_tone_callback_data &data, double late_frames, late_start when_late) {
    if (when_late != late_start::skip_due_frames || !skip_frames(data, late_frames)) return 0;
    return late_frames / data.sample_rate;
}

}  // namespace sytone::detail

using namespace sytone::detail;

extern "C" {

// PortAudio's stream callback form; its results paContinue (0) and
// paComplete (1).
SYTONE_EXPORT int tone_callback(const void *, void *output, unsigned long frames_per_buffer,
                                const PaStreamCallbackTimeInfo *, unsigned long, void *user_data) noexcept {
    constexpr int go_on = 0, complete = 1;
    auto *data = static_cast<pa_tone_callback_data *>(user_data);
    float *out = static_cast<float *>(output);
    if (data == nullptr) {
        if (out != nullptr) std::fill(out, out + 2 * frames_per_buffer, 0.0f);
        return complete;
    }
    if (out != nullptr) render(*data, out, frames_per_buffer);
    return load_relaxed(data->current_sample) >= data->sample_count ? complete : go_on;
}

}  // extern "C"
