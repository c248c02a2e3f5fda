// One control panel per user: a later start finds the running one, asks it to come to the front
// and gets no beacon; a beacon left behind by an ended program is taken over; any other file in
// its place is kept.

#include <InstanceBeacon.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

class InstanceBeaconTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zelk-beacon-XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        folder = pattern;
        if (const char* previous = std::getenv ("XDG_RUNTIME_DIR"))
            saved = previous;
        ::setenv ("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
    void TearDown() override
    {
        if (saved.empty())
            ::unsetenv ("XDG_RUNTIME_DIR");
        else
            ::setenv ("XDG_RUNTIME_DIR", saved.c_str(), 1);
        ::unlink (InstanceBeacon::socketPath().c_str());
        std::system (("rm -rf " + folder).c_str());
    }

    static bool waitFor (const std::atomic<int>& counter, int value)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        while (counter.load() < value && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return counter.load() >= value;
    }

    std::string folder, saved;
};

TEST_F (InstanceBeaconTest, ASecondStartRaisesTheFirstAndGetsNoBeacon)
{
    EXPECT_EQ (InstanceBeacon::socketPath(), folder + "/zelkfw/cpl.sock");
    std::atomic<int> requests { 0 };
    auto first = InstanceBeacon::claim ([&] { ++requests; });
    ASSERT_NE (first, nullptr);

    EXPECT_EQ (InstanceBeacon::claim ([] {}), nullptr);
    EXPECT_TRUE (waitFor (requests, 1));
    EXPECT_EQ (InstanceBeacon::claim ([] {}), nullptr);
    EXPECT_TRUE (waitFor (requests, 2));

    // Once the first has ended, the next start is the one.
    first.reset();
    auto next = InstanceBeacon::claim ([] {});
    EXPECT_NE (next, nullptr);
}

TEST_F (InstanceBeaconTest, ABeaconLeftBehindIsTakenOver)
{
    // A socket file nobody listens on, as a program that was killed leaves it.
    ::mkdir ((folder + "/zelkfw").c_str(), 0700);
    const int fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const auto path = InstanceBeacon::socketPath();
    path.copy (address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ (::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof address), 0);
    ::close (fd);

    std::atomic<int> requests { 0 };
    auto beacon = InstanceBeacon::claim ([&] { ++requests; });
    ASSERT_NE (beacon, nullptr);
    EXPECT_EQ (InstanceBeacon::claim ([] {}), nullptr);
    EXPECT_TRUE (waitFor (requests, 1));
}

TEST_F (InstanceBeaconTest, AFileInThePlaceOfTheBeaconIsKept)
{
    ::mkdir ((folder + "/zelkfw").c_str(), 0700);
    const auto path = InstanceBeacon::socketPath();
    std::ofstream (path) << "keep me";

    // The program still runs, without a beacon of its own.
    auto beacon = InstanceBeacon::claim ([] {});
    EXPECT_NE (beacon, nullptr);
    std::string kept;
    std::getline (std::ifstream (path), kept);
    EXPECT_EQ (kept, "keep me");
}

} // namespace
