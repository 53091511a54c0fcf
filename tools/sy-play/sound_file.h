// Where sy-play -o writes: the sound format named by the path's extension,
// and a destination that is replaced only once the whole file is written.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace sy_play {

// before_writing: the destination was not touched (bad input, status 2);
// otherwise the write failed part-way (status 1).
struct output_error : std::runtime_error {
    output_error(const std::string &what, bool before_writing)
        : std::runtime_error(what), before_writing(before_writing) {}
    bool before_writing;
};

// Standard output or a FIFO whose reader went away (EPIPE): sy-play ends
// as a filter does then, by SIGPIPE, with nothing more to say.
struct reader_gone : output_error {
    explicit reader_gone(const std::string &what) : output_error(what, false) {}
};

// The libsndfile format for a path: the major format from libsndfile's own
// table of extensions (plus .aif, .ogg, .opus, .mp3, .snd), the samples
// from bits: 16, 24, 32 (float), or 0 for the best the format holds
// (float, then 24-bit, 16-bit, then its codec). "-" is WAV.
int format_for(const std::string &path, int bits, unsigned rate);

// A sound file being written. A regular file (or a new one; a symlink is
// followed) is written to an unnamed file (O_TMPFILE) in the target's
// directory, which commit() syncs, links under a temporary name and renames
// over the target: until then the target is as it was, and a render that
// ends in any way, SIGKILL included, leaves nothing behind. Where the file
// system has no unnamed files, the temporary file is named with the host
// and process id: the destructor removes it, and a later run for the same
// target removes those whose process is gone. An existing target this
// user may not write is refused (status 2). "-"
// (standard output), a device or a FIFO is written in place as a WAV
// stream, its header made from the frame count given.
class sound_output {
public:
    sound_output(const std::string &path, int format, unsigned rate, uint64_t frames);
    ~sound_output();
    sound_output(const sound_output &) = delete;
    sound_output &operator=(const sound_output &) = delete;

    void write(const float *frames, std::size_t count);   // throws output_error
    void commit();                                        // throws output_error
    // What became of the destination when the write was abandoned.
    std::string abandoned() const;

private:
    void open_stream(int fd, int format, unsigned rate, uint64_t frames);
    // A WAV of this many frames, its header written here and its samples
    // converted by libsndfile, written on without a seek.
    void write_wav(int fd, int format, unsigned rate, uint64_t frames);
    void open_file(int format, unsigned rate);
    void release();   // closes, and removes the temporary file if there is one
    std::string where() const;   // the destination, as messages name it
    [[noreturn]] void stream_failed(int error) const;   // throws reader_gone or output_error

    std::string path_;           // as the user named it
    std::string target_;         // where the file goes, symlinks followed
    std::string temporary_;      // the temporary file's name, once it has one
    bool target_existed_ = false;
    bool stream_ = false;
    int fd_ = -1;                // the file this object opened
    int stream_fd_ = -1;         // where a stream goes
    sf_count_t stream_bytes_ = 0;   // written to the stream after its header
    int write_errno_ = 0;           // of the stream's write that failed
    SNDFILE *file_ = nullptr;
};

}  // namespace sy_play
