#include "sound_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace sy_play {
namespace {

constexpr int codecs[] = {SF_FORMAT_VORBIS, SF_FORMAT_OPUS, SF_FORMAT_MPEG_LAYER_III};

// Common extensions libsndfile's table spells otherwise.
struct alias {
    const char *extension;
    int format;   // major, and the samples when the extension fixes them
};
constexpr alias aliases[] = {
    {"aif", SF_FORMAT_AIFF},
    {"aifc", SF_FORMAT_AIFF},
    {"snd", SF_FORMAT_AU},
    {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
};

const char known_extensions[] = ".wav, .flac, .ogg, .opus, .mp3, .aiff, .au, .caf, .w64, .rf64";

std::string lower(std::string_view text) {
    std::string s(text);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

int major_for_extension(const std::string &extension) {
    for (const alias &a : aliases) {
        if (extension == a.extension) return a.format;
    }
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info);
        if (info.extension != nullptr && extension == info.extension) return info.format;
    }
    return 0;
}

std::string format_name(int format) {
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr) return "this format";
    return info.name;
}

bool holds(int format, unsigned rate) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = format;
    return sf_format_check(&info) != 0;
}

int samples_for_bits(int bits) {
    return bits == 16 ? SF_FORMAT_PCM_16 : bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT;
}

std::size_t bytes_per_sample(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        default: return 4;
    }
}

std::string system_error(const std::string &what) { return what + ": " + std::strerror(errno); }

std::string directory_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path leads to, through any symlinks (a dangling one leads to
// where its target would be).
std::string follow_links(const std::string &path) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
        const ssize_t n = readlink(p.c_str(), link.data(), link.size());
        if (n < 0) return p;
        link.resize(static_cast<std::size_t>(n));
        p = link[0] == '/' ? link : directory_of(p) + "/" + link;
    }
    return p;
}

// A WAV header for a stream, whose frame count must be known: the
// canonical 44 bytes for PCM; float adds the fmt extension and a fact chunk.
std::string wav_header(int format, unsigned rate, uint64_t frames) {
    const bool is_float = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
    const uint32_t sample_bytes = static_cast<uint32_t>(bytes_per_sample(format));
    const uint32_t data = static_cast<uint32_t>(frames * 2 * sample_bytes);
    std::string h;
    const auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(v >> (8 * i))); };
    const auto u16 = [&](uint32_t v) { for (int i = 0; i < 2; ++i) h.push_back(static_cast<char>(v >> (8 * i))); };
    h += "RIFF";
    u32((is_float ? 50 : 36) + data);
    h += "WAVEfmt ";
    u32(is_float ? 18 : 16);
    u16(is_float ? 3 : 1);
    u16(2);
    u32(rate);
    u32(rate * 2 * sample_bytes);
    u16(2 * sample_bytes);
    u16(8 * sample_bytes);
    if (is_float) {
        u16(0);
        h += "fact";
        u32(4);
        u32(static_cast<uint32_t>(frames));
    }
    h += "data";
    u32(data);
    return h;
}

bool write_all(int fd, const char *bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;   // no progress, and no error said
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// How a temporary file for target starts: hidden, beside it.
std::string temporary_prefix(const std::string &target) {
    return directory_of(target) + "/." + target.substr(target.rfind('/') + 1) + ".sy-play-";
}

// This process, as a temporary file's name carries it: HOST-PID.
std::string owner_tag() {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    return std::string(host) + "-" + std::to_string(getpid());
}

// Removes the temporary files for this target that a sy-play on this host
// left when it was killed: PREFIX HOST-PID-SUFFIX, whose process is gone.
// Returns their names.
std::vector<std::string> remove_stale_temporaries(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> removed;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return removed;
    const std::string start = prefix.substr(prefix.rfind('/') + 1);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind(start, 0) != 0) continue;
        const std::string rest = name.substr(start.size());   // HOST-PID-SUFFIX
        const std::size_t suffix = rest.rfind('-');
        const std::size_t pid_at = suffix == std::string::npos || suffix == 0 ? std::string::npos : rest.rfind('-', suffix - 1);
        if (pid_at == std::string::npos || rest.substr(0, pid_at) != host) continue;
        const std::string pid_text = rest.substr(pid_at + 1, suffix - pid_at - 1);
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        const long pid = std::strtol(pid_text.c_str(), nullptr, 10);
        if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        const std::string path = dir + "/" + name;
        if (unlink(path.c_str()) == 0) removed.push_back(path);
    }
    closedir(d);
    return removed;
}

// Gives the unnamed file open on fd a name starting with stem (not yet
// taken), and returns it; empty, with errno set, when it cannot.
std::string link_unnamed(int fd, const std::string &stem) {
    const std::string through_proc = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = stem + "-" + std::to_string(attempt);
        // AT_EMPTY_PATH needs a privilege; the /proc link does not.
        if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ||
            (errno != EEXIST &&
             linkat(AT_FDCWD, through_proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
            return name;
        }
        if (errno != EEXIST) return "";
    }
    return "";
}

}  // namespace

