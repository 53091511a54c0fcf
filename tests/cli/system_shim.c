/* Preloaded into sy-play by the tests (LD_PRELOAD), standing in for what the
 * test machine's kernel cannot be made to show:
 *   SY_TEST_CLOCK=synchronised:EST:MAX or unsynchronised:EST:MAX (errors in
 *     microseconds), or fail: what ntp_adjtime reports about the clock.
 *   SY_TEST_NO_TMPFILE=1: open and openat refuse O_TMPFILE, as a file system
 *     without unnamed files does (EOPNOTSUPP).
 * Everything else goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timex.h>

/* Defines the C library's own function names, so that the preloaded object is reached first; a
   call is answered here as an environment variable asks, or passed to the next definition, found
   with dlsym(RTLD_NEXT). The variables are read at every call and no state is kept between calls.
   The open functions share two helpers: mode_of fetches the optional argument, then refused
   decides whether the call goes on. */
int ntp_adjtime(struct timex *tx) {
    const char *state = getenv("SY_TEST_CLOCK");
    if (state == NULL) {
        int (*real)(struct timex *) = (int (*)(struct timex *))dlsym(RTLD_NEXT, "ntp_adjtime");
        return real(tx);
    }
    if (strcmp(state, "fail") == 0) {
        errno = EPERM;
        return -1;
    }
    char name[32] = "";
    long estimated = 0, maximum = 0;
    /* The width 31 leaves room for the terminator in name. A value without all three parts aborts,
       so a malformed setting cannot pass for a clock state. */
    if (sscanf(state, "%31[a-z]:%ld:%ld", name, &estimated, &maximum) != 3) abort();
    const int synchronised = strcmp(name, "synchronised") == 0;
    memset(tx, 0, sizeof *tx);
    tx->status = synchronised ? STA_PLL : STA_UNSYNC;
    tx->esterror = estimated;
    tx->maxerror = maximum;
    /* freq counts ppm with 16 fractional bits: 12 * 65536 = 786432. */
    tx->freq = 12 << 16;   /* 12 ppm */
    return synchronised ? TIME_OK : TIME_ERROR;
}

static int refused(int flags) {
    const char *no_tmpfile = getenv("SY_TEST_NO_TMPFILE");
    /* O_TMPFILE contains the O_DIRECTORY bit on Linux, so the whole mask is compared; testing for
       any common bit would also refuse plain directory opens. */
    if (no_tmpfile == NULL || (flags & O_TMPFILE) != O_TMPFILE) return 0;
    errno = EOPNOTSUPP;
    return 1;
}

static mode_t mode_of(int flags, va_list args) {
    /* Callers pass a mode only with these flags; reading an argument that was not passed is
       undefined. */
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

#define FORWARD_OPEN(name)                                                          \
    int name(const char *path, int flags, ...) {                                    \
        va_list args;                                                               \
        va_start(args, flags);                                                      \
        const mode_t mode = mode_of(flags, args);                                   \
        va_end(args);                                                               \
        if (refused(flags)) return -1;                                              \
        int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name); \
        return real(path, flags, mode);                                             \
    }
#define FORWARD_OPENAT(name)                                                        \
    int name(int dir, const char *path, int flags, ...) {                           \
        va_list args;                                                               \
        va_start(args, flags);                                                      \
        const mode_t mode = mode_of(flags, args);                                   \
        va_end(args);                                                               \
        if (refused(flags)) return -1;                                              \
        int (*real)(int, const char *, int, ...) = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, #name); \
        return real(dir, path, flags, mode);                                        \
    }
/* The 64 names are separate symbols, called by programs built for large files, so they need their
   own wrappers. */
FORWARD_OPEN(open)
FORWARD_OPEN(open64)
FORWARD_OPENAT(openat)
FORWARD_OPENAT(openat64)
