// The host's standard error carries the library's own lines only.
// PortAudio prints a line on standard error for every host-API call that
// fails ("Expression '...' failed in 'src/hostapi/alsa/pa_linux_alsa.c'"),
// from its callback threads as well, with no way for the host to stop it:
// a stopped or dead sound server gives tens of such lines, or one per turn
// of a thread that spins on a dead pcm. ALSA prints its own errors (device
// probes, recovered underruns) likewise. Neither says anything the library
// does not report itself ("sytone: ..." lines, PortAudio's error codes).
//
// So, as libsy loads: ALSA gets an error handler that prints nothing (a
// host may set its own afterwards), and PortAudio's debug print goes to
// nothing. PortAudio has a call for that, PaUtil_SetDebugPrintFunction,
// but builds made with its autotools (Debian's among them) export only the
// Pa_ calls; there PortAudio's own reference to `stderr` (the one slot of
// libportaudio's global offset table that names it) is pointed at a stream
// that discards what it is given. Nothing else in the process sees a
// different standard error.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

static_assert(sizeof(void *) == 8, "the relocations are read as Elf64_Rela");

namespace sytone::detail {
namespace {

void silent_alsa_error(const char *, int, const char *, int, const char *, ...) {}
void silent_debug_print(const char *) {}

ssize_t discard(void *, const char *, size_t size) { return static_cast<ssize_t>(size); }

// What PortAudio reads where it names `stderr`.
FILE *portaudio_stderr = nullptr;

#if defined(__x86_64__)
constexpr uint32_t data_slot_relocation = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr uint32_t data_slot_relocation = R_AARCH64_GLOB_DAT;
#else
constexpr uint32_t data_slot_relocation = 0;   // not done elsewhere
#endif

// The dynamic section's addresses: relocated in place by the loader on
// most targets, left as file offsets on a few.
template <typename T>
T *at(const dl_phdr_info &info, ElfW(Addr) address) {
    return reinterpret_cast<T *>(address < info.dlpi_addr ? info.dlpi_addr + address : address);
}

// Points the object's global-offset-table slot for `stderr` at
// portaudio_stderr. Returns 1 (stops the walk) once it has seen PortAudio.
int redirect_stderr_of_portaudio(dl_phdr_info *info, size_t, void *) {
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libportaudio.so") == nullptr) return 0;
    const ElfW(Dyn) *dynamic = nullptr;
    ElfW(Addr) relro_begin = 0, relro_end = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &header = info->dlpi_phdr[i];
        if (header.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + header.p_vaddr);
        if (header.p_type == PT_GNU_RELRO) {
            relro_begin = info->dlpi_addr + header.p_vaddr;
            relro_end = relro_begin + header.p_memsz;
        }
    }
    if (dynamic == nullptr) return 1;
    const ElfW(Sym) *symbols = nullptr;
    const char *names = nullptr;
    const ElfW(Rela) *relocations = nullptr;
    std::size_t relocations_size = 0;
    for (const ElfW(Dyn) *d = dynamic; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_SYMTAB) symbols = at<const ElfW(Sym)>(*info, d->d_un.d_ptr);
        if (d->d_tag == DT_STRTAB) names = at<const char>(*info, d->d_un.d_ptr);
        if (d->d_tag == DT_RELA) relocations = at<const ElfW(Rela)>(*info, d->d_un.d_ptr);
        if (d->d_tag == DT_RELASZ) relocations_size = d->d_un.d_val;
    }
    if (symbols == nullptr || names == nullptr || relocations == nullptr) return 1;
    const long page = sysconf(_SC_PAGESIZE);
    for (std::size_t i = 0; i < relocations_size / sizeof(ElfW(Rela)); ++i) {
        const ElfW(Rela) &r = relocations[i];
        if (ELF64_R_TYPE(r.r_info) != data_slot_relocation) continue;
        if (std::strcmp(names + symbols[ELF64_R_SYM(r.r_info)].st_name, "stderr") != 0) continue;
        const ElfW(Addr) slot = info->dlpi_addr + r.r_offset;
        const bool read_only = slot >= relro_begin && slot < relro_end;
        void *slot_page = reinterpret_cast<void *>(slot & ~static_cast<ElfW(Addr)>(page - 1));
        if (read_only && mprotect(slot_page, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE) != 0) return 1;
        *reinterpret_cast<FILE ***>(slot) = &portaudio_stderr;
        if (read_only) mprotect(slot_page, static_cast<std::size_t>(page), PROT_READ);
    }
    return 1;
}

void quiet_portaudio() {
    using setter = void (*)(void (*)(const char *));
    if (auto set = reinterpret_cast<setter>(dlsym(RTLD_DEFAULT, "PaUtil_SetDebugPrintFunction"))) {
        set(silent_debug_print);
        return;
    }
    if (data_slot_relocation == 0) return;
    portaudio_stderr = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, discard, nullptr, nullptr});
    if (portaudio_stderr != nullptr) dl_iterate_phdr(redirect_stderr_of_portaudio, nullptr);
}

[[maybe_unused]] const bool quiet = [] {
    snd_lib_error_set_handler(silent_alsa_error);
    quiet_portaudio();
    return true;
}();

}  // namespace
}  // namespace sytone::detail