int format_for(const std::string &path, int bits, unsigned rate) {
    std::string extension = "wav";
    if (path != "-") {
        const std::string base = path.substr(path.rfind('/') + 1);
        const std::size_t dot = base.rfind('.');
        struct stat st {};
        const bool device = stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
        if (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) {
            // A device or FIFO (/dev/null, a named pipe) takes WAV.
            if (device) return format_for("-", bits, rate);
            throw output_error("-o " + path + ": no extension to choose the format by (" + known_extensions + ")",
                               true);
        }
        extension = lower(base.substr(dot + 1));
    }
    const int given = major_for_extension(extension);
    if (given == 0) {
        throw output_error("-o " + path + ": unknown extension \"." + extension + "\" (" + known_extensions + ")",
                           true);
    }
    const int major = given & SF_FORMAT_TYPEMASK;
    const std::string name = format_name(major) + " (." + extension + ")";
    const auto cannot_hold = [&] {
        return output_error("-o " + path + ": " + name + " cannot hold stereo at " + std::to_string(rate) + " Hz", true);
    };
    std::vector<std::string> held;   // the bits the format holds
    for (const int b : {16, 24, 32}) {
        if (holds(major | samples_for_bits(b), rate)) held.push_back(std::to_string(b));
    }
    std::string choices;
    for (std::size_t i = 0; i < held.size(); ++i) {
        choices += (i == 0 ? "" : i + 1 == held.size() ? " or " : ", ") + held[i];
    }
    if (bits != 0 && ((given & SF_FORMAT_SUBMASK) != 0 || held.empty())) {
        throw output_error("-b applies to uncompressed formats, not to " + name, true);
    }
    if ((given & SF_FORMAT_SUBMASK) != 0) {
        if (!holds(given, rate)) throw cannot_hold();
        return given;
    }
    if (bits == 0) {
        for (const int samples : {SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16}) {
            if (holds(major | samples, rate)) return major | samples;
        }
        for (const int codec : codecs) {
            if (holds(major | codec, rate)) return major | codec;
        }
        throw cannot_hold();
    }
    const int format = major | samples_for_bits(bits);
    if (!holds(format, rate)) {
        throw output_error("-b " + std::to_string(bits) + ": " + name + " holds " + choices + " bits", true);
    }
    return format;
}

sound_output::sound_output(const std::string &path, int format, unsigned rate, uint64_t frames) : path_(path) {
    // The sizes in the headers of these formats are 32-bit.
    const int major = format & SF_FORMAT_TYPEMASK;
    const uint64_t bytes = frames * 2 * bytes_per_sample(format);
    if ((major == SF_FORMAT_WAV || major == SF_FORMAT_AIFF || major == SF_FORMAT_AU) && bytes > 0xffffff00u) {
        throw output_error("-o " + path + ": " + std::to_string(bytes >> 20) + " MiB is more than " +
                               format_name(major) + " can hold (4 GiB); .rf64, .w64 or .caf hold it",
                           true);
    }
    if (path == "-") {
        open_stream(STDOUT_FILENO, format, rate, frames);
        return;
    }
    target_ = follow_links(path);
    struct stat st {};
    target_existed_ = stat(target_.c_str(), &st) == 0;
    if (target_existed_ && S_ISDIR(st.st_mode)) throw output_error("cannot write " + path + ": it is a directory", true);
    if (target_existed_ && !S_ISREG(st.st_mode)) {
        // A device or FIFO is written as it is, never replaced.
        if (major != SF_FORMAT_WAV) {
            throw output_error("cannot write " + path + ": a device or pipe takes WAV only", true);
        }
        fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) throw output_error(system_error("cannot write " + path), true);
        try {
            open_stream(fd_, format, rate, frames);
        } catch (...) {
            release();
            throw;
        }
        return;
    }
    // Replacing the file takes only its directory; writing it takes the
    // file's own permission, as cp and SoX ask.
    if (target_existed_ && faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
        throw output_error("cannot write " + path + ": not writable", true);
    }
    const std::string dir = directory_of(target_);
    const std::string prefix = temporary_prefix(target_);
    for (const std::string &stale : remove_stale_temporaries(dir, prefix)) {
        std::fprintf(stderr, "sy-play: removed %s, left by a sy-play that was killed\n", stale.c_str());
    }
    // An unnamed file vanishes with the process, however it ends; it gets
    // a name only at commit(). Where the file system has none, a named
    // temporary file carries this process's id, so that a later run can
    // tell it was left behind.
    fd_ = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        temporary_ = prefix + owner_tag() + "-XXXXXX";
        fd_ = mkostemp(temporary_.data(), O_CLOEXEC);
        if (fd_ < 0) temporary_.clear();
    }
    if (fd_ < 0) throw output_error(system_error("cannot write " + path), true);
    // The new file gets the old one's permissions and owner, or those a
    // new file would get.
    if (target_existed_) {
        fchmod(fd_, st.st_mode & 07777);
        if (fchown(fd_, st.st_uid, st.st_gid) != 0) {
            // Not ours to give away: the file stays the writer's.
        }
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd_, 0666 & ~mask);
    }
    try {
        // libsndfile's float WAV has a fmt chunk without its size field,
        // which SoX warns of; the header written here has it.
        if (format == (SF_FORMAT_WAV | SF_FORMAT_FLOAT)) {
            write_wav(fd_, format, rate, frames);
        } else {
            open_file(format, rate);
        }
    } catch (...) {
        release();   // no destructor runs for a constructor that throws
        throw;
    }
}

