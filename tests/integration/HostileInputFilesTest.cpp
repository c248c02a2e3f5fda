// Every program over each file it reads, as a user meets them: each file in turn is a FIFO, a
// link to /dev/zero, a folder, a file cut short and a file of garbage. Each time the program
// either goes on (the panel: its window opens and it stays up) or ends with status 1 within 5 s,
// its memory stays bounded, what it says names the file, and SIGTERM ends what goes on.

#include "ChildProcess.h"
#include "UserFolders.h"
#include "WavBytes.h"
#include "WindowSearch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::run_program;

constexpr auto kEndLimit = 5s;
constexpr long kMostKiB = 512 * 1024; // far above any program's own need, far below an endless read

std::string tool(const std::string& name) { return testing_support::program_on_path(name); }

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

//==== Good files, which a truncated file is cut from

std::string be32(uint32_t v) { return { char(v >> 24), char(v >> 16), char(v >> 8), char(v) }; }

std::string png_chunk(const std::string& type, const std::string& data)
{
    const std::string typed = type + data;
    const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()));
    return be32(uint32_t(data.size())) + typed + be32(uint32_t(crc));
}

// An RGBA PNG that states `side` x `side` pixels and holds `rows` rows of them.
std::string rgba_png(uint32_t side, uint32_t rows)
{
    std::string raw;
    for (uint32_t y = 0; y < rows; ++y) {
        raw += '\0';
        for (uint32_t x = 0; x < side * 4; ++x)
            raw += char((x * 7 + y * 13) & 0xFF);
    }
    uLongf size = compressBound(uLong(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
    packed.resize(size);
    return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", be32(side) + be32(side) + std::string { 8, 6, 0, 0, 0 })
        + png_chunk("IDAT", packed) + png_chunk("IEND", "");
}

// An 80 x 80 picture with some texture, so that it is more than a few bytes.
std::string logo_png() { return rgba_png(80, 80); }

// A second of 16-bit stereo at 48 kHz.
std::string sound_wav()
{
    std::vector<double> samples;
    for (uint32_t i = 0; i < 2 * 48000; ++i)
        samples.push_back(double(int16_t(i * 37)));
    return testing_support::WavBytes(testing_support::WavCoding::kInteger, 16, 2, 48000, samples);
}

std::string settings_xml(const std::string& name, const std::string& value)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n  <VALUE name=\"" + name + "\" val=\"" + value
        + "\"/>\n</PROPERTIES>\n";
}

// Cut in half, its first line is cut.
const char* const kSetup = "zelk-midi-setup 1\nnext-id 5\n";

//==== What stands at the path

enum class Kind { fifo, dev_zero, folder, truncated, garbage, huge_picture };

const char* name_of(Kind kind)
{
    switch (kind) {
    case Kind::fifo: return "FIFO";
    case Kind::dev_zero: return "DevZero";
    case Kind::folder: return "Folder";
    case Kind::truncated: return "Truncated";
    case Kind::garbage: return "Garbage";
    case Kind::huge_picture: return "HugePicture";
    }
    return "";
}

bool make(Kind kind, const std::string& path, const std::string& good)
{
    switch (kind) {
    case Kind::fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case Kind::dev_zero: return ::symlink("/dev/zero", path.c_str()) == 0;
    case Kind::folder: return ::mkdir(path.c_str(), 0700) == 0;
    case Kind::truncated: write_file(path, good.substr(0, good.size() / 2 + 1)); return true;
    case Kind::huge_picture: write_file(path, rgba_png(50000, 2)); return true; // 10 GB once decoded
    case Kind::garbage: {
        std::string bytes;
        uint32_t state = 12345;
        for (int i = 0; i < 4096; ++i) {
            state = state * 1103515245 + 12345;
            bytes += char(state >> 16);
        }
        write_file(path, bytes);
        return true;
    }
    }
    return false;
}

//==== The table: each program and each file it reads

struct World {
    std::string dir;
    std::string midi_bundle() const { return dir + "/bundle"; }
};

enum class Program { panel, midiserver, audio, lsbom };

struct Row {
    const char* name;
    Program program;
    std::function<std::string(const World&)> file;          // the file given each kind
    std::function<std::vector<std::string>(const World&)> args; // after the program's path
    std::function<std::string()> good;                       // what a truncated file is cut from
    bool needs_host;                                         // read once a mixer is there
    bool picture = false;  // also given a picture that states 50000 x 50000 pixels
};

const std::string kBuiltBundle = ZELK_MIDI_PLUGIN_DIR;

std::string built_description()
{
    std::ifstream in(kBuiltBundle + "/Info.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const Row kRows[] = {
    { "PanelLogo", Program::panel, [](const World& w) { return w.dir + "/resources/logo.png"; },
      [](const World&) { return std::vector<std::string> {}; }, logo_png, false, true },
    { "PanelDefaults", Program::panel, [](const World& w) { return w.dir + "/resources/cpl.defs"; },
      [](const World&) { return std::vector<std::string> {}; }, [] { return settings_xml("vendorInfo1", "Zelk"); }, false },
    { "PanelWindowSettings", Program::panel, [](const World& w) { return w.dir + "/config/ZelkFireWire.settings"; },
      [](const World&) { return std::vector<std::string> {}; }, [] { return settings_xml("mainWindowPos", "10 10 700 640"); }, false },
    { "PanelMixerSettings", Program::panel,
      [](const World& w) { return w.dir + "/config/Preferences/ZelkFireWire/ZelkFireWire.eap.settings"; },
      [](const World&) { return std::vector<std::string> {}; }, [] { return settings_xml("0002C3A100000001.name", "A"); }, true },
    { "MidiServerSetup", Program::midiserver, [](const World& w) { return w.dir + "/midi/setup"; },
      [](const World& w) { return std::vector<std::string> { "--setup", w.dir + "/midi/setup", "--no-bundle", "run" }; },
      [] { return std::string(kSetup); }, false },
    { "MidiServerBundleInfo", Program::midiserver, [](const World& w) { return w.midi_bundle() + "/Info.txt"; },
      [](const World& w) {
          return std::vector<std::string> { "--setup", w.dir + "/midi/setup", "--bundle", w.midi_bundle(), "run" };
      },
      built_description, false },
    // The uninstaller reads an installed package's bill of materials through this helper.
    { "LsbomBillOfMaterials", Program::lsbom, [](const World& w) { return w.dir + "/Archive.bom"; },
      [](const World& w) { return std::vector<std::string> { "-s", w.dir + "/Archive.bom" }; },
      [] { return std::string("ZELKBOM 1\n"); }, false },
    { "AudioPlayInput", Program::audio, [](const World& w) { return w.dir + "/in.wav"; },
      [](const World& w) { return std::vector<std::string> { "play", w.dir + "/in.wav" }; }, sound_wav, false },
};

const char* path_of(Program program)
{
    switch (program) {
    case Program::panel: return ZELK_CPL;
    case Program::midiserver: return ZELKFW_MIDISERVER;
    case Program::audio: return ZELKFW_AUDIO;
    case Program::lsbom: return ZELK_LSBOM;
    }
    return "";
}

long high_water_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

struct Param {
    size_t row;
    Kind kind;
};

void PrintTo(const Param& param, std::ostream* os)
{
    *os << kRows[param.row].name << name_of(param.kind);
}

std::string ParamName(const testing::TestParamInfo<Param>& info)
{
    return std::string(kRows[info.param.row].name) + name_of(info.param.kind);
}

std::vector<Param> all_params()
{
    std::vector<Param> params;
    for (size_t row = 0; row < std::size(kRows); ++row) {
        for (Kind kind : { Kind::fifo, Kind::dev_zero, Kind::folder, Kind::truncated, Kind::garbage })
            params.push_back({ row, kind });
        if (kRows[row].picture)
            params.push_back({ row, Kind::huge_picture });
    }
    return params;
}

class HostileInputFilesTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zelk-hostile-input-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        world.dir = pattern;
        ASSERT_TRUE(testing_support::make_user_folders(world.dir));
        ASSERT_EQ(::mkdir(world.midi_bundle().c_str(), 0700), 0);
        ASSERT_EQ(::symlink((kBuiltBundle + "/ZelkFireWireMIDIDriver.so").c_str(),
                            (world.midi_bundle() + "/ZelkFireWireMIDIDriver.so").c_str()), 0);
        env = testing_support::user_env(world.dir);
    }

    void TearDown() override
    {
        program.reset();
        kernel.reset();
        if (xserver)
            xserver->stop(SIGTERM, 5s);
        run_program({ tool("rm"), "-rf", world.dir }, 10s);
    }

    // An X server of the test's own for the panel, as the panel's other end-to-end tests start it.
    void start_display()
    {
        xserver = std::make_unique<ChildProcess>(
            std::vector<std::string> { tool("Xvfb"), "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset" });
        ASSERT_TRUE(xserver->wait_for_stdout_until([](const std::string& out) { return out.find('\n') != std::string::npos; }, 20s))
            << xserver->err();
        env.push_back("DISPLAY=:" + xserver->out().substr(0, xserver->out().find('\n')));
    }

    World world;
    std::vector<std::string> env;
    std::unique_ptr<ChildProcess> xserver, kernel, program;
};

