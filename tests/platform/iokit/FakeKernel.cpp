/*
 * Supplies the in-process kernel for the bridge tests: an echo service class, its user client, and
 * FakeKernel, which serves the user-client bridge on a socket and keeps the services it publishes.
 * start() builds an ipc::Server whose factory makes a fresh kerneld::UserClientConnection for each
 * peer. publish() attaches a new echo service to the registry root, records it by guid and
 * registers it; terminate() and the destructor undo that. Lookups by guid go through State's map
 * under its mutex using at(), so an unknown guid throws. publish, terminate and the destructor
 * each wait for the registry to go quiet before returning.
 */
#include "FakeKernel.h"

#include <UserClientBridge.h>

#include <IOKit/IOLib.h>
#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/IOService.h>
#include <IOKit/IOUserClient.h>
#include <ipc/Server.h>
#include <kern/Registry.h>

#include <cstring>
#include <map>
#include <mutex>

// Each instance owns two pageable buffers that its user clients lend as memory types 0 and 1.
class ZelkTestEchoService : public IOService {
    OSDeclareDefaultStructors(ZelkTestEchoService);

public:
    static ZelkTestEchoService* make(uint64_t guid)
    {
        ZelkTestEchoService* service = OSTypeAlloc(ZelkTestEchoService);
        service->init();
        // Stores the guid as a 64-bit number property; the user-client class key makes opening
        // this service create a ZelkTestEchoClient.
        service->setProperty("GUID", guid, 64);
        service->setProperty(kIOUserClientClassKey, "ZelkTestEchoClient");
        // kBlockBytes is three 4096-byte pages plus 100, so the page-aligned block ends in a
        // partial page.
        service->m_block = static_cast<uint8_t*>(IOMallocPageable(iokit_test::kBlockBytes, 4096));
        service->m_word = static_cast<uint32_t*>(IOMallocPageable(sizeof(uint32_t), 4));
        return service;
    }

    uint8_t* m_block = nullptr;
    uint32_t* m_word = nullptr;

protected:
    void free() override
    {
        // Freed with the same sizes they were allocated with.
        IOFreePageable(m_block, iokit_test::kBlockBytes);
        IOFreePageable(m_word, sizeof(uint32_t));
        IOService::free();
    }
};
OSDefineMetaClassAndStructors(ZelkTestEchoService, IOService)

class ZelkTestEchoClient : public IOUserClient {
    OSDeclareDefaultStructors(ZelkTestEchoClient);

public:
    bool start(IOService* provider) override
    {
        if (!IOUserClient::start(provider))
            return false;
        // start fails unless the provider is an echo service, so later methods use m_service
        // unchecked.
        m_service = OSDynamicCast(ZelkTestEchoService, provider);
        return m_service != nullptr;
    }

    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments, IOExternalMethodDispatch*,
                            OSObject*, void* reference) override
    {
        // Indexed by selector; each entry's counts (scalar in, structure in, scalar out, structure
        // out) are checked by the base externalMethod before the function runs.
        static IOExternalMethodDispatch methods[] = {
            { &ZelkTestEchoClient::add_one, 2, 0, 2, 0 },
            { &ZelkTestEchoClient::echo, 0, kIOUCVariableStructureSize, 0, kIOUCVariableStructureSize },
            { &ZelkTestEchoClient::register_event, 0, 16, 0, 0 },
            { &ZelkTestEchoClient::send_results, 1, 0, 0, 0 },
            { &ZelkTestEchoClient::not_open, 0, 0, 1, 0 },
        };
        // Selectors 5 and above are refused before the table is indexed.
        if (selector >= sizeof(methods) / sizeof(methods[0]))
            return kIOReturnBadArgument;
        return IOUserClient::externalMethod(selector, arguments, &methods[selector], this, reference);
    }

    IOReturn registerNotificationPort(mach_port_t port, UInt32, io_user_reference_t) override
    {
        // The new port is retained before the old one is released, so registering the same port
        // again never drops it to zero.
        std::lock_guard<std::mutex> guard(m_lock);
        if (port)
            port->retain();
        if (m_port)
            m_port->release();
        m_port = port;
        return kIOReturnSuccess;
    }

    IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory) override
    {
        // Type 0 lends the block read-write, type 1 the word with kIOMapReadOnly; other types
        // answer kIOReturnNoMemory.
        if (type == 0) {
            *memory = IOMemoryDescriptor::withAddress(m_service->m_block, iokit_test::kBlockBytes, kIODirectionInOut);
        } else if (type == 1) {
            *memory = IOMemoryDescriptor::withAddress(m_service->m_word, sizeof(uint32_t), kIODirectionIn);
            *options |= kIOMapReadOnly;
        } else {
            return kIOReturnNoMemory;
        }
        return *memory ? kIOReturnSuccess : kIOReturnNoMemory;
    }

    IOReturn clientClose() override
    {
        ++iokit_test::echo_counters().closed;
        terminate();
        return kIOReturnSuccess;
    }

    IOReturn clientDied() override
    {
        ++iokit_test::echo_counters().died;
        return IOUserClient::clientDied();
    }

protected:
    void free() override
    {
        // Drops the reference taken in registerNotificationPort.
        if (m_port)
            m_port->release();
        IOUserClient::free();
    }