void sound_output::open_file(int format, unsigned rate) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = format;
    file_ = sf_open_fd(fd_, SFM_WRITE, &info, SF_FALSE);
    if (file_ == nullptr) throw output_error("cannot write " + path_ + ": " + sf_strerror(nullptr), true);
    // The optional PEAK chunk costs a pass over every block; the render
    // knows its peak anyway.
    sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

void sound_output::open_stream(int fd, int format, unsigned rate, uint64_t frames) {
    stream_ = true;
    write_wav(fd, format, rate, frames);
}

void sound_output::write_wav(int fd, int format, unsigned rate, uint64_t frames) {
    const std::string header = wav_header(format, rate, frames);
    if (!write_all(fd, header.data(), header.size())) stream_failed(errno);
    // The samples as libsndfile converts them, with no header of its own,
    // through calls that write on and never seek: a pipe cannot, and a
    // file reached through standard output already holds the header.
    stream_fd_ = fd;
    static SF_VIRTUAL_IO forward_only = {
        [](void *self) -> sf_count_t { return static_cast<sound_output *>(self)->stream_bytes_; },
        [](sf_count_t offset, int whence, void *self) -> sf_count_t {
            const sf_count_t at = static_cast<sound_output *>(self)->stream_bytes_;
            const sf_count_t to = whence == SEEK_SET ? offset : at + offset;   // the end is where it is
            return to == at ? at : -1;
        },
        [](void *, sf_count_t, void *) -> sf_count_t { return 0; },
        [](const void *bytes, sf_count_t count, void *self) -> sf_count_t {
            auto *out = static_cast<sound_output *>(self);
            if (!write_all(out->stream_fd_, static_cast<const char *>(bytes), static_cast<std::size_t>(count))) {
                out->write_errno_ = errno;
                return 0;
            }
            out->stream_bytes_ += count;
            return count;
        },
        [](void *self) -> sf_count_t { return static_cast<sound_output *>(self)->stream_bytes_; },
    };
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = SF_FORMAT_RAW | (format & SF_FORMAT_SUBMASK) | SF_ENDIAN_LITTLE;
    file_ = sf_open_virtual(&forward_only, SFM_WRITE, &info, this);
    if (file_ == nullptr) throw output_error("cannot write " + path_ + ": " + sf_strerror(nullptr), true);
}

sound_output::~sound_output() { release(); }

void sound_output::release() {
    if (file_ != nullptr) sf_close(file_);
    file_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    // Only the file this object made is ever removed.
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
}

void sound_output::write(const float *frames, std::size_t count) {
    if (sf_writef_float(file_, frames, static_cast<sf_count_t>(count)) != static_cast<sf_count_t>(count)) {
        if (write_errno_ != 0) stream_failed(write_errno_);
        throw output_error("writing " + where() + " failed: " + sf_strerror(file_), false);
    }
}

std::string sound_output::where() const { return path_ == "-" ? "standard output" : path_; }

// libsndfile does not see the errors of the writes made for it; they are
// told as it tells its own.
void sound_output::stream_failed(int error) const {
    if (error == EPIPE) throw reader_gone(where() + ": the reader went away");
    throw output_error("writing " + where() + " failed: System error : " + std::strerror(error) + ".", false);
}

void sound_output::commit() {
    const int result = sf_close(file_);
    file_ = nullptr;
    if (result != 0 && write_errno_ != 0) stream_failed(write_errno_);
    if (result != 0) throw output_error("finishing " + path_ + " failed: " + sf_error_number(result), false);
    if (stream_) return;
    if (fsync(fd_) != 0) throw output_error(system_error("writing " + path_ + " failed"), false);
    if (temporary_.empty()) {
        // A link cannot replace a file: the unnamed file is linked under a
        // temporary name, then renamed over the target.
        temporary_ = link_unnamed(fd_, temporary_prefix(target_) + owner_tag());
        if (temporary_.empty()) throw output_error(system_error("cannot write " + path_), false);
    }
    close(fd_);
    fd_ = -1;
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
        throw output_error(system_error("cannot replace " + path_), false);
    }
    temporary_.clear();
    // The rename itself reaches the disk with the directory.
    const int dir = open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

std::string sound_output::abandoned() const {
    if (stream_) return where() + " holds an incomplete WAV";
    return path_ + (target_existed_ ? " left as it was" : " not written");
}

}  // namespace sy_play
