// zelkfw-audio: a Core Audio client of the driver's engine in zelkfw-kerneld. Plays a WAV file,
// records one, or both at once (the round trip through a loopback mixer).

#include <zelk_audio/EngineTransport.h>
#include <zelk_audio/IOKitEngineTransport.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "AudioSession.h"
#include "Wav.h"

namespace {

using zelkfw_audio::AudioSession;
using zelkfw_audio::SessionResult;
using zelkfw_audio::WavAudio;

constexpr const char* kUsage =
    "usage: zelkfw-audio [--socket P] [--wait S] COMMAND\n"
    "  play F.wav                       play a WAV file (16/24/32-bit PCM) at its rate\n"
    "  record F.wav --seconds N         record N seconds (24-bit WAV) at the engine's rate\n"
    "         [--channels C] [--rate R]   C input channels (default 2); ask for rate R first\n"
    "  loop IN.wav OUT.wav [--tail S]   play IN and record OUT from the same start, S seconds\n"
    "                                   longer than IN (default 1), with IN's channel count\n"
    "--socket sets the kernel socket (ZELKFW_KERNEL_SOCKET); --wait the seconds to wait for the\n"
    "engine and its streams (default 20).\n";

constexpr const char* kEngineClass = "ZelkFireWireAudioEngine";
constexpr uint64_t kSecond = 1000000000ull;

int usage()
{
    std::cerr << kUsage;
    return 2;
}

bool parse_number(const std::string& text, double* value)
{
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0' && *value >= 0;
}

// The engine appears once the kernel host has a device: retried until `wait_s` pass.
std::unique_ptr<zelk_audio::IOKitEngineTransport> open_engine(zelk_audio::HostClock& clock, double wait_s)
{
    const uint64_t deadline = clock.now_ns() + uint64_t(wait_s * kSecond);
    for (;;) {
        std::unique_ptr<zelk_audio::IOKitEngineTransport> transport;
        const int32_t result = zelk_audio::IOKitEngineTransport::open(kEngineClass, &transport);
        if (result == 0)
            return transport;
        if (clock.now_ns() >= deadline) {
            std::fprintf(stderr, "zelkfw-audio: no engine (0x%08X)\n", uint32_t(result));
            return nullptr;
        }
        clock.sleep_until_ns(clock.now_ns() + 100000000ull);
    }
}

void report(const SessionResult& r, uint32_t rate)
{
    std::printf("rate %u played %llu recorded %llu late %llu lost %llu restarts %llu\n", rate,
                static_cast<unsigned long long>(r.played), static_cast<unsigned long long>(r.recorded),
                static_cast<unsigned long long>(r.late_output_cycles), static_cast<unsigned long long>(r.lost_cycles),
                static_cast<unsigned long long>(r.engine_restarts));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    double wait_s = 20;
    double seconds = -1;
    double tail = 1;
    double channels = 2;
    double rate = 0;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        double* number = arg == "--wait" ? &wait_s
            : arg == "--seconds"          ? &seconds
            : arg == "--tail"             ? &tail
            : arg == "--channels"         ? &channels
            : arg == "--rate"             ? &rate
                                          : nullptr;
        if (arg == "--socket" && has_value) {
            ::setenv("ZELKFW_KERNEL_SOCKET", argv[++i], 1);
        } else if (number && has_value) {
            if (!parse_number(argv[++i], number))
                return usage();
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty())
        return usage();
    const std::string& command = words[0];
    const bool play = command == "play" && words.size() == 2;
    const bool record = command == "record" && words.size() == 2 && seconds > 0;
    const bool loop = command == "loop" && words.size() == 3;
    if (!play && !record && !loop)
        return usage();

    WavAudio input;
    if (play || loop) {
        if (std::string error = zelkfw_audio::ReadWav(words[1], &input); !error.empty()) {
            std::fprintf(stderr, "zelkfw-audio: %s\n", error.c_str());
            return 1;
        }
    }

    zelk_audio::SteadyHostClock clock;
    std::unique_ptr<zelk_audio::IOKitEngineTransport> transport = open_engine(clock, wait_s);
    if (!transport)
        return 1;
    AudioSession session(*transport, clock);
    const uint32_t wanted = play || loop ? input.rate : uint32_t(rate);
    if (std::string error = session.Prepare(wanted, uint64_t(wait_s * kSecond)); !error.empty()) {
        std::fprintf(stderr, "zelkfw-audio: %s\n", error.c_str());
        return 1;
    }

    WavAudio recorded;
    uint64_t record_frames = 0;
    uint32_t record_channels = 0;
    if (record) {
        record_frames = uint64_t(seconds * session.Rate());
        record_channels = uint32_t(channels);
    } else if (loop) {
        record_frames = input.frames() + uint64_t(tail * session.Rate());
        record_channels = input.channels;
    }
    std::printf("zelkfw-audio: running at %u Hz\n", session.Rate());
    std::fflush(stdout);

    SessionResult result;
    const std::string error =
        session.Run(play || loop ? &input : nullptr, record_frames, record_channels, record || loop ? &recorded : nullptr,
                    &result);
    report(result, session.Rate());
    if (!error.empty())
        std::fprintf(stderr, "zelkfw-audio: %s\n", error.c_str());
    if ((record || loop) && result.recorded > 0) {
        if (std::string written = zelkfw_audio::WriteWav(words[record ? 1 : 2], recorded); !written.empty()) {
            std::fprintf(stderr, "zelkfw-audio: %s\n", written.c_str());
            return 1;
        }
    }
    if (!error.empty())
        return 1;
    return 0;
}
