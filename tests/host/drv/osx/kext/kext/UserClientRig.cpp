/*
 * Sets up the test side of the driver's user-client connections. A Connection creates a task and a
 * RecordingPort, opens a ZelkFireWireUserClient through newUserClient and registers the port with
 * it. Selector calls then go through call(), which packs IOExternalMethodArguments for
 * externalMethod. The port appends each asynchronous result under its mutex and wakes waiters, so
 * a test thread can block in wait_count until the driver's threads have sent enough. Tear-down
 * closes the client before the client, port and task are released.
 */
#include "UserClientRig.h"

#include <algorithm>

namespace kexttest {

OSDefineMetaClassAndStructors(RecordingPort, kern::NotificationPort)

RecordingPort* RecordingPort::create()
{
    RecordingPort* port = OSTypeAlloc(RecordingPort);
    // If init fails, the allocated object is released and null is returned, so callers get either
    // a ready port or nothing.
    if (port && !port->init()) {
        port->release();
        return nullptr;
    }
    return port;
}

void RecordingPort::send_async(io_user_reference_t callback, io_user_reference_t refcon, IOReturn result,
                               const io_user_reference_t*, uint32_t count)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_messages.push_back(Message{callback, refcon, result, count});
    }
    // Waiters are woken after the lock is dropped. Only callback, refcon, result and the argument
    // count are kept; the arguments themselves are not.
    m_changed.notify_all();
}

std::vector<RecordingPort::Message> RecordingPort::messages() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_messages;
}

size_t RecordingPort::count(uint64_t callback) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<size_t>(std::count_if(m_messages.begin(), m_messages.end(),
                                             [&](const Message& m) { return m.callback == callback; }));
}

std::vector<krel::sorn::BUS_NOTIFICATION> RecordingPort::events() const
{
    std::vector<krel::sorn::BUS_NOTIFICATION> out;
    // Event callbacks are kEventCallbackBase plus the event number, so subtracting the base gives
    // the event back. Anything outside that range, such as the MIDI callback, is skipped.
    for (const Message& m : messages())
        if (m.callback >= kEventCallbackBase && m.callback < kEventCallbackBase + krel::sorn::kBusNotificationCount)
            out.push_back(static_cast<krel::sorn::BUS_NOTIFICATION>(m.callback - kEventCallbackBase));
    return out;
}

bool RecordingPort::wait_count(uint64_t callback, size_t n, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate recounts the whole list under the lock. Messages that arrived before the call
    // therefore count too, and a spurious wake-up just counts again.
    return m_changed.wait_for(lock, limit, [&] {
        return static_cast<size_t>(std::count_if(m_messages.begin(), m_messages.end(),
                                                 [&](const Message& m) { return m.callback == callback; }))
            >= n;
    });
}

Connection::Connection(IOService* driver, const char* process)
{
    m_task = kern::Task::create(4242, process);
    m_port = RecordingPort::create();
    IOUserClient* handler = nullptr;
    m_openResult = driver->newUserClient(m_task, nullptr, 0, nullptr, &handler);
    // The cast gives null when the handler is not this driver's client. The port is then not
    // registered, and open_result() holds what newUserClient returned.
    m_client = OSDynamicCast(ZelkFireWireUserClient, handler);
    if (m_client)
        m_client->registerNotificationPort(m_port, 0, io_user_reference_t(0));
}

Connection::~Connection()
{
    close();
    if (m_client)
        m_client->release();
    m_port->release();
    m_task->release();
}

void Connection::close()
{
    // m_closed keeps clientClose from running a second time when the destructor calls close()
    // after the test already did.
    if (m_client && !m_closed)
        m_client->clientClose();
    m_closed = true;
}

IOReturn Connection::call(uint32_t selector, const void* in, uint32_t inSize, void* out, uint32_t* outSize,
                          uint64_t* scalars, uint32_t scalarCount, uint32_t scalarInputs)
{
    // Scalar inputs are taken from this zeroed array, so any scalarInputs given send zeros.
    uint64_t scalarIn[4] = {};
    IOExternalMethodArguments args{};
    args.version = kIOExternalMethodArgumentsCurrentVersion;
    args.selector = selector;
    args.scalarInput = scalarIn;
    args.scalarInputCount = scalarInputs;
    args.structureInput = in;
    args.structureInputSize = inSize;
    args.scalarOutput = scalars;
    args.scalarOutputCount = scalarCount;
    args.structureOutput = out;
    args.structureOutputSize = outSize ? *outSize : 0;
    IOReturn result = m_client->externalMethod(selector, &args, nullptr, nullptr, nullptr);
    if (outSize)
        *outSize = args.structureOutputSize;
    return result;
}

IOReturn Connection::register_events(uint32_t mask)
{
    krel::sorn::ioctl::BUS_NOTIFICATION_CALLBACKS callbacks{};
    for (uint32_t i = 0; i < krel::sorn::kBusNotificationCount; ++i)
        callbacks.callback[i] = (mask & (1u << i)) ? kEventCallbackBase + i : 0;
    callbacks.refcon = kRefcon;
    callbacks.pointer_bits = krel::sorn::ioctl::kPointerBits64;
    return set(krel::sorn::ioctl::kIoctlBusNotificationsSet, callbacks);
}

IOReturn Connection::set_midi(bool on)
{
    krel::sorn::ioctl::MIDI_DATA_RECEIVED_EVENT event{};
    // Turning MIDI off sends a zero callback with the same refcon and pointer width.
    event.callback = on ? kMIDICallback : 0;
    event.refcon = kRefcon;
    event.pointer_bits = krel::sorn::ioctl::kPointerBits64;
    return set(krel::sorn::ioctl::kIoctlSetMIDIDataReceivedEvent, event);
}

} // namespace kexttest
