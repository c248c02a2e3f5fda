// Memory a user client lends is the same memory in every process that maps it.

#include "KernelFixture.h"

#include <IOKit/IOKitLib.h>

#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Passed to the child so it inherits ZELKFW_KERNEL_SOCKET and reaches this test's fake kernel.
extern char** environ;

using namespace iokit_test;

namespace {

class SharedMemoryTest : public KernelFixture { };

// Runs the child to its end; its exit status and what it printed.
int run_child(uint64_t guid, std::string& out)
{
    // The child's stdout goes to the write end; the parent reads from the read end.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    // The child closes its copy of the read end.
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    char guid_text[32];
    // GUID in hex with no prefix, parsed by the child with strtoull in base 16.
    std::snprintf(guid_text, sizeof(guid_text), "%llx", static_cast<unsigned long long>(guid));
    char* argv[] = { const_cast<char*>(IOKIT_MAP_CHILD), guid_text, nullptr };
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, IOKIT_MAP_CHILD, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return -1;
    }
    char buffer[256];
    ssize_t n;
    // Reads until EOF, which comes once the child exits, because the parent already closed its own
    // copy of the write end.
    while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0)
        out.append(buffer, size_t(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child's exit code, or -1 if it did not exit normally; spawn and pipe failures also give
    // -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST_F(SharedMemoryTest, AnotherProcessSeesAndWritesTheSameBytes)
{
    uint64_t guid = publish();
    io_service_t service = find_service(guid);
    io_connect_t connect = 0;
    ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect), kIOReturnSuccess);
    mach_vm_address_t address = 0;
    mach_vm_size_t size = 0;
    ASSERT_EQ(IOConnectMapMemory64(connect, 0, mach_task_self(), &address, &size, kIOMapAnywhere), kIOReturnSuccess);
    auto* bytes = reinterpret_cast<volatile uint8_t*>(uintptr_t(address));
    // Written before the child runs; the child prints these first 8 bytes in hex.
    const uint8_t pattern[8] = { 0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04 };
    for (int i = 0; i < 8; ++i)
        bytes[i] = pattern[i];

    std::string out;
    EXPECT_EQ(run_child(guid, out), 0);
    EXPECT_EQ(out, "deadbeef01020304\n");
    // The child's write of 0x5A to the last byte is seen both through this mapping and in the
    // kernel's block.
    EXPECT_EQ(bytes[size - 1], 0x5A);
    EXPECT_EQ(kernel().block(guid)[kBlockBytes - 1], 0x5A);

    IOConnectUnmapMemory64(connect, 0, mach_task_self(), address);
    IOServiceClose(connect);
    IOObjectRelease(service);
}
