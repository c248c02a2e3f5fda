#include "UserLogFixture.h"

#include <cstdlib>
#include <unistd.h>

namespace userlog_test {

const std::string& socket_path()
{
    static const std::string path = [] {
        char folder[] = "/tmp/zelk-userlog-XXXXXX";
        std::string path = std::string(::mkdtemp(folder)) + "/kernel.sock";
        ::setenv("ZELKFW_KERNEL_SOCKET", path.c_str(), 1);
        return path;
    }();
    return path;
}

// Points the library at the test socket before any test runs.
[[maybe_unused]] static const bool g_path_set = !socket_path().empty();

} // namespace userlog_test
