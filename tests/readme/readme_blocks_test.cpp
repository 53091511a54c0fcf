// Every program in README.md, taken from the README itself, compiled
// against the library as built, run against the private sound server
// (tools/with-sound-server) and recorded.
//
// Which blocks count: a fenced block whose info string is c, cpp, c++, cxx
// or cc, and which defines main, is a whole program; any other C or C++
// block is a fragment and is left alone. A program must end by itself and
// enqueue tones one after another, at least 20 ms apart (the recording
// tells tones apart by the silence between them).
//
// What the test asks of a program: it exits with status 0 and prints
// nothing on standard error; the recording holds as many tones as it
// enqueued (each call is logged by enqueue_log.c, linked in with
// --wrap=SY_enqueue_tone), in the order of their start times, each at its
// frequency and its whole length; and it sleeps between ticks, using less
// than half a core.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SY_functions.h"
#include "fixture.h"
#include "score.h"
#include "wav.h"

extern char **environ;

using namespace sytone::test;

namespace {

struct code_block {
    int line = 0;          // of the opening fence, counting from 1
    bool cpp = false;
    std::string text;
    bool is_program() const;
};

bool is_word_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The block names main as a function: the word "main", then "(".
bool code_block::is_program() const {
    for (std::size_t at = text.find("main"); at != std::string::npos; at = text.find("main", at + 1)) {
        if (at > 0 && is_word_character(text[at - 1])) continue;
        std::size_t next = at + 4;
        while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next])) != 0) ++next;
        if (next < text.size() && text[next] == '(') return true;
    }
    return false;
}

void PrintTo(const code_block &block, std::ostream *os) {
    *os << "the " << (block.cpp ? "C++" : "C") << " block at README line " << block.line;
}

// C and C++ blocks; with want_scores, the sy-play score blocks instead.
std::vector<code_block> read_code_blocks(bool want_scores = false) {
    std::ifstream readme(README_PATH);
    std::vector<code_block> blocks;
    std::string line;
    bool inside = false, keep = false;
    code_block block;
    const auto is_code = [](const std::string &language) {
        return language == "c" || language == "cpp" || language == "c++" || language == "cxx" || language == "cc";
    };
    for (int number = 1; std::getline(readme, line); ++number) {
        if (line.rfind("```", 0) != 0) {
            if (inside && keep) block.text += line + "\n";
            continue;
        }
        if (inside) {
            if (keep) blocks.push_back(block);
            inside = false;
            continue;
        }
        std::string language = line.substr(3);
        language.erase(std::remove(language.begin(), language.end(), ' '), language.end());
        std::transform(language.begin(), language.end(), language.begin(), ::tolower);
        inside = true;
        keep = is_code(language) == !want_scores && (!want_scores || language == "sy-play");
        block = code_block{number, language != "c", ""};
    }
    return blocks;
}

std::vector<code_block> programs() {
    std::vector<code_block> found;
    for (const code_block &b : read_code_blocks()) {
        if (b.is_program()) found.push_back(b);
    }
    return found;
}

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> words_of(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

struct outcome {
    int status = -1;        // exit status, or 128 + the signal that ended it
    double wall = 0, cpu = 0;
    std::string output;     // standard output and error together
    std::string err;
};

// Runs the command with standard output to DIR/out and standard error to
// DIR/err; kills it after timeout seconds.
outcome run(std::vector<std::string> args, const std::string &dir, double timeout) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const double started = SY_seconds_since_epoch();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    outcome o;
    if (spawned != 0) {
        o.output = "cannot start " + args[0];
        return o;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (SY_seconds_since_epoch() > started + timeout) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    o.wall = SY_seconds_since_epoch() - started;
    o.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.err = read_all(dir + "/err");
    o.output = read_all(dir + "/out") + o.err;
    return o;
}

struct enqueued {
    double hz = 0, seconds = 0, start = 0;   // start: when it was due (the call's time when "now")
};

std::vector<enqueued> read_log(const std::string &path) {
    std::ifstream log(path);
    std::vector<enqueued> tones;
    double hz = 0, seconds = 0, start = 0, called = 0;
    while (log >> hz >> seconds >> start >> called) tones.push_back({hz, seconds, start < 0 ? called : start});
    std::stable_sort(tones.begin(), tones.end(),
                     [](const enqueued &a, const enqueued &b) { return a.start < b.start; });
    return tones;
}

class scratch_dir {
public:
    scratch_dir() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/sytone-readme-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
        path = pattern;
    }
    ~scratch_dir() { std::filesystem::remove_all(path); }
    std::string path;
};

class readme_program : public testing::TestWithParam<code_block> {};

