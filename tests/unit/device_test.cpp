// The rule that picks the output device, over lists of devices as PortAudio
// names them on desktops with PulseAudio's plugin, PipeWire's or both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device.h"

using sytone::detail::choose_device;
using sytone::detail::device_named;
using sytone::detail::output_device;

namespace {

// PortAudio's ALSA devices on a desktop with both plugins and a sound card.
const std::vector<output_device> desktop = {
    {0, "HDA Intel PCH: ALC892 Analog (hw:0,0)"},
    {1, "HDA Intel PCH: HDMI 0 (hw:0,3)"},
    {3, "pipewire"},
    {4, "pulse"},
    {5, "default"},
};

// Stands in for the question to the device where the rule must decide without it. ADD_FAILURE
// doesn't end the test, so the false returned lets the call finish and its result still be
// checked.
bool never_asked(const output_device &) {
    ADD_FAILURE() << "asked whether the default reaches PipeWire";
    return false;
}

}  // namespace

TEST(device_named, takes_the_exact_name_else_the_one_name_containing_it) {
    struct row {
        const char *wanted;
        int index;
    };
    const row rows[] = {
        {"pulse", 4},                                   // exact
        {"default", 5},                                 // exact, though "default" is in no other name
        {"ALC892", 0},                                  // part of one name
        {"HDMI", 1},
        {"(hw:0,3)", 1},
        {"HDA Intel PCH: ALC892 Analog (hw:0,0)", 0},   // whole
    };
    for (const row &r : rows) {
        const auto choice = device_named(desktop, r.wanted);
        // The index is the device's own number, not its place in the list: desktop has no device
        // 2, so "pulse", fourth in the list, must give 4 and not 3.
        EXPECT_EQ(choice.index, r.index) << r.wanted;
        EXPECT_EQ(choice.problem, "") << r.wanted;
    }
}

TEST(device_named, an_exact_name_wins_over_longer_names_containing_it) {
    // All three names contain "pipewire", so matching by part alone would find several. The exact
    // name sits between the longer ones, so taking the first or the last match fails too.
    const std::vector<output_device> outputs = {{0, "pipewire-extra"}, {1, "pipewire"}, {2, "my pipewire"}};
    EXPECT_EQ(device_named(outputs, "pipewire").index, 1);
}

TEST(device_named, a_name_matching_none_or_several_says_what_was_asked_and_what_exists) {
    const auto none = device_named(desktop, "usb");
    EXPECT_EQ(none.index, -1);
    EXPECT_EQ(none.problem,
              "SYTONE_DEVICE \"usb\" names no output device; the output devices: "
              "\"HDA Intel PCH: ALC892 Analog (hw:0,0)\", \"HDA Intel PCH: HDMI 0 (hw:0,3)\", \"pipewire\", "
              "\"pulse\", \"default\"");
    // "HDA" is part of devices 0 and 1, and the message lists just those two, while a name
    // matching none lists all five.
    const auto several = device_named(desktop, "HDA");
    EXPECT_EQ(several.index, -1);
    EXPECT_EQ(several.problem,
              "SYTONE_DEVICE \"HDA\" is part of the names of several output devices "
              "(\"HDA Intel PCH: ALC892 Analog (hw:0,0)\", \"HDA Intel PCH: HDMI 0 (hw:0,3)\"); give one whole name");
    // Names are matched as written.
    EXPECT_EQ(device_named(desktop, "Pulse").index, -1);
    EXPECT_EQ(device_named({}, "pulse").problem, "SYTONE_DEVICE \"pulse\" names no output device; the output devices: none");
}

TEST(choose_device, a_chosen_name_is_taken_as_it_is) {
    EXPECT_EQ(choose_device(desktop, 5, "pulse", never_asked).index, 4);
    // An unknown name gives -1 and doesn't fall back to the default, 5.
    EXPECT_EQ(choose_device(desktop, 5, "nothing such", never_asked).index, -1);
}

TEST(choose_device, with_nothing_chosen_pipewires_device_replaces_a_default_reaching_pipewire_through_pulse) {
    // The cast gives the list one element type; a bare nullptr beside a string literal would not
    // compile here.
    for (const char *wanted : {static_cast<const char *>(nullptr), ""}) {
        std::string asked_about;
        // Keeps the name it is asked about, to show that the question concerns the default (5) and
        // not the "pipewire" device (3) that may replace it.
        const auto choice = choose_device(desktop, 5, wanted, [&](const output_device &d) {
            asked_about = d.name;
            return true;
        });
        EXPECT_EQ(choice.index, 3);
        EXPECT_EQ(asked_about, "default");
        // With the answer false, the default stays although "pipewire" is in the list.
        EXPECT_EQ(choose_device(desktop, 5, wanted, [](const output_device &) { return false; }).index, 5);
    }
}

TEST(choose_device, with_nothing_chosen_the_default_stays_where_pipewires_device_is_not_or_is_the_default) {
    const std::vector<output_device> pulse_only = {{0, "pulse"}, {1, "default"}};
    // Neither case needs the question: the first list has no "pipewire" to switch to, and in the
    // second the default, 3, is that device already.
    EXPECT_EQ(choose_device(pulse_only, 1, nullptr, never_asked).index, 1);
    EXPECT_EQ(choose_device(desktop, 3, nullptr, never_asked).index, 3);
}

TEST(choose_device, no_default_output_is_a_problem) {
    // Device 3, "pipewire", is in this list, yet it doesn't stand in for a missing default.
    const auto choice = choose_device(desktop, -1, nullptr, never_asked);
    EXPECT_EQ(choice.index, -1);
    EXPECT_EQ(choice.problem, "there is no default output device");
    EXPECT_EQ(choose_device({}, -1, nullptr, never_asked).index, -1);
}
