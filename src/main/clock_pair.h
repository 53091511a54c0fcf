// The wall clock and a stream's clock read together: both output modes
// place a stream's tones from such a pair, converting due times to the
// stream's clock and heard times back. Host's thread.
#pragma once

#include <limits>

#include "output.h"
#include "timing.h"

namespace sytone::detail {

struct clock_pair {
    double wall = 0;     // wall clock, seconds since the epoch
    double stream = 0;   // the stream's clock at that moment

    double to_stream(double wall_time) const { return stream + (wall_time - wall); }
    double to_wall(double stream_time) const { return wall + (stream_time - stream); }
};

// The host's thread may be preempted between the two reads, or the output
// may wait on its audio thread's lock to give the stream's clock, which
// would shift every tone placed from the pair by as much: so the stream's
// clock is read between two readings of the wall clock, and read again (a
// few times at most) while the two lie far apart.
inline clock_pair read_clocks(output &out, output_stream *stream) {
    clock_pair pair;
    double widest = std::numeric_limits<double>::infinity();
    for (int attempt = 0; attempt < timing::clock_read_attempts && widest > timing::clock_read_bracket; ++attempt) {
        const double before = out.wall_clock();
        const double stream_time = out.stream_time(stream);
        const double after = out.wall_clock();
        if (after - before < widest) {
            widest = after - before;
            pair = {(before + after) / 2, stream_time};
        }
    }
    return pair;
}

}  // namespace sytone::detail
