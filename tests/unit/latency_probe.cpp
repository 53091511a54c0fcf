// A fresh process for the latency's environment variable, which the library
// reads once: prints the latency it reads, again after SYTONE_LATENCY
// changed, and after SY_set_latency(argv[1]) when given.
#include <cstdio>
#include <cstdlib>

#include "SY_functions.h"
#include "timing.h"

int main(int argc, char **argv) {
    namespace timing = sytone::detail::timing;
    std::printf("%g\n", timing::output_latency());
    setenv("SYTONE_LATENCY", "3", 1);
    std::printf("%g\n", timing::output_latency());
    if (argc > 1) {
        SY_set_latency(std::atof(argv[1]));
        std::printf("%g\n", timing::output_latency());
    }
    return 0;
}
