// The choice of output mode: the environment's, or the host's.
#include "mode_choice.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SY_functions.h"
#include "export.h"
#include "shared_stream.h"
#include "stream_pool.h"

namespace sytone::detail {
namespace {

struct named_mode {
    const char *name;
    output_mode *mode;
};

// The default first.
const std::array<named_mode, 2> &named_modes() {
    static const std::array<named_mode, 2> modes{{{"per-tone", &per_tone_mode()}, {"shared", &shared_mode()}}};
    return modes;
}

bool chosen = false;
output_mode *mode = nullptr;

// The mode a name gives ("per-tone", "shared"); null for any other.
output_mode *mode_named(const char *name) {
    if (name == nullptr) return nullptr;
    for (const named_mode &m : named_modes()) {
        if (std::strcmp(name, m.name) == 0) return m.mode;
    }
    return nullptr;
}

// An unknown name is the user's mistake: said once, and the default kept.
void choose_from_environment() {
    chosen = true;
    mode = named_modes()[0].mode;
    const char *name = std::getenv("SYTONE_OUTPUT");
    if (name == nullptr || *name == '\0') return;
    if (output_mode *named = mode_named(name)) {
        mode = named;
        return;
    }
    std::fprintf(stderr, "sytone: SYTONE_OUTPUT=%s is not an output mode (shared or per-tone); playing per-tone\n",
                 name);
}

}  // namespace

output_mode &current_output_mode() {
    if (!chosen) choose_from_environment();
    return *mode;
}

std::span<output_mode *const> output_modes() {
    static const std::array<output_mode *, 2> modes{named_modes()[0].mode, named_modes()[1].mode};
    return modes;
}

}  // namespace sytone::detail

using namespace sytone::detail;

extern "C" SYTONE_EXPORT int SY_set_output_mode(const char *name) noexcept {
    output_mode *named = mode_named(name);
    if (named == nullptr) {
        std::fprintf(stderr, "sytone: SY_set_output_mode: \"%s\" is not an output mode (shared or per-tone)\n",
                     name != nullptr ? name : "(null)");
        return -1;
    }
    chosen = true;
    mode = named;
    return 0;
}
