/*
 * Maps memory a peer lent by descriptor, but only after checking that it is a non-empty regular
 * file long enough for the asked range. The mapping starts at the page that holds the offset, and
 * address points at the offset inside it. Any refusal sets a process-wide flag that stays set.
 */
#include "ipc/PeerMemory.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ipc {

namespace {

std::atomic<bool> g_refused { false };

std::string describe_range(uint64_t offset, uint64_t size)
{
    return std::to_string(size) + " bytes at offset " + std::to_string(offset);
}

// What map_peer_memory does but for noting a refusal.
std::string check_and_map(int fd, uint64_t offset, uint64_t size, bool read_only, PeerMapping* mapping)
{
    if (size == 0)
        return "the memory it lent is empty";
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::string("cannot look at the memory it lent: ") + std::strerror(errno);
    // A memfd is a regular file to fstat; a pipe, socket or device is no memory to map.
    if (!S_ISREG(st.st_mode))
        return "what it lent is not memory";
    const uint64_t file_size = uint64_t(st.st_size);
    // The offset is checked first, so file_size - offset is never taken for an offset past the
    // end, and no sum can overflow.
    if (offset > file_size || size > file_size - offset)
        return "the memory it lent is " + std::to_string(file_size) + " bytes long, too short for "
            + describe_range(offset, size);

    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    const uint64_t start = offset - offset % page;
    const uint64_t in_page = offset - start;
    // This leaves room in size_t for in_page and for the rounding up to a whole page.
    if (size > SIZE_MAX - in_page - page)
        return "the memory it lent is too large to map: " + describe_range(offset, size);
    // For example, with a page of 4096, offset 5000 and size 100: start is 4096, in_page is 904,
    // and length is 4096.
    const size_t length = size_t((in_page + size + page - 1) / page * page);
    void* base = ::mmap(nullptr, length, PROT_READ | (read_only ? 0 : PROT_WRITE), MAP_SHARED, fd, off_t(start));
    if (base == MAP_FAILED)
        return std::string("cannot map the memory it lent: ") + std::strerror(errno);
    mapping->base = base;
    mapping->length = length;
    mapping->address = static_cast<uint8_t*>(base) + in_page;
    return {};
}

} // namespace

std::string map_peer_memory(int fd, uint64_t offset, uint64_t size, bool read_only, PeerMapping* mapping)
{
    std::string why = check_and_map(fd, offset, size, read_only, mapping);
    if (!why.empty())
        g_refused.store(true);
    return why;
}

bool peer_memory_refused()
{
    return g_refused.load();
}

} // namespace ipc
