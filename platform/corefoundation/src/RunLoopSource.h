#pragma once

#include "Object.h"

#include <CoreFoundation/CFRunLoop.h>
#include <CoreFoundation/ZelkCFExtensions.h>

#include <atomic>

// A run-loop source: version 0 (fires once per signal) or a file descriptor (fires while
// readable). Created on any thread; fired on the threads of the loops that hold it.
struct ZelkCFRunLoopSource final : cf::Object {
    static constexpr CFTypeID kTypeId = cf::kTypeRunLoopSource;

    enum class Kind { Signalled, FileDescriptor };

    ZelkCFRunLoopSource(CFIndex order, const CFRunLoopSourceContext& context);
    ZelkCFRunLoopSource(CFIndex order, int fd, ZelkCFFileDescriptorCallBack callout,
        const ZelkCFFileDescriptorContext& context);
    ~ZelkCFRunLoopSource() override;

    CFTypeID type_id() const override { return kTypeId; }

    bool is_valid() const { return m_valid.load(); }
    // True for the one caller that turns the source invalid.
    bool mark_invalid() { return m_valid.exchange(false); }

    // Version 0: takes the pending signal, if any.
    bool take_signal() { return m_signalled.exchange(false); }
    bool is_signalled() const { return m_signalled.load(); }
    void signal() { m_signalled.store(true); }

    // A file-descriptor source fires on one loop thread at a time and never inside its own
    // callout (a nested run of the loop skips it); true when this caller may fire it.
    bool begin_firing() { return !m_firing.exchange(true); }
    void end_firing() { m_firing.store(false); }
    bool is_firing() const { return m_firing.load(); }

    // The callouts, on the calling thread.
    void perform();
    void fire_descriptor();
    void scheduled(CFRunLoopRef loop, CFStringRef mode);
    void cancelled(CFRunLoopRef loop, CFStringRef mode);

    const Kind m_kind;
    const CFIndex m_order;
    const int m_fd;

private:
    std::atomic<bool> m_valid { true };
    std::atomic<bool> m_signalled { false };
    std::atomic<bool> m_firing { false };
    CFRunLoopSourceContext m_context {};
    ZelkCFFileDescriptorCallBack m_fd_callout = nullptr;
};
