#pragma once
// InstanceBeacon: keeps one control panel per user. The first program to start listens on a
// Unix socket in the user's runtime folder; a later start connects to it and asks the running
// one to raise its window, then ends.
//
// The socket is $XDG_RUNTIME_DIR/zelkfw/cpl.sock, else /tmp/zelkfw-<uid>/cpl.sock.
//
// Threads: a beacon accepts on its own thread and hands each request to `onRequest` there; the
// program posts it on to the message thread.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace ipc { struct OwnSocketFile; }

class InstanceBeacon {
public:
    // Claims the socket for this process. When another instance listens on it, asks that one to
    // come to the front and returns null; when that one does not answer within the reply limit
    // (ipc/Wait.h), also null, with *error naming the socket. Null with *error too when the
    // socket's folder is not this user's alone (ipc/SocketTrust.h).
    static std::unique_ptr<InstanceBeacon> claim (std::function<void()> onRequest, std::string* error = nullptr);
    ~InstanceBeacon();

    static std::string socketPath();

    InstanceBeacon (const InstanceBeacon&) = delete;
    InstanceBeacon& operator= (const InstanceBeacon&) = delete;

private:
    InstanceBeacon (int listenFd, std::function<void()> onRequest);
    void serve();

    int listenFd;
    std::unique_ptr<ipc::OwnSocketFile> socketFile; // removed at the end, if still there
    std::function<void()> onRequest;
    std::atomic<bool> stopping { false };
    std::thread thread;
};
