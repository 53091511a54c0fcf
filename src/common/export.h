// The one export macro: everything else stays inside its library
// (-fvisibility=hidden).
#pragma once

#define SYTONE_EXPORT __attribute__((visibility("default")))
