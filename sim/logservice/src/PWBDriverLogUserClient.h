#pragma once

// A user process's connection to the driver log service (type 0 only). Two structure methods:
//   0  version: no input, 16-byte reply whose first word is the protocol version;
//   10 message: one 56-byte log_wire::Message in, 4-byte reply (0); the service writes it into
//      the tagged channel's ring.
// Memory types 0x100 ("STND") and 0x200 ("REAL") lend that channel's state record, read-only:
// user clients read its enable word and nothing else, and no process may rewrite a state that
// kernel clients and every other process share.
//
// Threads: the bridge's connection thread calls everything; the methods touch only the service's
// lock-free writer, so several processes' connections may post at once. Holds the service
// (retained) from start to free.

#include <IOKit/IOUserClient.h>

namespace zelk::sim {

class PWBDriverLogService;

class PWBDriverLogUserClient : public IOUserClient {
    OSDeclareDefaultStructors(PWBDriverLogUserClient);

public:
    using IOUserClient::initWithTask;
    bool initWithTask(task_t owningTask, void* securityID, UInt32 type) override;
    bool start(IOService* provider) override;
    IOReturn clientClose() override;
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                            IOExternalMethodDispatch* dispatch, OSObject* target, void* reference) override;
    IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory) override;

protected:
    void free() override;

private:
    static IOReturn answerVersion(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn postMessage(OSObject* target, void* reference, IOExternalMethodArguments* arguments);

    PWBDriverLogService* m_service = nullptr;
    bool m_closed = false;
};

} // namespace zelk::sim
