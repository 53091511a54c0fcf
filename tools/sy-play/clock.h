// The kernel's view of the system clock, which times every tone: whether
// NTP or PTP (chrony, linuxptp) keeps it synchronised, and how far off it
// may be. Players on several machines agree only as well as their clocks do.
#pragma once

#include <string>

namespace sy_play {

struct clock_state {
    bool known = false;          // false: the kernel would not say (error holds why)
    std::string error;
    bool synchronised = false;   // no STA_UNSYNC, and not TIME_ERROR
    double estimated_error = 0;  // seconds
    double maximum_error = 0;    // seconds
    double frequency_ppm = 0;    // the correction applied to the clock's rate
};

// Read through ntp_adjtime, changing nothing.
clock_state read_clock_state();

// Whether players on other machines should be told: no synchronisation,
// or an estimated error over 1 ms (or a maximum error under it, where the
// daemon keeps only that).
bool worth_a_warning(const clock_state &state);

// The one line that says so, without a newline.
std::string clock_warning(const clock_state &state);

// What `sy-play --clock` prints, a line each.
std::string clock_report(const clock_state &state);

}  // namespace sy_play
