// MIDI files read into scores: every note at its time and length through
// the tempo map, channels chosen, programs as waves; malformed files refused
// with one line; and the same through sy-play.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "SY_functions.h"
#include "midi.h"
#include "midi_file.h"
#include "process.h"
#include "wav.h"

using namespace sy_play;
using namespace sy_play_test;

namespace {

// Drops the report, for tests that look at the score alone; a midi_error from read_midi passes
// through to the caller.
score read(const bytes &file, midi_settings settings = {}) {
    midi_report report;
    return read_midi(file, settings, report);
}

// Notes are compared by index, so this also pins the order of the score: by start, then by pitch,
// as four_voices lists them.
TEST(midi, notes_keep_their_times_lengths_and_velocities) {
    std::vector<expected_note> expected;
    const bytes file = four_voices(&expected);
    midi_report report;
    const score s = read_midi(file, {}, report);
    ASSERT_EQ(s.notes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const note &n = s.notes[i];
        const expected_note &e = expected[i];
        EXPECT_NEAR(n.start, e.start, 1e-9) << "note " << i;
        EXPECT_NEAR(n.seconds, e.seconds, 1e-6) << "note " << i;
        // Semitones count from A4, key 69: C4, key 60, is -9.
        EXPECT_EQ(n.semitones, e.key - 69) << "note " << i;
        EXPECT_EQ(n.velocity, e.velocity) << "note " << i;
        // Channels in expected_note count from 0, so 1 is the channel whose track sends program
        // 40. Channel 0 sends no program change and so plays as program 0.
        EXPECT_EQ(n.wave, e.channel == 1 ? saw_wave : triangle_wave) << "note " << i;   // a violin; a piano
    }
    // The last note to end is E5, from beat 2 to beat 4: 2 beats at 0.5 s, then 2 at 1 s, make 3
    // s.
    EXPECT_DOUBLE_EQ(s.seconds, 3.0);
    // channel_notes is indexed from 0, so 9 is the drum channel. Its two notes are counted though
    // s.notes leaves them out.
    EXPECT_EQ(report.channel_notes[9], 2u) << "the drums, read and left out";
    EXPECT_EQ(report.channel_notes[0], 6u);

    // --channels and --wave: the drums played, channel 2 alone, one wave.
    midi_settings all;
    all.channels = channels_named("all");
    EXPECT_EQ(read(file, all).notes.size(), expected.size() + 2);
    midi_settings second;
    second.channels = channels_named("2");
    // Channel 2 would play as a saw by its program, so a square here shows that the setting
    // overrides the program.
    second.wave = square_wave;
    const score strings = read(file, second);
    ASSERT_EQ(strings.notes.size(), 1u);
    EXPECT_EQ(strings.notes[0].wave, square_wave);
}

TEST(midi, type_0_and_smpte_timing) {
    // One track; 25 frames a second of 40 ticks: a tick is a millisecond.
    track t;
    // The division 0xe728 is two bytes: 0xe7 is -25 as a signed byte, the frame rate negated, and
    // 0x28 is 40 ticks a frame, so 1000 ticks a second. The second note starts at tick 250 + 250 =
    // 500, and a note-on of velocity 0 ends it.
    t.at(0, {0x90, 69, 127}).at(250, {0x80, 69, 0}).at(250, {0x90, 81, 127}).at(1000, {0x90, 81, 0});
    const score s = read(midi_file(0, 0xe728, {t.end()}));
    ASSERT_EQ(s.notes.size(), 2u);
    EXPECT_NEAR(s.notes[0].seconds, 0.25, 1e-9);
    EXPECT_NEAR(s.notes[1].start, 0.5, 1e-9);
    EXPECT_EQ(s.notes[1].semitones, 12);
}

TEST(midi, channel_lists) {
    // The result is a 16-bit mask with channel n at bit n - 1, so channel 10 is 1 << 9.
    EXPECT_EQ(channels_named("all"), 0xffff);
    EXPECT_EQ(channels_named("1-9,11-16"), default_channels);
    EXPECT_EQ(channels_named("10"), 1u << 9);
    // In turn: an empty list, numbers just outside 1-16, a range with no end, a range running
    // backwards, an empty item, and no number at all.
    for (const char *bad : {"", "0", "17", "1-", "3-2", "1,,2", "x"}) {
        EXPECT_THROW(channels_named(bad), std::invalid_argument) << bad;
    }
}

// Every malformed file is refused with one line naming its fault.
TEST(midi, malformed_files_are_refused_with_one_line) {
    track notes;
    notes.at(0, {0x90, 60, 100}).at(480, {0x80, 60, 0});
    const bytes good = midi_file(1, 480, {notes.end()});
    struct bad_case {
        const char *what;
        bytes file;
        const char *reason;
    };
    // The chunk still declares 13 bytes, but 10 are left.
    bytes truncated(good.begin(), good.end() - 3);
    bytes long_chunk = header(0, 1, 480);
    append(long_chunk, chunk("MTrk", notes.events, 1000));
    bytes short_chunk = header(0, 1, 480);
    // Five bytes end on 0x83, the first half of the delta 480 (0x83 0x60). The chunk length is
    // written as 5 and agrees with the file, so the fault lies in the event and not in the chunk.
    append(short_chunk, chunk("MTrk", bytes(notes.events.begin(), notes.events.begin() + 5)));
    track no_status;
    no_status.at(0, {60, 100});
    track meta_then_running;
    // The meta event cancels the running status 0x90. Were it kept, {60, 0} would pass as a
    // note-off.
    meta_then_running.at(0, {0x90, 60, 100}).at(0, {0xff, 0x01, 0x00}).at(10, {60, 0});
    track high_data;
    high_data.at(0, {0x90, 0x90, 100});
    track long_vlq;
    // Assigning events discards what at() wrote, leaving a raw delta of four continuation bytes
    // and a fifth.
    long_vlq.at(0, {}).events = {0xff, 0xff, 0xff, 0xff, 0x7f, 0x90, 60, 100};
    track realtime;
    realtime.at(0, {0xf8});
    track bad_tempo;
    bad_tempo.at(0, {0xff, 0x51, 0x02, 0x07, 0xa1});
    // Each reason is a fragment to be found in the message. midi_file takes the track count from
    // its list, so the cases that promise more tracks than they hold build the header by hand.
    const bad_case cases[] = {
        {"truncated", truncated, "runs past the end"},
        {"a track longer than the file", long_chunk, "chunk length 1000 runs past the end of the file"},
        {"an event cut by its chunk", short_chunk, "runs past the end of its track"},
        {"running status with none before", midi_file(1, 480, {no_status.end()}), "no running status before it"},
        {"running status after a meta event", midi_file(1, 480, {meta_then_running.end()}), "no running status before it"},
        {"a data byte of 0x80 or more", midi_file(1, 480, {high_data.end()}), "data byte 0x90 of a channel event"},
        {"a delta of five bytes", midi_file(1, 480, {long_vlq.end()}), "longer than 4 bytes"},
        {"a real-time status", midi_file(1, 480, {realtime.end()}), "status 0xf8"},
        {"a tempo of two bytes", midi_file(1, 480, {bad_tempo.end()}), "a tempo event of 2 bytes"},
        {"0 ticks per beat", midi_file(1, 0, {notes.end()}), "0 ticks per beat"},
        {"type 2", midi_file(2, 480, {notes.end()}), "type 2"},
        {"type 0 of two tracks", midi_file(0, 480, {notes.end(), notes.end()}), "type 0 with 2 tracks"},
        {"fewer tracks than promised", [&] { bytes f = header(1, 3, 480); append(f, notes.end()); return f; }(),
         "promises 3 tracks, the file holds 1"},
        {"a header alone", header(1, 1, 480), "promises 1 tracks, the file holds 0"},
        {"a header cut short", bytes(good.begin(), good.begin() + 12), "shorter than a MIDI header"},
        {"no MThd", bytes{'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 0, 0, 1, 1, 0xe0}, "no MThd header"},
    };
    for (const bad_case &c : cases) {
        try {
            read(c.file);
            // Reached only when read does not throw. An exception other than midi_error is not
            // caught here and fails the test.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const midi_error &e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.reason), std::string::npos) << c.what << ": " << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << c.what;
        }
    }
}

// A million notes are read (16 MiB of them); past max_notes the file is refused.
TEST(midi, a_million_notes_and_no_more) {
    const auto many = [](std::size_t count) {
        track t;
        t.at(0, {0x90, 60, 100}).at(1, {60, 0});
        // Without status bytes a further note takes 6 bytes, two events of delta, key and
        // velocity, so a million make a file of about 6 MB.
        for (std::size_t i = 1; i < count; ++i) t.at(0, {60, 100}).at(1, {60, 0});   // running status
        return midi_file(0, 480, {t.end()});
    };
    EXPECT_EQ(read(many(1000000)).notes.size(), 1000000u);
    EXPECT_THROW(read(many(max_notes + 1)), midi_error);
}

// sy-play FILE.mid and -f FILE: the header decides; faults are status 2
// with one line.
TEST(midi, sy_play_reads_a_file_by_its_header) {
    scratch_dir dir;
    const auto write = [&](const std::string &name, const bytes &b) {
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before sy-play is run.
        std::ofstream(dir.file(name), std::ios::binary).write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
        return dir.file(name);
    };
    const std::string tune = write("tune.mid", four_voices());
    const std::string renamed = write("tune.txt", four_voices());
    const std::string text = write("text.mid", bytes{'A', '5'});
    const bytes whole = four_voices();
    // Forty bytes stop inside the first track: 14 of header and 8 of chunk head leave 18 of its 19
    // bytes. The error's "at byte 18" is another 18, the offset of the length field (14 + 4).
    const std::string broken = write("broken.mid", bytes(whole.begin(), whole.begin() + 40));
    const finished played = run({"-o", dir.file("a.wav"), tune});
    EXPECT_EQ(played.status, 0) << played.err;
    EXPECT_NE(played.err.find("channel 10 (drums, 2 notes) left out; --channels all plays it"), std::string::npos) << played.err;
    const finished by_header = run({"-o", dir.file("b.wav"), "--channels", "all", "-f", renamed});
    EXPECT_EQ(by_header.status, 0) << by_header.err;
    EXPECT_EQ(by_header.err.find("drums"), std::string::npos) << by_header.err;
    struct refused {
        std::vector<std::string> args;
        std::string line;
    };
    // With --channels given twice the later one holds: channel 10 has drum notes and 12 has none,
    // so joining the two lists would find notes to play.
    const refused cases[] = {
        {{"-o", dir.file("c.wav"), text}, "sy-play: " + text + ": no MIDI header (MThd), so not a MIDI file\n"},
        {{"-o", dir.file("c.wav"), broken},
         "sy-play: " + broken + ": not a readable MIDI file: chunk length 19 runs past the end of the file (18 bytes left) (at byte 18)\n"},
        {{"-o", dir.file("c.wav"), "--channels", "10", "-w", "sine", "--channels", "12", tune},
         "sy-play: " + tune + ": no notes to play on the channels chosen\n"},
        {{"-o", dir.file("c.wav"), "-t", "90", tune},
         "sy-play: --tempo applies to scores, not to a MIDI file (it holds its tempo map)\n(sy-play --help shows the usage)\n"},
        {{"-o", dir.file("c.wav"), "--channels", "0", tune},
         "sy-play: --channels \"0\": not a list of channels 1-16 (such as 1-9,11-16) or all\n(sy-play --help shows the usage)\n"},
    };
    for (const refused &c : cases) {
        const finished f = run(c.args);
        EXPECT_EQ(f.status, 2) << c.line;
        // The whole of standard error is compared, so an extra warning fails the case too.
        EXPECT_EQ(f.err, c.line);
    }
}

// Rendered, the file is each of its notes as tone_callback renders it
// alone, from the frame of its own start, for its own length, at its
// velocity's level and its program's wave, summed: every start within a
// frame, the drums silent.
TEST(midi, renders_every_note_at_its_own_start_and_length) {
    std::vector<expected_note> expected;
    const bytes file = four_voices(&expected);
    scratch_dir dir;
    std::ofstream(dir.file("tune.mid"), std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    // A gain of -12.0412 dB is a factor of 0.25, the 0.25 in level below. At most four of these
    // notes sound at once, which leaves room for their sum.
    const finished f = run({"-o", dir.file("tune.wav"), "-g", "-12.0412", dir.file("tune.mid")});
    ASSERT_EQ(f.status, 0) << f.err;
    const wav w = read_wav(dir.file("tune.wav"));
    constexpr double rate = 44100;
    // 132300 frames, with no tail after the last note. This must stop the test on failure, since
    // the last loop indexes w.left by the size of sum.
    ASSERT_EQ(w.left.size(), static_cast<std::size_t>(3.0 * rate));
    std::vector<double> sum(w.left.size(), 0.0);
    for (const expected_note &e : expected) {
        // A fresh zeroed record for each note, so no generator state carries over from the one
        // before.
        pa_tone_callback_data record{};
        record.tone_generator = e.channel == 1 ? SY_saw_wave_generator : SY_triangle_wave_generator;   // programs 41, 1
        record.sample_rate = 44100;
        record.duration = static_cast<float>(e.seconds);
        record.sample_count = static_cast<uint32_t>(record.duration * 44100.0f);
        record.value = static_cast<float>(440 * std::pow(2.0, (e.key - 69) / 12.0));
        // Two floats a frame, left and right interleaved; the sum below takes the left one, tone[2
        // * i].
        std::vector<float> tone(2 * record.sample_count);
        tone_callback(nullptr, tone.data(), record.sample_count, nullptr, 0, &record);
        const auto start = static_cast<std::size_t>(std::llround(e.start * rate));
        // Level goes with the square of velocity: 127 gives 0.25, and 64 gives about 0.0635.
        const double level = 0.25 * (e.velocity / 127.0) * (e.velocity / 127.0);
        for (std::size_t i = 0; i < record.sample_count && start + i < sum.size(); ++i) sum[start + i] += level * tone[2 * i];
    }
    double largest = 0;
    std::size_t worst = 0;
    for (std::size_t i = 0; i < sum.size(); ++i) {
        // worst must be set before largest is raised, or the comparison could never hold.
        if (std::fabs(sum[i] - w.left[i]) > largest) worst = i;
        largest = std::max(largest, std::fabs(sum[i] - w.left[i]));
    }
    EXPECT_LT(largest, 1e-5) << "at " << worst / rate << " s";
}

}  // namespace
