// What a client's short device session costs the kernel host in wake-ups: a meter poll opens a
// mixer, reads two blocks of registers and closes it again, many times a second. The host's
// voluntary context switches (all its threads) over many such cycles are counted; a busy machine
// adds involuntary switches, not voluntary ones, so the count holds under load.

#include "ChildProcess.h"

#include <firewire_user/FireWireUserWire.h>
#include <ipc/Channel.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>

using namespace std::chrono_literals;
using testing_support::ChildProcess;

namespace {

constexpr int kCycles = 400;
// Each request wakes the connection's thread once, when it arrives; a read the device answers at
// once needs no other thread. Two wake-ups a cycle are left for the host's own timers, a bus
// thread that was busy when a read came, and a rare contended lock.
// Under the sanitizers every thread runs several times slower, so the bus thread is found busy
// more often; the bound still lies well under the 9.6 to 11.6 of a host that hops for each read.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kMostWakeupsPerCycle = 8.0;
#else
constexpr double kMostWakeupsPerCycle = 6.0;
#endif

constexpr uint16_t kRegisterAddressHi = 0xFFFF;
constexpr uint32_t kRegisterAddressLo = 0xE0000000;

// Voluntary context switches by thread ("name tid"), read from /proc.
std::map<std::string, long> wakeups_by_thread(pid_t pid)
{
    std::map<std::string, long> counts;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir)
        return counts;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                counts[name + " " + entry->d_name] = std::stol(line.substr(line.find(':') + 1));
    }
    ::closedir(dir);
    return counts;
}

long total(const std::map<std::string, long>& counts)
{
    long sum = 0;
    for (const auto& [thread, count] : counts)
        sum += count;
    return sum;
}

class DeviceReadWakeupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/kerneld-wakeups-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        for (const char* folder : { "/home", "/config", "/run" })
            ASSERT_EQ(::mkdir((m_dir + folder).c_str(), 0700), 0);
        const std::string socket = m_dir + "/kernel.sock";
        m_host = std::make_unique<ChildProcess>(
            std::vector<std::string> { ZELKFW_KERNELD, "--mixers", "zelk-i", "--log", m_dir + "/kernel.log" },
            std::vector<std::string> { "HOME=" + m_dir + "/home", "XDG_CONFIG_HOME=" + m_dir + "/config",
                                       "XDG_RUNTIME_DIR=" + m_dir + "/run", "ZELKFW_KERNEL_SOCKET=" + socket,
                                       "ZELKFW_SETTINGSD_SOCKET=" + m_dir + "/settingsd.sock" });
        ASSERT_TRUE(m_host->wait_for_stdout("zelkfw-kerneld: ready", 20s)) << m_host->err();
        ASSERT_TRUE(m_host->wait_for_stderr("Zelk-i Mixer guid:", 20s)) << m_host->err();
        std::smatch match;
        const std::string err = m_host->err();
        ASSERT_TRUE(std::regex_search(err, match, std::regex("Zelk-i Mixer guid:([0-9a-f]+)"))) << err;
        m_guid = std::stoull(match[1].str(), nullptr, 16);
        m_channel = ipc::Channel::connect(socket);
        ASSERT_TRUE(m_channel.valid());
    }
    void TearDown() override
    {
        m_channel = ipc::Channel();
        m_host.reset();
        std::system(("rm -rf -- '" + m_dir + "'").c_str());
    }

    int32_t call(const ipc::Message& request)
    {
        ipc::Message answer;
        if (!m_channel.send(request) || !m_channel.receive(answer) || answer.kind != fwuser_wire::kReply)
            return -1;
        ipc::BodyReader reader(answer.body);
        fwuser_wire::Reply reply;
        return fwuser_wire::decode(reader, reply) ? reply.result : -1;
    }

    // One meter poll: Open, Read, Read, Close. False at the first request that fails.
    bool poll_once()
    {
        constexpr uint32_t kInterface = 1;
        return call(fwuser_wire::encode(m_next++, fwuser_wire::Open { kInterface, m_guid })) == fwuser_wire::kSuccess
            && call(fwuser_wire::encode(m_next++, fwuser_wire::Read { kInterface, kRegisterAddressHi,
                                                                       kRegisterAddressLo, 64, false }))
            == fwuser_wire::kSuccess
            && call(fwuser_wire::encode(m_next++, fwuser_wire::Read { kInterface, kRegisterAddressHi,
                                                                       kRegisterAddressLo + 64, 4, false }))
            == fwuser_wire::kSuccess
            && call(fwuser_wire::encode(m_next++, fwuser_wire::Close { kInterface })) == fwuser_wire::kSuccess;
    }

    std::string m_dir;
    std::unique_ptr<ChildProcess> m_host;
    ipc::Channel m_channel;
    uint64_t m_guid = 0;
    uint32_t m_next = 1;
};

TEST_F(DeviceReadWakeupTest, OpenReadReadCloseWakesTheHostOnlyForTheHopsItNeeds)
{
    // Warm: the connection's thread and the driver's first work are behind us.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(poll_once());

    const auto before = wakeups_by_thread(m_host->pid());
    for (int i = 0; i < kCycles; ++i)
        ASSERT_TRUE(poll_once()) << "cycle " << i;
    const auto after = wakeups_by_thread(m_host->pid());

    std::ostringstream by_thread;
    for (const auto& [thread, count] : after) {
        auto it = before.find(thread);
        by_thread << "  " << thread << ": " << count - (it == before.end() ? 0 : it->second) << "\n";
    }
    const double per_cycle = double(total(after) - total(before)) / kCycles;
    RecordProperty("wakeups_per_cycle", std::to_string(per_cycle));
    EXPECT_LE(per_cycle, kMostWakeupsPerCycle) << "wake-ups by thread over " << kCycles << " cycles:\n"
                                               << by_thread.str();
}

} // namespace
