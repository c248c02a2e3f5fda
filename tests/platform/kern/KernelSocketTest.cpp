// Kernel local sockets: connect results carry the original platform's errno numbers.

#include <kern/LocalSockets.h>
#include <sys/kpi_socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Binds a host socket at `path`; listens when asked.
int host_socket_at(const std::string& path, bool listening)
{
    // The address struct below is laid out by hand with a family field and a 108-byte path, and is
    // zero-filled. Because strncpy copies at most 107 bytes, the path always ends with a
    // terminator.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct {
        sa_family_t family;
        char path[108];
    } address{};
    address.family = AF_UNIX;
    std::strncpy(address.path, path.c_str(), sizeof address.path - 1);
    // Returns -1 when bind or listen fails. The callers check for a non-negative descriptor before
    // going on.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    // A bound socket that never listens is what gives the "refusing" path its connect result.
    if (listening && ::listen(fd, 4) != 0)
        return -1;
    return fd;
}

errno_t connect_to(const char* path)
{
    socket_t so = nullptr;
    errno_t rc = sock_socket(PF_LOCAL, SOCK_STREAM, 0, nullptr, nullptr, &so);
    if (rc != 0)
        return rc;
    sockaddr_un address{};
    // The length byte is the path length plus 2. For example, "/var/run/missing" has 16
    // characters, which gives 18.
    address.sun_len = static_cast<unsigned char>(std::strlen(path) + 2);
    address.sun_family = AF_LOCAL;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    // The socket is closed whatever the outcome, so only the connect result leaves this function.
    rc = sock_connect(so, reinterpret_cast<const sockaddr*>(&address), 0);
    sock_close(so);
    return rc;
}

class KernelSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "kpisockXXXXXX";
        // mkdtemp replaces the XXXXXX in place with a unique name, so tests running at the same
        // time get separate roots.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        // The kernel side resolves "/var/run/..." under the root set below. Both folders must
        // exist here so the host sockets can be bound at m_root + "/var/run/...".
        ASSERT_EQ(::mkdir((m_root + "/var").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((m_root + "/var/run").c_str(), 0700), 0);
        kern::set_local_socket_root(m_root);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the root setting first, then the two socket files, then the
        // folders innermost first. This order matters because rmdir only removes empty folders.
        kern::set_local_socket_root("");
        for (const char* name : {"/var/run/refusing", "/var/run/listening"})
            ::unlink((m_root + name).c_str());
        ::rmdir((m_root + "/var/run").c_str());
        ::rmdir((m_root + "/var").c_str());
        ::rmdir(m_root.c_str());
    }
    std::string m_root;
};

} // namespace

TEST_F(KernelSocketTest, ConnectReportsPlatformErrnoNumbers)
{
    int refusing = host_socket_at(m_root + "/var/run/refusing", false);
    int listening = host_socket_at(m_root + "/var/run/listening", true);
    ASSERT_GE(refusing, 0);
    ASSERT_GE(listening, 0);

    // The missing path, the bound but non-listening path and the listening path each give their
    // own result: 2, 61 and success.
    EXPECT_EQ(connect_to("/var/run/missing"), 2);
    EXPECT_EQ(connect_to("/var/run/refusing"), 61);
    EXPECT_EQ(connect_to("/var/run/listening"), 0);

    ::close(refusing);
    ::close(listening);
}

TEST_F(KernelSocketTest, OnlyLocalStreamSocketsAreOffered)
{
    socket_t so = nullptr;
    // A request for a family other than local is rejected, and the output socket is left nullptr.
    EXPECT_NE(sock_socket(PF_INET, SOCK_STREAM, 0, nullptr, nullptr, &so), 0);
    EXPECT_EQ(so, nullptr);
    EXPECT_NE(sock_connect(nullptr, nullptr, 0), 0);
    // Closing a null socket must be tolerated without effect.
    sock_close(nullptr);
}

// The settings daemon's path: the explicit variable when set and not empty, else the default the
// process set, else the runtime folder, else the per-user folder under /tmp. The variables are
// put back afterwards.
TEST(SettingsDaemonSocketPath, FollowsTheEnvironmentThenTheHostsDefaultThenTheRuntimeFolder)
{
    // Both variables are saved first and restored at the end, so the environment of later tests is
    // not changed.
    const char* const names[] = {"ZELKFW_SETTINGSD_SOCKET", "XDG_RUNTIME_DIR"};
    std::string saved[2];
    bool was_set[2] = {};
    for (int i = 0; i < 2; ++i) {
        if (const char* value = std::getenv(names[i])) {
            saved[i] = value;
            was_set[i] = true;
        }
    }

    struct Case {
        const char* explicit_path; // nullptr: unset
        const char* runtime;       // nullptr: unset
        std::string expected;
    };
    // For example, uid 1000 gives "/tmp/zelkfw-1000/settingsd.sock".
    const std::string per_user = "/tmp/zelkfw-" + std::to_string(::getuid()) + "/settingsd.sock";
    // The second case shows that an explicit variable set but empty counts as unset. The fourth
    // shows the same for an empty runtime folder, which falls back to the per-user path.
    const Case cases[] = {
        {"/tmp/x/daemon.sock", "/run/user/1234", "/tmp/x/daemon.sock"},
        {"", "/run/user/1234", "/run/user/1234/zelkfw/settingsd.sock"},
        {nullptr, "/run/user/1234", "/run/user/1234/zelkfw/settingsd.sock"},
        {nullptr, "", per_user},
        {nullptr, nullptr, per_user},
    };
    for (const Case& c : cases) {
        const char* values[2] = {c.explicit_path, c.runtime};
        for (int i = 0; i < 2; ++i)
            values[i] ? ::setenv(names[i], values[i], 1) : ::unsetenv(names[i]);
        EXPECT_EQ(kern::settings_daemon_socket_path(), c.expected)
            << (c.explicit_path ? c.explicit_path : "(unset)") << " / " << (c.runtime ? c.runtime : "(unset)");
    }

    // A default set by this process (a kernel host, beside its socket) comes after the explicit
    // variable and before the runtime folders.
    kern::set_settings_daemon_socket_default("/tmp/host/settingsd.sock");
    ::setenv(names[1], "/run/user/1234", 1);
    ::unsetenv(names[0]);
    // The explicit variable is unset here, so the process default wins even though a runtime
    // folder is set.
    EXPECT_EQ(kern::settings_daemon_socket_path(), "/tmp/host/settingsd.sock");
    ::setenv(names[0], "/tmp/x/daemon.sock", 1);
    EXPECT_EQ(kern::settings_daemon_socket_path(), "/tmp/x/daemon.sock");
    kern::set_settings_daemon_socket_default({});

    // Variables that were absent before the test are removed again rather than left set to the
    // last case's values.
    for (int i = 0; i < 2; ++i)
        was_set[i] ? ::setenv(names[i], saved[i].c_str(), 1) : ::unsetenv(names[i]);
}
