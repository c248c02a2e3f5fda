// Two rules for the whole tree, each kept by one path in platform/ipc:
// - no connect waits on a listener (ipc/Connect.h): a raw connect() on a blocking socket would
//   hold its thread, the kernel host's own included, for as long as a listener that never
//   accepts likes; a client connects only through connect_trusted (ipc/SocketTrust.h), which
//   looks at a per-user socket's folder first; and who listens is checked in connect_local
//   alone, so every connect, to a socket anywhere, checks it;
// - memory a peer lends is mapped only through map_peer_memory (ipc/PeerMemory.h), which checks
//   the descriptor's size before a mapping can fault on it.

#include "../SourceScan.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

struct Rule {
    const char* name;
    std::regex call;
    std::vector<source_scan::Allowed> allowed;
};

TEST(PeerPathSourceTest, ConnectsAndPeerMemoryGoThroughTheirOnePath)
{
    const Rule rules[] = {
        { "a raw connect() (use ipc::connect_trusted, or ipc::connect_local for a kernel socket)",
          std::regex(R"((^|[^A-Za-z0-9_:.>])(::)?connect\s*\()"),
          {
              { "kernel/PWB_DriverLib/osx/src/PWB_LogChannel.h", "void connect(", "the log channel's own, no socket" },
              { "kernel/PWB_DriverLib/osx/src/PWB_LogChannel.cpp", "void connect(", "the log channel's own, no socket" },
              { "platform/iokit/src/KernelLink.h", "uint64_t connect();", "the link's own, on connect_trusted" },
              { "platform/ipc/include/ipc/Channel.h", "static Channel connect(", "Channel::connect, on the one connect" },
              { "platform/ipc/src/Connect.cpp", "::connect(fd,", "the one connect, non-blocking and bounded" },
              { "platform/ipc/src/SocketPathCheck.cpp", "::connect(probe.get(),",
                "a non-blocking probe of a path about to be bound, which must tell a full queue from a stale socket" },
          } },
        { "a connect not through connect_trusted", std::regex(R"((Channel::connect|connect_local)\s*\()"),
          {
              { "platform/ipc/src/Channel.cpp", "Channel Channel::connect(", "its definition, for tests" },
              { "platform/ipc/src/Channel.cpp", "connect_local(", "Channel::connect on the one connect" },
              { "platform/ipc/include/ipc/Connect.h", "int connect_local(", "its declaration" },
              { "platform/ipc/src/Connect.cpp", "int connect_local(", "its definition" },
              { "platform/ipc/src/SocketTrust.cpp", "connect_local(", "connect_trusted on the one connect" },
              { "platform/kern/src/KernelSockets.cpp", "ipc::connect_local(",
                "the kernel's sock_connect, whose paths are the driver's own" },
          } },
        { "a check of who listens outside the one connect", std::regex(R"((^|[^A-Za-z0-9_])peer_distrust\s*\()"),
          {
              { "platform/ipc/include/ipc/SocketTrust.h", "std::string peer_distrust(", "its declaration" },
              { "platform/ipc/src/SocketTrust.cpp", "std::string peer_distrust(", "its definition" },
              { "platform/ipc/src/Connect.cpp", "peer_distrust(fd, path)", "connect_local, on every connect" },
          } },
        { "a mapping (use ipc::map_peer_memory for memory a peer lends)",
          std::regex(R"((^|[^A-Za-z0-9_])mmap\s*\()"),
          {
              { "host/drv/osx/kext/SornStreamMemory.cpp", "MAP_ANONYMOUS", "anonymous memory, no descriptor" },
              { "platform/ipc/src/PeerMemory.cpp", "::mmap(", "the one mapping of lent memory" },
              { "platform/kern/src/SharedMemory.cpp", "::mmap(",
                "the kernel host's own memory objects, sealed against resizing when made" },
          } },
    };
    for (const Rule& rule : rules) {
        const source_scan::Findings found
            = source_scan::find_lines(source_scan::kProgramFolders, { { rule.name, rule.call } }, rule.allowed);
        EXPECT_GT(found.files, 100u);
        EXPECT_TRUE(found.lines.empty()) << source_scan::listing(found.lines);
    }
}

} // namespace
