#pragma once
// A test with its own fake kernel serving the socket, and fresh GUIDs for its services.

#include "FakeKernel.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace iokit_test {

class KernelFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        m_kernel = FakeKernel::start(socket_path(), error);
        ASSERT_TRUE(m_kernel) << error;
    }
    void TearDown() override { m_kernel.reset(); }

    // A GUID no other test uses, with its service published.
    uint64_t publish()
    {
        static uint64_t next = 0x000A'1B00'0000'0000;
        uint64_t guid = ++next;
        m_kernel->publish(guid);
        return guid;
    }

    FakeKernel& kernel() { return *m_kernel; }

    std::unique_ptr<FakeKernel> m_kernel;
};

// The kernel, and a notification port whose source runs on the test thread's run loop.
class NotificationFixture : public KernelFixture {
protected:
    void SetUp() override
    {
        KernelFixture::SetUp();
        m_port = IONotificationPortCreate(kIOMasterPortDefault);
        ASSERT_NE(m_port, nullptr);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(m_port), kCFRunLoopDefaultMode);
    }
    void TearDown() override
    {
        destroy_port();
        KernelFixture::TearDown();
    }
    void destroy_port()
    {
        if (m_port)
            IONotificationPortDestroy(m_port);
        m_port = nullptr;
    }

    IONotificationPortRef m_port = nullptr;
};

} // namespace iokit_test
