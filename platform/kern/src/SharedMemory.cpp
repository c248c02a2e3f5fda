// IOMallocPageable: page-rounded mappings of one memfd each, remembered by address so that a
// descriptor over them can be traced back to its file.
//
// Client processes get descriptors of these files and are not trusted: a file whose size changed
// under the kernel's mapping would fault the kernel on its next access. Each file's size is
// sealed as soon as it is made, and the seals themselves before its first descriptor leaves.

#include <IOKit/IOLib.h>
#include <IOKit/IOMemoryDescriptor.h>
#include <kern/SharedMemory.h>

#include <map>
#include <mutex>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "KernAssert.h"

namespace {

struct Allocation {
    int fd;
    vm_size_t mapped; // bytes, whole pages
};

struct AllocationTable {
    std::mutex lock;
    std::map<uintptr_t, Allocation> by_address; // start address -> allocation
};

AllocationTable& table()
{
    static AllocationTable* const t = new AllocationTable; // used until the process ends
    return *t;
}

vm_size_t page_size()
{
    static const vm_size_t size = static_cast<vm_size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

} // namespace

void* IOMallocPageable(vm_size_t size, vm_size_t alignment)
{
    KERN_ASSERT(alignment == 0 || ((alignment & (alignment - 1)) == 0 && alignment <= page_size()));
    const vm_size_t mapped = ((size ? size : 1) + page_size() - 1) & ~(page_size() - 1);
    int fd = ::memfd_create("zelk-pageable", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return nullptr;
    // The file's size counts against the process's file-size limit (EFBIG below it).
    auto fail = [fd] {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    };
    if (::ftruncate(fd, static_cast<off_t>(mapped)) != 0
        || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0)
        return fail();
    void* address = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED)
        return fail();
    AllocationTable& t = table();
    std::lock_guard guard(t.lock);
    t.by_address[reinterpret_cast<uintptr_t>(address)] = Allocation{fd, mapped};
    return address; // a fresh file reads as zeros
}

void IOFreePageable(void* address, vm_size_t)
{
    if (!address)
        return;
    Allocation allocation{};
    {
        AllocationTable& t = table();
        std::lock_guard guard(t.lock);
        auto it = t.by_address.find(reinterpret_cast<uintptr_t>(address));
        KERN_ASSERT(it != t.by_address.end()); // not from IOMallocPageable, or freed twice
        allocation = it->second;
        t.by_address.erase(it);
    }
    ::munmap(address, allocation.mapped);
    ::close(allocation.fd);
}

namespace kern {

bool shared_memory_of(const IOMemoryDescriptor* descriptor, int& fd, uint64_t& offset, uint64_t& length)
{
    if (!descriptor || !descriptor->getBytesNoCopy())
        return false;
    const uintptr_t start = reinterpret_cast<uintptr_t>(descriptor->getBytesNoCopy());
    const uint64_t size = descriptor->getLength();
    AllocationTable& t = table();
    std::lock_guard guard(t.lock);
    auto it = t.by_address.upper_bound(start);
    if (it == t.by_address.begin())
        return false;
    --it;
    const uint64_t inside = start - it->first;
    if (inside >= it->second.mapped || size > it->second.mapped - inside)
        return false;
    fd = it->second.fd;
    offset = inside;
    length = size;
    return true;
}

std::string shared_memory_refusal(uint64_t size)
{
    void* probe = IOMallocPageable(vm_size_t(size), 0);
    if (!probe)
        return std::strerror(errno);
    IOFreePageable(probe, vm_size_t(size));
    return {};
}

int lend_shared_memory(int fd, Lending lending)
{
    if (lending == Lending::ReadOnlyFile) {
        // The kernel's own mapping stays writable; only new writable mappings and writes are
        // refused, even through a descriptor the client opens again by its /proc path. Fails
        // harmlessly when the file was lent writable before (its seals are sealed by then).
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE);
    }
    // From now on no client can add a seal of its own (a write seal would refuse the other
    // clients their writable mappings). Fails harmlessly when already sealed.
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL);
    if (lending == Lending::ReadWrite)
        return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
}

} // namespace kern
