// Every program of the package that listens on a Unix socket path does it through
// ipc::listen_at, which checks the path, binds and listens under the lock file beside it: a start
// that looked at the path on its own could take another's socket, between that one's bind and its
// listen, for a stale one and remove it. This scan finds a listen or a stale-socket check made
// elsewhere; and a listener that removes its socket other than through remove_own_socket_file,
// which leaves a socket that another listener put at the path since.

#include "../SourceScan.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::regex kOwnListen(R"((^|[^A-Za-z_])(listen|clear_socket_path)\s*\(\s*[A-Za-z_])");

const source_scan::Allowed kAllowed[] = {
    { "platform/ipc/src/SocketPathCheck.cpp", "::listen(fd.get(), backlog)", "the one listen, under the lock" },
    { "platform/ipc/src/SocketPathCheck.cpp", "clear_socket_path(path)", "the one check, under the lock" },
    { "platform/ipc/src/SocketPathCheck.cpp", "SocketPathCheck clear_socket_path(", "its definition" },
    { "platform/ipc/include/ipc/SocketPathCheck.h", "SocketPathCheck clear_socket_path(", "its declaration" },
};

TEST(SocketListenSourceTest, EveryListenerTakesThePathUnderItsLock)
{
    std::vector<std::string> offenders;
    const size_t files = source_scan::for_each_code_line(
        source_scan::kProgramFolders, [&](const std::string& file, size_t number, const std::string& code) {
            if (std::regex_search(code, kOwnListen) && code.find("Server::listen(") == std::string::npos
                && code.find("std::string listen(") == std::string::npos && code.find(".listen(") == std::string::npos
                && code.find("->listen(") == std::string::npos && !source_scan::allowed(kAllowed, file, code))
                offenders.push_back(file + ":" + std::to_string(number) + ": " + code);
        });
    EXPECT_GT(files, 100u);
    EXPECT_TRUE(offenders.empty()) << "a socket path taken outside ipc::listen_at:" << source_scan::listing(offenders);
}

const std::regex kListenAt(R"((^|[^A-Za-z_])listen_at\s*\()");
const std::regex kUnlink(R"((^|[^A-Za-z_])unlink(at)?\s*\()");

const source_scan::Allowed kAllowedRemovals[] = {
    { "platform/ipc/src/SocketPathCheck.cpp", "::unlink(", "the one path: the stale socket, the lock file, its own" },
};

TEST(SocketListenSourceTest, EveryListenerRemovesOnlyItsOwnSocket)
{
    std::map<std::string, bool> listens;
    std::map<std::string, std::vector<std::string>> removals;
    const size_t files = source_scan::for_each_code_line(
        source_scan::kProgramFolders, [&](const std::string& file, size_t number, const std::string& code) {
            if (std::regex_search(code, kListenAt))
                listens[file] = true;
            if (std::regex_search(code, kUnlink) && !source_scan::allowed(kAllowedRemovals, file, code))
                removals[file].push_back(file + ":" + std::to_string(number) + ": " + code);
        });
    EXPECT_GT(files, 100u);
    std::vector<std::string> offenders;
    for (const auto& [file, lines] : removals)
        if (listens.count(file))
            offenders.insert(offenders.end(), lines.begin(), lines.end());
    EXPECT_GE(listens.size(), 4u);
    EXPECT_TRUE(offenders.empty()) << "a listener's socket removed without the check of its own file:"
                                   << source_scan::listing(offenders);
}

} // namespace
