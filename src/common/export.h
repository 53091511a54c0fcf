// The one export macro: everything else stays inside its library
// (-fvisibility=hidden).
#pragma once

#define SYTONE_EXPORT __attribute__((visibility("default")))

// A hidden second name for an exported function, for the library's own
// references to it: they bind inside the library when it is linked, so a
// host's unrelated function of the same name (an `iterator` of its own)
// does not take them over. Calls to LN_ and PL_ functions never go through
// one: a host may provide those. Place it after the definition, in the
// same file.
#define SYTONE_OWN_NAME(exported, own) \
    extern "C" decltype(exported) own __attribute__((visibility("hidden"), alias(#exported)))
