#pragma once

// The outside driver log service: an IOService registered under the class name its clients
// match ("PWBDriverLogService").
//
// Kernel clients: requests passed through its message handler (message type 0x4B2E6F19,
// argument a 248-byte request block), and each channel's state and entry ring lent for the
// service's life:
//   0: 16-byte reply beginning with the protocol version 0x3005;
//   1: 4-byte channel tag ("STND" or "REAL") in, 8-byte address of that channel's state out.
// User clients (processes, through the kernel host's bridge): connections of type 0 made by
// newUserClient (PWBDriverLogUserClient, see there), whose memory types 0x100 and 0x200 map the
// same state records (they live in IOMallocPageable memory), read-only, and whose message
// method writes the process's entries into the rings with the service's own bounds.
//
// The message handler and the user clients run on their callers' threads; the reader side
// (channel()) is for one reader thread, a test or the kernel host's log printer.

#include "logservice/LogChannel.h"
#include "logservice/LogServiceOptions.h"
#include "logservice/LogWire.h"

#include <IOKit/IOService.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace zelk::sim {

class PWBDriverLogService : public IOService {
    OSDeclareDefaultStructors(PWBDriverLogService);

public:
    // A new service with one reference for the caller, registered so clients find it. Undo with
    // terminate() (leaves matching) and release().
    static PWBDriverLogService* create(const LogServiceOptions& options = {});

    IOReturn message(UInt32 type, IOService* provider, void* argument) override;

    // A PWBDriverLogUserClient for connections of type 0; kIOReturnBadArgument for any other.
    using IOService::newUserClient;
    IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
                           IOUserClient** handler) override;

    LogChannel& standard() { return *m_standard; }
    LogChannel& realtime() { return *m_realtime; }
    // The channel with `tag` (log_wire::kTagStd or kTagRlt); null for any other tag.
    LogChannel* channel(uint32_t tag);

    // Requests answered so far (of any number, successful or not). Any thread.
    uint32_t requests() const { return m_requests.load(); }
    // User-client connections open now (opened and not yet closed or gone). Any thread.
    uint32_t openUserClients() const { return m_open_user_clients.load(); }

protected:
    void free() override;

private:
    friend class PWBDriverLogUserClient;

    // For the user clients, on their callers' threads.
    void userClientOpened() { m_open_user_clients++; }
    void userClientClosed() { m_open_user_clients--; }
    IOReturn versionReply(uint32_t& version) const;
    IOReturn postUserMessage(const log_wire::Message& message);
    IOReturn lendStateForMemoryType(uint32_t type, void*& state, IOByteCount& length);

    bool initWithOptions(const LogServiceOptions& options);
    IOReturn answer(const log_wire::Request& request);
    IOReturn answerLogState(const log_wire::Request& request);

    LogServiceOptions m_options {};
    std::unique_ptr<LogChannel> m_standard;
    std::unique_ptr<LogChannel> m_realtime;
    std::atomic<uint32_t> m_requests { 0 };
    std::atomic<uint32_t> m_open_user_clients { 0 };
};

} // namespace zelk::sim