TEST_P(readme_program, compiles_runs_and_plays_what_it_enqueues) {
    const code_block &block = GetParam();
    scratch_dir dir;
    const std::string source = dir.path + (block.cpp ? "/program.cpp" : "/program.c");
    const std::string program = dir.path + "/program";
    std::ofstream(source) << block.text;

    std::vector<std::string> compile{block.cpp ? CXX_COMPILER : C_COMPILER, block.cpp ? "-std=c++20" : "-std=c99",
                                     "-Wall", "-Wextra", "-pedantic", "-Werror"};
    for (const std::string &flag : words_of(SANITIZE_FLAGS)) compile.push_back(flag);
    for (const std::string &word :
         {std::string("-I") + HEADER_DIR, source, std::string("-o"), program, std::string("-L") + LIBRARY_DIR,
          std::string("-Wl,-rpath,") + LIBRARY_DIR, std::string("-Wl,--wrap=SY_enqueue_tone"),
          std::string(ENQUEUE_LOG_LIBRARY), std::string("-lsy"), std::string("-lln"), std::string("-lpl")}) {
        compile.push_back(word);
    }
    const outcome built = run(compile, dir.path, 120);
    ASSERT_EQ(built.status, 0) << "the README's block at line " << block.line << " does not compile:\n"
                               << built.output;

    init_player_once();   // so that the recorder's start is not the first PortAudio use of this process
    const std::string log = dir.path + "/enqueued";
    setenv("SYTONE_ENQUEUE_LOG", log.c_str(), 1);
    judge_take([&] {
        std::remove(log.c_str());
        recorder rec;
        const outcome ran = run({program}, dir.path, 30);
        const recording r = rec.stop();
        ASSERT_EQ(ran.status, 0) << "the program at line " << block.line << " (killed after 30 s: 137):\n"
                                 << ran.output;
        EXPECT_EQ(ran.err, "");

        const std::vector<enqueued> tones = read_log(log);
        ASSERT_FALSE(tones.empty()) << "the program at line " << block.line << " enqueued no tone";
        for (std::size_t i = 1; i < tones.size(); ++i) {
            ASSERT_GE(tones[i].start - (tones[i - 1].start + tones[i - 1].seconds), 0.02)
                << "tones " << i - 1 << " and " << i << " of the program at line " << block.line
                << " are less than 20 ms apart: the test cannot tell them apart";
        }
        const std::vector<burst> heard = find_bursts(r.left);
        ASSERT_EQ(heard.size(), tones.size()) << "the program at line " << block.line;
        for (std::size_t i = 0; i < tones.size(); ++i) {
            const auto fade = static_cast<std::size_t>(0.05 * record_rate);
            EXPECT_NEAR(frequency(r.left, heard[i].onset + fade, heard[i].end - fade), tones[i].hz, tones[i].hz * 0.01)
                << "tone " << i;
            EXPECT_NEAR(heard[i].length() / record_rate, tones[i].seconds, 0.003) << "tone " << i;
        }
        if (!sanitized) {
            EXPECT_LT(ran.cpu, 0.5 * ran.wall) << "the program spins: it used " << ran.cpu << " s of CPU in "
                                               << ran.wall << " s";
        }
        std::printf("README line %d: %zu tones heard; the program used %.2f s of CPU in %.2f s\n", block.line,
                    heard.size(), ran.cpu, ran.wall);
    });
    unsetenv("SYTONE_ENQUEUE_LOG");
}

INSTANTIATE_TEST_SUITE_P(readme, readme_program, testing::ValuesIn(programs()),
                         [](const testing::TestParamInfo<code_block> &info) {
                             return std::string(info.param.cpp ? "cpp" : "c") + "_at_line_" +
                                    std::to_string(info.param.line);
                         });

// Every note of the score is heard at its pitch from the end of its
// fade-in to the start of its fade-out, counted from the first onset.
void expect_every_note_whole(const std::vector<float> &signal, std::size_t onset, const sy_play::score &s, double level) {
    const sy_play::pitch_table pitches({});
    const double fade = 0.05, half_window = 0.04;
    for (const sy_play::note &n : s.notes) {
        const double hz = pitches.hz(n.semitones);
        const double from = n.start + fade + half_window, to = n.start + n.seconds - fade - half_window;
        for (const double t : {from, (from + to) / 2, to}) {
            EXPECT_GT(amplitude_around(signal, hz, static_cast<double>(onset) + t * record_rate), 0.7 * level)
                << sy_play::pitch_name(n.semitones, true) << " at " << n.start << " s, " << t - n.start << " s into it";
        }
    }
}

// The README's scores, rendered with -o and played live in the shared mode:
// every note heard whole in both.
TEST(readme, sy_play_scores_play_every_note_whole) {
    const std::vector<code_block> scores = read_code_blocks(true);
    ASSERT_FALSE(scores.empty()) << "the README shows no sy-play score";
    const std::string dir = std::filesystem::temp_directory_path() / ("readme-score-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (const code_block &block : scores) {
        SCOPED_TRACE("the score at README line " + std::to_string(block.line));
        const std::string file = dir + "/score.txt";
        std::ofstream(file) << block.text;
        sy_play::score_parser parser({});
        sy_play::parse_text(block.text, parser);
        const sy_play::score s = parser.take();
        ASSERT_GT(s.voices, 1u);
        const double gain = 0.25;   // -12 dB: three voices stay below full scale
        const std::string command = std::string(SY_PLAY_PATH) + " -q -g -12.0412 -o " + dir + "/score.wav -f " + file;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const sy_play_test::wav rendered = sy_play_test::read_wav(dir + "/score.wav");
        expect_every_note_whole(rendered.left, 0, s, gain);

        judge_take([&] {
            recorder rec;
            const std::string live = std::string(SY_PLAY_PATH) + " -q -g -12.0412 --output-mode shared -f " + file;
            ASSERT_EQ(std::system(live.c_str()), 0) << live;
            const recording r = rec.stop();
            const std::vector<burst> heard = find_bursts(r.left);
            ASSERT_FALSE(heard.empty());
            expect_every_note_whole(r.left, heard[0].onset, s, gain);
        });
    }
    std::filesystem::remove_all(dir);
}

// A README whose programs all lost their fences would leave nothing to run.
TEST(readme, has_a_c_and_a_cpp_program) {
    const std::vector<code_block> found = programs();
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const code_block &b) { return !b.cpp; }));
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const code_block &b) { return b.cpp; }));
}

}  // namespace
