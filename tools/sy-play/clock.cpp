#include "clock.h"

#include <sys/timex.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sy_play {
namespace {

constexpr double warned_error = 0.001;   // seconds

std::string milliseconds(double seconds) {
    char text[32];
    const double ms = seconds * 1000;
    std::snprintf(text, sizeof text, ms < 10 ? "%.3f" : "%.0f", ms);
    return text;
}

}  // namespace

clock_state read_clock_state() {
    clock_state state;
    timex tx{};   // modes 0: read only
    const int result = ntp_adjtime(&tx);
    if (result < 0) {
        state.error = std::strerror(errno);
        return state;
    }
    state.known = true;
    state.synchronised = result != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
    state.estimated_error = static_cast<double>(tx.esterror) * 1e-6;
    state.maximum_error = static_cast<double>(tx.maxerror) * 1e-6;
    state.frequency_ppm = static_cast<double>(tx.freq) / 65536.0;   // ppm with a 16-bit fraction
    return state;
}

bool worth_a_warning(const clock_state &state) {
    // phc2sys (PTP) keeps the maximum error and leaves the estimate as the
    // kernel started it (16 s): the smaller of the two is the one kept.
    const double error = std::min(state.estimated_error, state.maximum_error);
    return !state.known || !state.synchronised || error > warned_error;
}

std::string clock_warning(const clock_state &state) {
    if (!state.known) {
        return "sy-play: cannot tell whether the system clock is synchronised (" + state.error +
               "); other machines may be off by any amount";
    }
    // The maximum error is the kernel's bound; it covers the estimate.
    return "sy-play: the system clock is not synchronised; other machines may be off by up to " +
           milliseconds(state.maximum_error) + " ms";
}

std::string clock_report(const clock_state &state) {
    if (!state.known) return "system clock: state unknown (" + state.error + ")\n";
    char frequency[48];
    std::snprintf(frequency, sizeof frequency, "%+.3f ppm", state.frequency_ppm);
    return std::string("system clock: ") + (state.synchronised ? "synchronised" : "not synchronised") + "\n" +
           "estimated error: " + milliseconds(state.estimated_error) + " ms\n" +
           "maximum error: " + milliseconds(state.maximum_error) + " ms\n" +
           "frequency correction: " + frequency + "\n";
}

}  // namespace sy_play