private:
    static IOReturn add_one(OSObject*, void*, IOExternalMethodArguments* arguments)
    {
        // For inputs {4, 9} the outputs are {5, 10}.
        arguments->scalarOutput[0] = arguments->scalarInput[0] + 1;
        arguments->scalarOutput[1] = arguments->scalarInput[1] + 1;
        return kIOReturnSuccess;
    }

    static IOReturn echo(OSObject*, void*, IOExternalMethodArguments* arguments)
    {
        // With 10 bytes in and room for 6 out, 6 bytes are copied and 6 is reported.
        uint32_t size = std::min(arguments->structureInputSize, arguments->structureOutputSize);
        if (size)
            std::memcpy(arguments->structureOutput, arguments->structureInput, size);
        arguments->structureOutputSize = size;
        return kIOReturnSuccess;
    }

    static IOReturn register_event(OSObject* target, void*, IOExternalMethodArguments* arguments)
    {
        auto* self = static_cast<ZelkTestEchoClient*>(target);
        uint64_t record[2];
        // Exactly 16 bytes are present because the dispatch table fixes this method's structure
        // input size at 16.
        std::memcpy(record, arguments->structureInput, sizeof(record));
        // Guards m_port and m_reference against registerNotificationPort and send_results on other
        // threads.
        std::lock_guard<std::mutex> guard(self->m_lock);
        IOUserClient::setAsyncReference64(self->m_reference, self->m_port, record[0], record[1]);
        // From inside the call, as the driver does for its first event.
        return sendAsyncResult64(self->m_reference, kIOReturnSuccess, nullptr, 0);
    }

    static IOReturn send_results(OSObject* target, void*, IOExternalMethodArguments* arguments)
    {
        auto* self = static_cast<ZelkTestEchoClient*>(target);
        std::lock_guard<std::mutex> guard(self->m_lock);
        // The lock is held for the whole loop, so a port change waits until all n results are
        // sent.
        for (uint64_t i = 0; i < arguments->scalarInput[0]; ++i) {
            io_user_reference_t args[2] = { i, 0xA5 };
            sendAsyncResult64(self->m_reference, kIOReturnSuccess, args, 2);
        }
        return kIOReturnSuccess;
    }

    static IOReturn not_open(OSObject*, void*, IOExternalMethodArguments* arguments)
    {
        arguments->scalarOutput[0] = 77;
        // The output is written even though the call reports an error.
        return kIOReturnNotOpen;
    }

    std::mutex m_lock;
    ZelkTestEchoService* m_service = nullptr;
    mach_port_t m_port = nullptr;
    OSAsyncReference64 m_reference {};
};
OSDefineMetaClassAndStructors(ZelkTestEchoClient, IOUserClient)

namespace iokit_test {

EchoCounters& echo_counters()
{
    static EchoCounters counters;
    return counters;
}

struct FakeKernel::State {
    std::unique_ptr<ipc::Server> server;
    std::mutex lock;
    std::map<uint64_t, ZelkTestEchoService*> services; // retained
};

std::unique_ptr<FakeKernel> FakeKernel::start(const std::string& socket_path, std::string& error)
{
    std::unique_ptr<FakeKernel> kernel(new FakeKernel());
    kernel->m_state = std::make_unique<State>();
    // Each accepted peer gets its own UserClientConnection.
    kernel->m_state->server = std::make_unique<ipc::Server>([] { return std::make_unique<kerneld::UserClientConnection>(); });
    error = kernel->m_state->server->listen(socket_path);
    // On a listen failure the kernel is dropped and the caller gets null with `error` set.
    if (!error.empty())
        return nullptr;
    return kernel;
}

FakeKernel::~FakeKernel()
{
    // Connections end first, so clients see their process gone before services terminate.
    stop_serving();
    std::map<uint64_t, ZelkTestEchoService*> services;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        // The map is swapped out under the lock, and termination then runs without holding it.
        services.swap(m_state->services);
    }
    for (auto& [guid, service] : services) {
        service->terminate(kIOServiceSynchronous);
        service->release();
    }
    kern::Registry::wait_quiet();
}

void FakeKernel::stop_serving()
{
    m_state->server->stop();
}

void FakeKernel::publish(uint64_t guid)
{
    ZelkTestEchoService* service = ZelkTestEchoService::make(guid);
    service->attach(kern::Registry::root());
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->services[guid] = service;
    }
    service->registerService();
    // Returns only once matching triggered by registerService has settled.
    kern::Registry::wait_quiet();
}

void FakeKernel::terminate(uint64_t guid)
{
    ZelkTestEchoService* service;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        auto it = m_state->services.find(guid);
        // An unknown guid is ignored.
        if (it == m_state->services.end())
            return;
        service = it->second;
        // Removed under the lock, then terminated and released outside it.
        m_state->services.erase(it);
    }
    service->terminate(kIOServiceSynchronous);
    service->release();
    kern::Registry::wait_quiet();
}

uint8_t* FakeKernel::block(uint64_t guid)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->services.at(guid)->m_block;
}

uint32_t* FakeKernel::word(uint64_t guid)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->services.at(guid)->m_word;
}

int FakeKernel::retain_count(uint64_t guid)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->services.at(guid)->getRetainCount();
}

} // namespace iokit_test
