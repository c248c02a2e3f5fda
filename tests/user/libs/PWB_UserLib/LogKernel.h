#pragma once
// A kernel for the user log client's tests, in the test process: the user-client bridge served
// on a socket, and (when published) a simulated driver log service for the client to find.
//
// This header includes no IOKit header of either side: the tests see the user-side IOKit
// headers, the kernel objects the kernel's.

#include "logservice/LogChannel.h"
#include "logservice/LogServiceOptions.h"

#include <cstdint>
#include <memory>
#include <string>

namespace userlog_test {

class LogKernel {
public:
    // Serves the bridge at `socket_path`, with no log service yet; null (and `error`) when it
    // cannot listen.
    static std::unique_ptr<LogKernel> start(const std::string& socket_path, std::string& error);
    // Stops serving (clients' processes look gone), then withdraws the service.
    ~LogKernel();

    LogKernel(const LogKernel&) = delete;
    LogKernel& operator=(const LogKernel&) = delete;

    // Registers a log service; returns when matching has settled.
    void publish(const zelk::sim::LogServiceOptions& options = {});
    // Terminates and releases it; returns when termination has settled.
    void withdraw();

    // The published service's channels, as the kernel sees them.
    zelk::sim::LogChannel& standard();
    zelk::sim::LogChannel& realtime();
    // Its user-client connections open now.
    uint32_t open_user_clients() const;

    struct State;

private:
    LogKernel() = default;
    std::unique_ptr<State> m_state;
};

} // namespace userlog_test
