/*
 * LogKernel serves the user-client bridge on a socket through an ipc::Server, which creates a
 * kerneld::UserClientConnection for each connection, and holds at most one simulated
 * PWBDriverLogService in its State. publish replaces any current service and withdraw terminates
 * and releases it; both wait for the registry to go quiet, so a test sees matching already
 * settled. The channel accessors assert that a service is published, while open_user_clients
 * returns zero when none is.
 */
#include "LogKernel.h"

#include <UserClientBridge.h>

#include <IOKit/IOService.h>
#include <ipc/Server.h>
#include <kern/Registry.h>
#include <logservice/PWBDriverLogService.h>

#include <cassert>

namespace userlog_test {

struct LogKernel::State {
    std::unique_ptr<ipc::Server> server;
    zelk::sim::PWBDriverLogService* service = nullptr;
};

std::unique_ptr<LogKernel> LogKernel::start(const std::string& socket_path, std::string& error)
{
    // The constructor is private, so start is the only way to get a LogKernel, and a kernel that
    // cannot listen is never handed out.
    std::unique_ptr<LogKernel> kernel(new LogKernel());
    kernel->m_state = std::make_unique<State>();
    kernel->m_state->server = std::make_unique<ipc::Server>([] { return std::make_unique<kerneld::UserClientConnection>(); });
    error = kernel->m_state->server->listen(socket_path);
    if (!error.empty())
        return nullptr;
    return kernel;
}

LogKernel::~LogKernel()
{
    m_state->server->stop();
    withdraw();
}

void LogKernel::publish(const zelk::sim::LogServiceOptions& options)
{
    // Withdrawing first keeps at most one service registered when publish is called again.
    withdraw();
    m_state->service = zelk::sim::PWBDriverLogService::create(options);
    assert(m_state->service);
    kern::Registry::wait_quiet();
}

void LogKernel::withdraw()
{
    if (!m_state->service)
        return;
    m_state->service->terminate(kIOServiceSynchronous);
    m_state->service->release();
    // Nulling the pointer after the release turns a second withdraw, such as the one in the
    // destructor, into a no-op.
    m_state->service = nullptr;
    kern::Registry::wait_quiet();
}

zelk::sim::LogChannel& LogKernel::standard()
{
    assert(m_state->service);
    return m_state->service->standard();
}

zelk::sim::LogChannel& LogKernel::realtime()
{
    assert(m_state->service);
    return m_state->service->realtime();
}

uint32_t LogKernel::open_user_clients() const
{
    return m_state->service ? m_state->service->openUserClients() : 0;
}

} // namespace userlog_test
