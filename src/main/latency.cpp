// The output latency: the environment's choice, or the host's.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "SY_functions.h"
#include "export.h"
#include "timing.h"

namespace sytone::detail {
namespace {

bool chosen = false;
double latency = timing::default_output_latency;

bool is_latency(double seconds) {
    return std::isfinite(seconds) && seconds >= 0 && seconds <= timing::longest_output_latency;
}

// A value that is not a latency is the user's mistake: said once, and the
// default kept.
void choose_from_environment() {
    chosen = true;
    const char *text = std::getenv("SYTONE_LATENCY");
    if (text == nullptr || *text == '\0') return;
    char *end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (*end == '\0' && is_latency(seconds)) {
        latency = seconds;
        return;
    }
    std::fprintf(stderr, "sytone: SYTONE_LATENCY=%s is not a latency in seconds (0 to %g); playing at %g s\n", text,
                 timing::longest_output_latency, timing::default_output_latency);
}

}  // namespace

double timing::output_latency() {
    if (!chosen) choose_from_environment();
    return latency;
}

}  // namespace sytone::detail

using namespace sytone::detail;

extern "C" SYTONE_EXPORT int SY_set_latency(double seconds) noexcept {
    if (!is_latency(seconds)) {
        std::fprintf(stderr, "sytone: SY_set_latency: %g s is not a latency (0 to %g s); the latency stays\n",
                     seconds, timing::longest_output_latency);
        return -1;
    }
    chosen = true;
    latency = seconds;
    return 0;
}
