// Fuzz target over the driver's selector interface: random selectors, scalar counts, structure
// sizes and bytes through ZelkFireWireUserClient::externalMethod, plus memory-type requests and
// reopened connections, against the real driver with one simulated mixer on the simulated bus.
//
// Input layout:
//   byte 0      selector (mod 27: the 25 selectors and two beyond)
//   byte 1      bits 0-1 scalar outputs, bits 2-3 scalar inputs, bit 4 a null reply buffer,
//               bit 5 ask for memory type (byte 4), bit 6 reopen the connection first,
//               bit 7 pass the request as a memory descriptor
//   bytes 2-3   reply size (little-endian, at most 4200)
//   byte 4      memory type (with bit 5)
//   bytes 5-    the request structure

#include <IOKit/IOUserClient.h>
#include <kern/Log.h>
#include <kern/NotificationPort.h>
#include <kern/Registry.h>
#include <kern/Task.h>

#include <firewire/SimulatedFireWire.h>
#include <sim/mixer/MixerFactory.h>
#include <sim/mixer/SornMixer.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Sorn1394AudioUserClient.h"
#include "SornInterfaceDevice.h"
#include "ZelkFireWirePersonalities.h"

namespace {

constexpr uint64_t kReadyCallback = 0xF00D04;

// Counts what the driver sends; wakes the set-up when the interface is ready.
class FuzzPort : public kern::NotificationPort {
    OSDeclareDefaultStructors(FuzzPort);

public:
    void send_async(io_user_reference_t callback, io_user_reference_t, IOReturn, const io_user_reference_t*,
                    uint32_t) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_sent;
        m_ready = m_ready || callback == kReadyCallback;
        m_changed.notify_all();
    }
    bool wait_ready(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_ready; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint64_t m_sent = 0;
    bool m_ready = false;
};

} // namespace

OSDefineMetaClassAndStructors(FuzzPort, kern::NotificationPort)

namespace {

struct Target {
    std::unique_ptr<fw::SimulatedFireWire> firewire;
    ZelkFireWire* driver = nullptr;
    kern::Task* task = nullptr;
    FuzzPort* port = nullptr;
    ZelkFireWireUserClient* client = nullptr;
};

Target* g_target = nullptr;

ZelkFireWireUserClient* Open(Target& t)
{
    IOUserClient* handler = nullptr;
    if (t.driver->newUserClient(t.task, nullptr, 0, nullptr, &handler) != kIOReturnSuccess)
        return nullptr;
    auto* client = OSDynamicCast(ZelkFireWireUserClient, handler);
    client->registerNotificationPort(t.port, 0, io_user_reference_t(0));
    return client;
}

void Close(ZelkFireWireUserClient*& client)
{
    client->clientClose();
    client->release();
    client = nullptr;
}

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "userclient fuzzer set-up: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ::setenv("ZELKFW_SETTINGSD_SOCKET", "/nonexistent/zelkfw-fuzz/settingsd.sock", 1);
    kern::set_log_to_stderr(false);
    g_target = new Target; // lives until the process ends, like the driver
    Target& t = *g_target;
    ZelkFireWireRegisterPersonalities();
    if (!kern::Registry::wait_quiet(std::chrono::seconds(15)) || !(t.driver = gpZelkFireWire.load()))
        Fail("no driver object");
    t.firewire = std::make_unique<fw::SimulatedFireWire>();
    std::shared_ptr<sim::SornMixer> mixer = sim::make_mixer(sim::Product::zelk_i_mixer, 1);
    if (!t.firewire->plug(std::shared_ptr<fw::NodeDevice>(mixer)))
        Fail("mixer not plugged");
    t.firewire->wait_idle();
    kern::Registry::wait_quiet(std::chrono::seconds(15));

    t.task = kern::Task::create(1, "fuzz");
    t.port = OSTypeAlloc(FuzzPort);
    t.port->init();
    t.client = Open(t);
    if (!t.client)
        Fail("no connection");
    // Wait for the first restart: registering answers at once when the interface is ready.
    krel::sorn::ioctl::BUS_NOTIFICATION_CALLBACKS callbacks{};
    callbacks.callback[krel::sorn::kBusNotificationInterfaceReady] = kReadyCallback;
    callbacks.pointer_bits = 64;
    for (int attempt = 0; attempt < 150 && !t.port->wait_ready(std::chrono::seconds(0)); ++attempt) {
        IOExternalMethodArguments args{};
        args.structureInput = &callbacks;
        args.structureInputSize = sizeof(callbacks);
        t.client->externalMethod(krel::sorn::ioctl::kIoctlBusNotificationsSet, &args);
        t.port->wait_ready(std::chrono::seconds(1));
    }
    if (!t.port->wait_ready(std::chrono::seconds(0)))
        Fail("the interface never became ready");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    Target& t = *g_target;
    const uint32_t selector = data[0] % 27;
    const uint8_t flags = data[1];
    uint32_t replySize = uint32_t(data[2]) | (uint32_t(data[3]) << 8);
    if (replySize > 4200)
        replySize = 4200;

    if (flags & 0x40) {
        Close(t.client);
        t.client = Open(t);
        if (!t.client)
            std::abort();
    }
    if (flags & 0x20) {
        IOOptionBits options = 0;
        IOMemoryDescriptor* memory = nullptr;
        if (t.client->clientMemoryForType(data[4], &options, &memory) == kIOReturnSuccess) {
            // Touch the whole range a client would map.
            std::vector<uint8_t> copy(memory->getLength());
            memory->readBytes(0, copy.data(), copy.size());
            memory->release();
        }
    }

    // Exactly sized copies, so that any overrun is seen.
    std::vector<uint8_t> request(data + 5, data + size);
    std::unique_ptr<uint8_t[]> reply(new uint8_t[replySize ? replySize : 1]);
    uint64_t scalarsIn[3] = {1, 2, 3};
    uint64_t scalarsOut[3] = {};

    IOMemoryDescriptor* descriptor = nullptr;
    IOExternalMethodArguments args{};
    args.version = kIOExternalMethodArgumentsCurrentVersion;
    args.selector = selector;
    args.scalarInput = scalarsIn;
    args.scalarInputCount = (flags >> 2) & 3;
    args.scalarOutput = scalarsOut;
    args.scalarOutputCount = flags & 3;
    if ((flags & 0x80) && !request.empty()) {
        descriptor = IOMemoryDescriptor::withAddress(request.data(), request.size(), kIODirectionOut);
        args.structureInputDescriptor = descriptor;
    } else {
        args.structureInput = request.empty() ? nullptr : request.data();
        args.structureInputSize = static_cast<uint32_t>(request.size());
    }
    args.structureOutput = (flags & 0x10) ? nullptr : reply.get();
    args.structureOutputSize = replySize;

    t.client->externalMethod(selector, &args);
    if (args.structureOutput && args.structureOutputSize > replySize)
        std::abort(); // a reply claims more than the caller's buffer
    if (descriptor)
        descriptor->release();
    return 0;
}
