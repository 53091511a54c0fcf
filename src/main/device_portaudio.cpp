// The output device and the callback threads' scheduling, over PortAudio,
// ALSA's configuration and (to tell PipeWire's pulse server from
// PulseAudio) libpulse, loaded only when that question arises.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <pa_linux_alsa.h>
#include <portaudio.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "device.h"
#include "timing.h"

namespace sytone::detail {
namespace {

// The type of ALSA's default pcm: "pulse" where PulseAudio's plugin has it
// (its configuration hook gives it the default whenever a server speaking
// PulseAudio's protocol answers), "pipewire" where PipeWire's has it.
std::string alsa_default_type() {
    snd_config_t *pcm = nullptr;
    if (snd_config_update() < 0 || snd_config == nullptr ||
        snd_config_search_definition(snd_config, "pcm", "default", &pcm) < 0) {
        return {};
    }
    std::string type;
    snd_config_t *node = nullptr;
    const char *text = nullptr;
    if (snd_config_search(pcm, "type", &node) >= 0 && snd_config_get_string(node, &text) >= 0) type = text;
    snd_config_delete(pcm);
    return type;
}

// The name the pulse server gives itself ("PulseAudio (on PipeWire 0.3.65)"
// from pipewire-pulse), asked as the pulse plugin would reach it; empty
// when libpulse or the server is not there, or takes longer than
// timing::pulse_server_answer to answer.
std::string pulse_server_name() {
    void *lib = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return {};
#define SYTONE_PULSE_CALL(f) const auto f##_call = reinterpret_cast<decltype(&::f)>(dlsym(lib, #f))
    SYTONE_PULSE_CALL(pa_mainloop_new);
    SYTONE_PULSE_CALL(pa_mainloop_get_api);
    SYTONE_PULSE_CALL(pa_mainloop_prepare);
    SYTONE_PULSE_CALL(pa_mainloop_poll);
    SYTONE_PULSE_CALL(pa_mainloop_dispatch);
    SYTONE_PULSE_CALL(pa_mainloop_free);
    SYTONE_PULSE_CALL(pa_context_new);
    SYTONE_PULSE_CALL(pa_context_connect);
    SYTONE_PULSE_CALL(pa_context_get_state);
    SYTONE_PULSE_CALL(pa_context_get_server_info);
    SYTONE_PULSE_CALL(pa_context_disconnect);
    SYTONE_PULSE_CALL(pa_context_unref);
    SYTONE_PULSE_CALL(pa_operation_unref);
#undef SYTONE_PULSE_CALL
    std::string name;
    if (pa_mainloop_new_call == nullptr || pa_mainloop_get_api_call == nullptr || pa_mainloop_prepare_call == nullptr ||
        pa_mainloop_poll_call == nullptr || pa_mainloop_dispatch_call == nullptr || pa_mainloop_free_call == nullptr ||
        pa_context_new_call == nullptr || pa_context_connect_call == nullptr || pa_context_get_state_call == nullptr ||
        pa_context_get_server_info_call == nullptr || pa_context_disconnect_call == nullptr ||
        pa_context_unref_call == nullptr || pa_operation_unref_call == nullptr) {
        dlclose(lib);
        return name;
    }
    pa_mainloop *loop = pa_mainloop_new_call();
    pa_context *context = loop == nullptr ? nullptr : pa_context_new_call(pa_mainloop_get_api_call(loop), "sytone");
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(timing::pulse_server_answer);
    // One round of the loop, waiting timing::pulse_server_poll at most;
    // false past the deadline.
    const auto turn = [&] {
        constexpr int poll_us = static_cast<int>(timing::pulse_server_poll * 1e6);
        if (pa_mainloop_prepare_call(loop, poll_us) < 0 || pa_mainloop_poll_call(loop) < 0) return false;
        pa_mainloop_dispatch_call(loop);
        return std::chrono::steady_clock::now() < deadline;
    };
    if (context != nullptr && pa_context_connect_call(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        pa_context_state_t state;
        while ((state = pa_context_get_state_call(context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) && turn()) {
        }
        bool answered = false;
        struct reply {
            std::string *name;
            bool *answered;
        } r{&name, &answered};
        pa_operation *asking =
            state != PA_CONTEXT_READY
                ? nullptr
                : pa_context_get_server_info_call(
                      context,
                      [](pa_context *, const pa_server_info *info, void *user) {
                          auto *r = static_cast<reply *>(user);
                          if (info != nullptr && info->server_name != nullptr) *r->name = info->server_name;
                          *r->answered = true;
                      },
                      &r);
        while (asking != nullptr && !answered && turn()) {
        }
        if (asking != nullptr) pa_operation_unref_call(asking);
        pa_context_disconnect_call(context);
    }
    if (context != nullptr) pa_context_unref_call(context);
    if (loop != nullptr) pa_mainloop_free_call(loop);
    // libpulse stays loaded: it leaves thread-local state behind.
    return name;
}

// PulseAudio's plugin holds the default device and the pulse server is
// PipeWire's.
bool reaches_pipewire_through_pulse(const output_device &default_device) {
    const bool through_pulse =
        default_device.name == "pulse" || (default_device.name == "default" && alsa_default_type() == "pulse");
    return through_pulse && pulse_server_name().find("PipeWire") != std::string::npos;
}

const device_choice &process_choice() {
    static const device_choice choice = choose_output_device();
    return choice;
}

// Whether this process may give a thread real-time scheduling: tried once
// on a thread of its own, which ends at once.
bool realtime_allowed() {
    static const bool allowed = [] {
        bool result = false;
        std::thread probe([&result] {
            sched_param parameters{};
            parameters.sched_priority = 1;
            result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
        });
        probe.join();
        return result;
    }();
    return allowed;
}

}  // namespace

std::vector<output_device> portaudio_outputs() {
    std::vector<output_device> outputs;
    const int count = Pa_GetDeviceCount();
    for (int index = 0; index < count; ++index) {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(index);
        if (info != nullptr && info->maxOutputChannels > 0 && info->name != nullptr) {
            outputs.push_back({index, info->name});
        }
    }
    return outputs;
}

device_choice choose_output_device() {
    const PaDeviceIndex default_index = Pa_GetDefaultOutputDevice();
    return choose_device(portaudio_outputs(), default_index == paNoDevice ? -1 : default_index,
                         std::getenv("SYTONE_DEVICE"), reaches_pipewire_through_pulse);
}

int output_device_index() {
    const device_choice &choice = process_choice();
    return choice.index < 0 ? paNoDevice : choice.index;
}

int report_missing_device() {
    const device_choice &choice = process_choice();
    // The choice is made once a process, and so is the line saying why it
    // failed: the open ahead of a tone and the one at its start both fail.
    static bool reported = false;
    if (!std::exchange(reported, true)) std::fprintf(stderr, "sytone: %s\n", choice.problem.c_str());
    const char *wanted = std::getenv("SYTONE_DEVICE");
    return wanted != nullptr && *wanted != '\0' ? paInvalidDevice : paDeviceUnavailable;
}

bool is_pipewire_route(int device) {
    static int asked = paNoDevice;
    static bool answer = false;
    if (device != asked) {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(device);
        const std::string name = info != nullptr && info->name != nullptr ? info->name : "";
        answer = name == pipewire_device_name || (name == "default" && alsa_default_type() == "pipewire");
        asked = device;
    }
    return answer;
}

void list_output_devices(std::FILE *out) {
    const device_choice choice = choose_output_device();
    const PaDeviceIndex default_index = Pa_GetDefaultOutputDevice();
    for (const output_device &device : portaudio_outputs()) {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(device.index);
        const PaHostApiInfo *api = Pa_GetHostApiInfo(info->hostApi);
        std::fprintf(out, "%s %s  (%s%s)\n", device.index == choice.index ? "*" : " ", device.name.c_str(),
                     api != nullptr && api->name != nullptr ? api->name : "?",
                     device.index == default_index ? ", PortAudio's default" : "");
    }
    if (choice.index < 0) std::fprintf(out, "no device: %s\n", choice.problem.c_str());
}

namespace {

bool realtime_for(int device) {
    const PaDeviceInfo *info = Pa_GetDeviceInfo(device);
    const PaHostApiInfo *api = info == nullptr ? nullptr : Pa_GetHostApiInfo(info->hostApi);
    return api != nullptr && api->type == paALSA && realtime_allowed();
}

}  // namespace

void prefer_realtime(PaStream *stream, int device) {
    // The call takes any stream for one of ALSA's: ask the host API first.
    if (realtime_for(device)) PaAlsa_EnableRealtimeScheduling(stream, 1);
}

realtime_while_opening::realtime_while_opening(int device) {
    sched_param own{};
    if (!realtime_for(device) || pthread_getschedparam(pthread_self(), &policy_, &own) != 0) return;
    if (policy_ == SCHED_FIFO || policy_ == SCHED_RR) return;   // real-time already: leave it be
    priority_ = own.sched_priority;
    sched_param raised{};
    raised.sched_priority = 1;
    raised_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &raised) == 0;
}

realtime_while_opening::~realtime_while_opening() {
    if (!raised_) return;
    sched_param own{};
    own.sched_priority = priority_;
    pthread_setschedparam(pthread_self(), policy_, &own);
}

}  // namespace sytone::detail
