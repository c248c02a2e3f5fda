#pragma once
// Connections to the driver under test, opened in-process the way the kernel host's bridge
// opens them: a task, newUserClient on the driver (type 0), a recording notification port, and
// selector calls through externalMethod.

#include <IOKit/IOUserClient.h>
#include <kern/NotificationPort.h>
#include <kern/Task.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Sorn1394AudioUserClient.h"
#include "SornDriverInterface.h"

namespace kexttest {

// The callback value a connection registers for event i, and for MIDI received.
constexpr uint64_t kEventCallbackBase = 0xC0DE00;
constexpr uint64_t kMIDICallback = 0xC0DEFF;
constexpr uint64_t kRefcon = 0x5EED;

// Records every asynchronous result sent to it; any thread.
class RecordingPort : public kern::NotificationPort {
    OSDeclareDefaultStructors(RecordingPort);

public:
    struct Message {
        io_user_reference_t callback;
        io_user_reference_t refcon;
        IOReturn result;
        uint32_t count;
    };
    static RecordingPort* create();

    void send_async(io_user_reference_t callback, io_user_reference_t refcon, IOReturn result,
                    const io_user_reference_t* args, uint32_t count) override;

    std::vector<Message> messages() const;
    size_t count(uint64_t callback) const;
    size_t count_event(krel::sorn::BUS_NOTIFICATION event) const { return count(kEventCallbackBase + event); }
    // The events received, in order (MIDI results left out).
    std::vector<krel::sorn::BUS_NOTIFICATION> events() const;
    // Waits until `callback` has arrived `n` times in all; false after `limit`.
    bool wait_count(uint64_t callback, size_t n, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<Message> m_messages;
};

class Connection {
public:
    // Opens a connection on `driver` and sets its notification port.
    explicit Connection(IOService* driver, const char* process = "uc-test");
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ZelkFireWireUserClient* client() const { return m_client; }
    RecordingPort& port() const { return *m_port; }
    IOReturn open_result() const { return m_openResult; }

    // One selector call. `outSize` in: the reply buffer's size; out: what the call wrote.
    IOReturn call(uint32_t selector, const void* in, uint32_t inSize, void* out, uint32_t* outSize,
                  uint64_t* scalars = nullptr, uint32_t scalarCount = 0, uint32_t scalarInputs = 0);
    template <class In>
    IOReturn set(uint32_t selector, const In& in)
    {
        uint32_t none = 0;
        return call(selector, &in, sizeof(In), nullptr, &none);
    }
    template <class Out>
    IOReturn get(uint32_t selector, Out& out)
    {
        uint32_t size = sizeof(Out);
        return call(selector, nullptr, 0, &out, &size);
    }
    // Registers the events of `mask` (bit i: event i), 64-bit callbacks kEventCallbackBase + i.
    IOReturn register_events(uint32_t mask);
    IOReturn set_midi(bool on);
    void close();

private:
    kern::Task* m_task = nullptr;
    RecordingPort* m_port = nullptr;
    ZelkFireWireUserClient* m_client = nullptr;
    IOReturn m_openResult = kIOReturnError;
    bool m_closed = false;
};

} // namespace kexttest
