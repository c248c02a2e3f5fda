#pragma once
// The kernel's end of a client's notification port (the platform's mach_port_t in kernel code).
// User clients keep the port a client registered (registerNotificationPort, retained) and send
// asynchronous results to it with IOUserClient::sendAsyncResult64.
//
// The bridge that serves client processes derives from it: send_async queues the message for the
// process and returns at once. It must never block and must be callable from any context (a
// work loop, the FireWire thread, an isochronous callback); a port whose process went away
// drops sends silently.

#include <IOKit/IOTypes.h>
#include <libkern/c++/OSObject.h>

namespace kern {

class NotificationPort : public OSObject {
    OSDeclareAbstractStructors(NotificationPort);

public:
    // One asynchronous result: the client's callback and refcon as registered, the result and
    // `count` argument words (count may be 0, then `args` may be null).
    virtual void send_async(io_user_reference_t callback, io_user_reference_t refcon, IOReturn result,
                            const io_user_reference_t* args, uint32_t count) = 0;
};

} // namespace kern