TEST_P(HostileInputFilesTest, TheProgramGoesOnOrEndsAndNamesTheFile)
{
    const Row& row = kRows[GetParam().row];
    const std::string file = row.file(world);
    ASSERT_TRUE(make(GetParam().kind, file, row.good())) << file;
    // The bundle's own description, unless it is the file under attack.
    struct stat status {};
    if (::lstat((world.midi_bundle() + "/Info.txt").c_str(), &status) != 0)
        write_file(world.midi_bundle() + "/Info.txt", built_description());
    if (row.program == Program::panel) {
        ASSERT_NO_FATAL_FAILURE(start_display());
    }
    if (row.needs_host) {
        kernel = std::make_unique<ChildProcess>(std::vector<std::string> { ZELKFW_KERNELD, "--mixers", "zelk-i" }, env);
        ASSERT_TRUE(kernel->wait_for_stdout("ready", 20s)) << kernel->err();
    }

    std::vector<std::string> argv { path_of(row.program) };
    for (const std::string& arg : row.args(world))
        argv.push_back(arg);
    program = std::make_unique<ChildProcess>(argv, env);

    if (row.program == Program::panel) {
        // Goes on: the window opens, the refusal is said, and the panel stays up.
        const auto shown = testing_support::wait_for_windows("Zelk-i Control", env, 20s);
        ASSERT_TRUE(shown.ok) << shown.why << "\nexit " << program->stop(SIGKILL, 5s) << "\n" << program->err();
        EXPECT_TRUE(program->wait_for_stderr(file, 20s)) << program->err();
        EXPECT_EQ(program->wait(500ms), -1) << program->err();
        const long high_water = high_water_kib(program->pid());
        EXPECT_GT(high_water, 0);
        EXPECT_LT(high_water, kMostKiB);
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(program->stop(SIGTERM, kEndLimit), 0) << program->err();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, kEndLimit);
    } else {
        const int status = program->wait(kEndLimit);
        if (status == -1) {
            EXPECT_NE(program->stop(SIGTERM, kEndLimit), -1) << "SIGTERM does not end it either";
        }
        EXPECT_EQ(status, 1) << program->err();
        EXPECT_LT(program->high_water_kib(), kMostKiB);
    }
    // The file is named, and a refusal said once.
    const std::string& said = program->err();
    EXPECT_NE(said.find(file), std::string::npos) << said;
    const std::string refused = file + " refused (";
    EXPECT_EQ(said.find(refused), said.rfind(refused)) << "refused more than once: " << said;
}

INSTANTIATE_TEST_SUITE_P(EveryProgramEveryFile, HostileInputFilesTest, ::testing::ValuesIn(all_params()), ParamName);

} // namespace
