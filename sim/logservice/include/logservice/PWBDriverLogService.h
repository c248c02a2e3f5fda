#pragma once

// The outside driver log service as kernel clients see it: an IOService registered under the
// class name kernel clients match ("PWBDriverLogService"), answering requests passed through its
// message handler, and lending each channel's state and entry ring for the service's life.
//
// Requests (message type 0x4B2E6F19, argument a 248-byte request block):
//   0: 16-byte reply beginning with the protocol version 0x3005;
//   1: 4-byte channel tag ("STND" or "REAL") in, 8-byte address of that channel's state out.
// The message handler runs on the caller's thread; the reader side (channel()) is for one
// reader thread, a test or the kernel host's log printer.

#include "logservice/LogChannel.h"
#include "logservice/LogWire.h"

#include <IOKit/IOService.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace zelk::sim {

// Behaviour knobs; all zero is a well-behaved service with 1024-entry rings.
struct LogServiceOptions {
    uint32_t ring_entries = 0;             // power of two; 0 means 1024
    uint32_t protocol_version_reply = 0;   // the version request's answer; 0 means 0x3005
    bool fail_version_request = false;     // request 0 returns kIOReturnError
    uint32_t refuse_log_state_tag = 0;     // request 1 for this tag returns kIOReturnError
    uint32_t null_log_state_tag = 0;       // request 1 for this tag answers address 0
};

class PWBDriverLogService : public IOService {
    OSDeclareDefaultStructors(PWBDriverLogService);

public:
    // A new service with one reference for the caller, registered so clients find it. Undo with
    // terminate() (leaves matching) and release().
    static PWBDriverLogService* create(const LogServiceOptions& options = {});

    IOReturn message(UInt32 type, IOService* provider, void* argument) override;

    LogChannel& standard() { return *m_standard; }
    LogChannel& realtime() { return *m_realtime; }
    // The channel with `tag` (log_wire::kTagStd or kTagRlt); null for any other tag.
    LogChannel* channel(uint32_t tag);

    // Requests answered so far (of any number, successful or not). Any thread.
    uint32_t requests() const { return m_requests.load(); }

protected:
    void free() override;

private:
    bool initWithOptions(const LogServiceOptions& options);
    IOReturn answer(const log_wire::Request& request);
    IOReturn answerLogState(const log_wire::Request& request);

    LogServiceOptions m_options {};
    std::unique_ptr<LogChannel> m_standard;
    std::unique_ptr<LogChannel> m_realtime;
    std::atomic<uint32_t> m_requests { 0 };
};

} // namespace zelk::sim
