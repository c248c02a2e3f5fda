// What a client checks before it trusts a peer: the folder a socket is in, and the memory a peer
// lends by descriptor.

#include <ipc/PeerMemory.h>
#include <ipc/SocketPath.h>
#include <ipc/SocketTrust.h>
#include <ipc/UniqueFd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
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
