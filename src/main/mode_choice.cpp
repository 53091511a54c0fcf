// The output mode: the environment's choice, or the host's.
#include "mode_choice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SY_functions.h"
#include "export.h"

namespace sytone::detail {
namespace {

bool chosen = false;
output_mode mode = output_mode::per_tone;

// An unknown name is the user's mistake: said once, and the default kept.
void choose_from_environment() {
    chosen = true;
    const char *name = std::getenv("SYTONE_OUTPUT");
    if (name == nullptr || *name == '\0' || output_mode_named(name, mode)) return;
    std::fprintf(stderr, "sytone: SYTONE_OUTPUT=%s is not an output mode (shared or per-tone); playing per-tone\n",
                 name);
}

}  // namespace

bool output_mode_named(const char *name, output_mode &chosen_mode) {
    if (name == nullptr) return false;
    if (std::strcmp(name, "per-tone") == 0) {
        chosen_mode = output_mode::per_tone;
        return true;
    }
    if (std::strcmp(name, "shared") == 0) {
        chosen_mode = output_mode::shared;
        return true;
    }
    return false;
}

output_mode current_output_mode() {
    if (!chosen) choose_from_environment();
    return mode;
}

}  // namespace sytone::detail

using namespace sytone::detail;

extern "C" SYTONE_EXPORT int SY_set_output_mode(const char *name) noexcept {
    output_mode named = output_mode::per_tone;
    if (!output_mode_named(name, named)) {
        std::fprintf(stderr, "sytone: SY_set_output_mode: \"%s\" is not an output mode (shared or per-tone)\n",
                     name != nullptr ? name : "(null)");
        return -1;
    }
    chosen = true;
    mode = named;
    return 0;
}
