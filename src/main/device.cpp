// The rule that picks the output device, over a list of devices.
#include "device.h"

#include <algorithm>

namespace sytone::detail {
namespace {

std::string quoted_names(const std::vector<const output_device *> &devices) {
    std::string text;
    for (const output_device *device : devices) {
        if (!text.empty()) text += ", ";
        text += '"' + device->name + '"';
    }
    // Even an empty name adds its two quotes, so the text is empty only when the list is.
    return text.empty() ? "none" : text;
}

// The pointers lead into outputs, so they hold only while that vector lives unchanged.
std::vector<const output_device *> all_of(const std::vector<output_device> &outputs) {
    std::vector<const output_device *> all;
    for (const output_device &device : outputs) all.push_back(&device);
    return all;
}

}  // namespace

device_choice device_named(const std::vector<output_device> &outputs, std::string_view wanted) {
    const auto exact = std::find_if(outputs.begin(), outputs.end(),
                                    [wanted](const output_device &device) { return device.name == wanted; });
    // A whole name wins before parts are looked at: with outputs "hw" and "hw:1", asking for "hw"
    // gives the first instead of an ambiguity. Of two equal names, the earlier in the list is
    // taken.
    if (exact != outputs.end()) return {exact->index, {}};
    std::vector<const output_device *> containing;
    for (const output_device &device : outputs) {
        // The match is case-sensitive, and an empty wanted would match every name; choose_device
        // keeps that case out.
        if (device.name.find(wanted) != std::string::npos) containing.push_back(&device);
    }
    if (containing.size() == 1) return {containing.front()->index, {}};
    const std::string asked = "SYTONE_DEVICE \"" + std::string(wanted) + "\"";
    if (containing.empty()) {
        return {-1, asked + " names no output device; the output devices: " + quoted_names(all_of(outputs))};
    }
    return {-1, asked + " is part of the names of several output devices (" + quoted_names(containing) +
                    "); give one whole name"};
}

device_choice choose_device(const std::vector<output_device> &outputs, int default_index, const char *wanted,
                            const std::function<bool(const output_device &)> &reaches_pipewire_through_pulse) {
    // A name that fits nothing comes back as a problem, with no fall back to the default.
    if (wanted != nullptr && *wanted != '\0') return device_named(outputs, wanted);
    // An index is not a position in outputs: portaudio_outputs leaves out devices without output
    // channels, so indices can have gaps.
    const auto by_index = [&outputs](int index) {
        return std::find_if(outputs.begin(), outputs.end(),
                            [index](const output_device &device) { return device.index == index; });
    };
    const auto default_device = by_index(default_index);
    if (default_device == outputs.end()) return {-1, "there is no default output device"};
    const auto pipewire = std::find_if(outputs.begin(), outputs.end(), [](const output_device &device) {
        return device.name == pipewire_device_name;
    });
    // The question comes last because answering it can mean loading libpulse and waiting for a
    // server.
    if (pipewire != outputs.end() && pipewire != default_device && reaches_pipewire_through_pulse(*default_device)) {
        return {pipewire->index, {}};
    }
    return {default_device->index, {}};
}

}  // namespace sytone::detail
