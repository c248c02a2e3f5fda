#include "ProgramSandbox.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace testing_support {

ProgramSandbox::ProgramSandbox(const std::string& prefix)
{
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return;
    m_dir = pattern;
    m_socket = m_dir + "/kernel.sock";
    // A home and a runtime folder of its own too: nothing a program run here does reaches the
    // folders of whoever runs the tests.
    ::mkdir((m_dir + "/home").c_str(), 0700);
    ::mkdir((m_dir + "/run").c_str(), 0700);
    m_env = { "ZELKFW_KERNEL_SOCKET=" + m_socket, "ZELKFW_SETTINGSD_SOCKET=" + m_dir + "/settingsd.sock",
              "XDG_CONFIG_HOME=" + m_dir + "/config", "HOME=" + m_dir + "/home", "XDG_RUNTIME_DIR=" + m_dir + "/run" };
}

ProgramSandbox::~ProgramSandbox()
{
    m_host.reset();
    if (!m_dir.empty())
        std::system(("rm -rf -- '" + m_dir + "'").c_str());
}

bool ProgramSandbox::start_host(const std::string& mixers, std::string* why)
{
    m_host.reset(); // a host started before gives up the socket first
    m_host = std::make_unique<ChildProcess>(
        std::vector<std::string> { ZELKFW_KERNELD, "--mixers", mixers, "--log", m_dir + "/kernel.log" }, m_env);
    if (m_host->wait_for_stdout("zelkfw-kerneld: ready", 20s))
        return true;
    *why = m_host->err();
    return false;
}

RunResult ProgramSandbox::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const
{
    return run_program(argv, limit, m_env);
}

} // namespace testing_support
