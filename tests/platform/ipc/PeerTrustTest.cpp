// What a client checks before it trusts a peer: the folder a socket is in, who listens on it, and
// the memory a peer lends by descriptor.

#include <ipc/Channel.h>
#include <ipc/Connect.h>
#include <ipc/PeerMemory.h>
#include <ipc/SocketPath.h>
#include <ipc/SocketTrust.h>
#include <ipc/UniqueFd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class TempFolder {
public:
    TempFolder()
    {
        char pattern[] = "/tmp/peer-trust-XXXXXX";
        if (::mkdtemp(pattern))
            m_path = pattern;
    }
    ~TempFolder()
    {
        if (!m_path.empty())
            std::system(("rm -rf -- '" + m_path + "'").c_str());
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

TEST(PeerTrustTest, ASocketFolderIsTrustedOnlyWhenItIsTheUsersAlone)
{
    const struct {
        const char* name;
        mode_t mode;       // of the folder made; 0: none made
        bool regular_file; // a regular file where the folder would be
        const char* distrust;
    } cases[] = {
        { "private", 0700, false, "" },
        { "readable by others", 0755, false, "" },
        { "missing", 0, false, "" },
        { "writable by its group", 0770, false, "is writable by others (mode 0770)" },
        { "writable by all", 0777, false, "is writable by others (mode 0777)" },
        { "a regular file", 0, true, "is a regular file, not a folder" },
    };
    for (const auto& c : cases) {
        TempFolder temp;
        ASSERT_FALSE(temp.path().empty());
        const std::string folder = temp.path() + "/zelkfw";
        if (c.mode != 0) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        }
        if (c.regular_file)
            ipc::UniqueFd(::open(folder.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        const std::string distrust = ipc::folder_distrust(folder + "/kernel.sock");
        if (*c.distrust == '\0') {
            EXPECT_EQ(distrust, "") << c.name;
        } else {
            EXPECT_EQ(distrust, "the socket folder " + folder + " " + c.distrust) << c.name;
            std::string why;
            EXPECT_FALSE(ipc::make_private_parent(folder + "/kernel.sock", ipc::SocketNaming::per_user_folder, &why))
                << c.name;
            EXPECT_EQ(why, distrust) << c.name;
            // A folder the user named is the user's choice.
            EXPECT_TRUE(ipc::make_private_parent(folder + "/kernel.sock", ipc::SocketNaming::named, &why)) << c.name;
        }
    }
}

// A listener at `path` that runs as `uid`: bound by this process's user, then listening, in a
// child of its own, as `uid` (a listener's SO_PEERCRED is whoever called listen()). It listens,
// accepting nothing, until destroyed.
class ListenerOfUser {
public:
    ListenerOfUser(const std::string& path, uid_t uid)
    {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
                || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 || ::listen(fd, 4) != 0)
                ::_exit(1);
            char byte = 1;
            if (::write(ready[1], &byte, 1) != 1)
                ::_exit(1);
            while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) { } // until the test lets go
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        m_hold = hold[1];
        char byte = 0;
        m_listening = m_pid > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~ListenerOfUser()
    {
        ::close(m_hold);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    ListenerOfUser(const ListenerOfUser&) = delete;
    ListenerOfUser& operator=(const ListenerOfUser&) = delete;

    bool listening() const { return m_listening; }

private:
    pid_t m_pid = -1;
    int m_hold = -1;
    bool m_listening = false;
};

// Whoever listens decides, wherever the socket is: a per-user folder that passed its check may
// have been swapped for another user's since (by a user who can write the folder above it), and
// the socket found there then is that user's. The client's connect, the kernel's own and a test's
// Channel::connect all go through connect_local, which refuses such a listener.
TEST(PeerTrustTest, OnlyAListenerOfTheUserOrRootIsConnected)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a listener of another user needs root to switch users";
    constexpr uid_t kOtherUser = 1002; // no one's: made for the listener's child alone
    const struct {
        const char* name;
        ipc::SocketNaming naming;
        uid_t listener;
        bool swapped; // the folder swapped for another user's between its check and the connect
    } cases[] = {
        { "the user's listener in the user's folder", ipc::SocketNaming::per_user_folder, 0, false },
        { "another user's listener in the user's folder", ipc::SocketNaming::per_user_folder, kOtherUser, false },
        { "another user's folder swapped in after the check", ipc::SocketNaming::per_user_folder, kOtherUser, true },
        { "another user's listener on a named socket", ipc::SocketNaming::named, kOtherUser, false },
        { "the user's listener on a named socket", ipc::SocketNaming::named, 0, false },
    };
    for (const auto& c : cases) {
        TempFolder temp;
        ASSERT_FALSE(temp.path().empty());
        const std::string folder = temp.path() + "/zelkfw";
        const std::string path = folder + "/kernel.sock";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        // The other user's own folder, private to it, where it listens before the swap.
        const std::string theirs = temp.path() + "/theirs";
        ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
        ASSERT_EQ(::chown(theirs.c_str(), c.listener, c.listener), 0);
        ListenerOfUser listener((c.swapped ? theirs : folder) + "/kernel.sock", c.listener);
        ASSERT_TRUE(listener.listening()) << c.name;

        // The client's look at the folder passes; then the swap, if any, and the connect.
        ASSERT_EQ(ipc::folder_distrust(path), "") << c.name;
        if (c.swapped) {
            ASSERT_EQ(::rename(folder.c_str(), (temp.path() + "/mine").c_str()), 0);
            ASSERT_EQ(::rename(theirs.c_str(), folder.c_str()), 0);
        }
        const bool trusted = c.listener == 0;
        const std::string served_by = "the socket " + path + " is served by user " + std::to_string(c.listener)
            + ", neither you nor root";
        for (const ipc::FullQueue full : { ipc::FullQueue::wait, ipc::FullQueue::refuse }) {
            ipc::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            std::string why;
            EXPECT_EQ(ipc::connect_local(fd.get(), path, full, &why), trusted ? 0 : EPERM) << c.name;
            EXPECT_EQ(why, trusted ? "" : served_by) << c.name;
        }
        EXPECT_EQ(ipc::Channel::connect(path).valid(), trusted) << c.name;
        if (!c.swapped) {
            const ipc::TrustedConnection connection = ipc::connect_trusted(path, c.naming);
            EXPECT_EQ(connection.connected(), trusted) << c.name;
            EXPECT_EQ(connection.distrust, trusted ? "" : served_by) << c.name;
            EXPECT_EQ(connection.error, 0) << c.name;
        }
    }
}

TEST(PeerTrustTest, LentMemoryIsMappedOnlyWhenTheDescriptorHoldsIt)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    const struct {
        const char* name;
        off_t file_bytes; // of a memfd
        bool pipe;        // a pipe instead
        uint64_t offset;
        uint64_t size;
        const char* refusal; // start of the reason; empty: mapped
    } cases[] = {
        { "whole", 3 * page, false, 0, uint64_t(3 * page), "" },
        { "a range inside", 3 * page, false, uint64_t(page + 8), 100, "" },
        { "to its last byte", 1000, false, 0, 1000, "" },
        { "empty", 0, false, 0, uint64_t(page), "the memory it lent is 0 bytes long" },
        { "shorter than said", page, false, 0, 384000, "the memory it lent is" },
        { "offset past the end", page, false, uint64_t(2 * page), 16, "the memory it lent is" },
        { "range past the end", page, false, uint64_t(page - 8), 16, "the memory it lent is" },
        { "size of nothing", page, false, 0, 0, "the memory it lent is empty" },
        { "a pipe", 0, true, 0, 16, "what it lent is not memory" },
    };
    for (const auto& c : cases) {
        ipc::UniqueFd fd;
        ipc::UniqueFd other_end;
        if (c.pipe) {
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            fd.reset(ends[0]);
            other_end.reset(ends[1]);
        } else {
            fd.reset(::memfd_create("lent", MFD_CLOEXEC));
            ASSERT_TRUE(fd.valid());
            ASSERT_EQ(::ftruncate(fd.get(), c.file_bytes), 0);
        }
        ipc::PeerMapping mapping;
        const std::string refusal = ipc::map_peer_memory(fd.get(), c.offset, c.size, false, &mapping);
        if (*c.refusal == '\0') {
            ASSERT_EQ(refusal, "") << c.name;
            // Every byte of the range can be touched.
            auto* bytes = static_cast<volatile uint8_t*>(mapping.address);
            bytes[0] = 1;
            bytes[c.size - 1] = 2;
            ::munmap(mapping.base, mapping.length);
        } else {
            EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << c.name << ": " << refusal;
            EXPECT_EQ(mapping.base, nullptr) << c.name;
        }
    }
    EXPECT_TRUE(ipc::peer_memory_refused());
}

} // namespace
