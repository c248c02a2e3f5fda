/*
 * Answers hardware-node queries on Linux, shaped like the BSD call. sysctl checks that the name is
 * exactly {CTL_HW, item} with no new value, then picks the item. Text items go out through
 * copy_text, which counts the terminating NUL. Numbers go straight to copy_out. copy_out either
 * reports the needed size when oldp is null or copies the value when the buffer is large enough.
 */
#include <sys/sysctl.h>

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <zelk/files/GuardedFile.h>
#include <string>

namespace {

std::string model()
{
    const std::string text = zelk::files::read_fact("/sys/class/dmi/id/product_name");
    // An empty DMI product name, whether the file is empty or could not be read, falls back to the
    // fixed text.
    return text.empty() ? "Linux" : text;
}

std::string machine()
{
    utsname names {};
    return uname(&names) == 0 ? names.machine : "unknown";
}

int copy_out(const void* value, size_t size, void* oldp, size_t* oldlenp)
{
    if (!oldp) {
        *oldlenp = size;
        return 0;
    }
    // Example: "Linux" needs 6 bytes with its NUL, so a 5-byte buffer fails here and *oldlenp is
    // left as the caller set it.
    if (*oldlenp < size) {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(oldp, value, size);
    *oldlenp = size;
    return 0;
}

int copy_text(const std::string& text, void* oldp, size_t* oldlenp)
{
    return copy_out(text.c_str(), text.size() + 1, oldp, oldlenp);
}

} // namespace

extern "C" int sysctl(int* name, unsigned int namelen, void* oldp, size_t* oldlenp, void* newp, size_t)
{
    // Any malformed query is rejected here; a non-null newp wins the errno choice, so it reports
    // EPERM even when other arguments are also bad.
    if (!name || namelen != 2 || !oldlenp || newp || name[0] != CTL_HW) {
        errno = newp ? EPERM : EINVAL;
        return -1;
    }
    switch (name[1]) {
    case HW_MODEL:
        return copy_text(model(), oldp, oldlenp);
    case HW_MACHINE:
        return copy_text(machine(), oldp, oldlenp);
    case HW_NCPU: {
        long count = sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf gives -1 on failure; any non-positive count is reported as one processor.
        int value = count > 0 ? int(count) : 1;
        return copy_out(&value, sizeof(value), oldp, oldlenp);
    }
    case HW_MEMSIZE: {
        struct sysinfo info {};
        // sysinfo sets errno itself, so the failure passes straight through.
        if (sysinfo(&info) != 0)
            return -1;
        // totalram counts units of mem_unit bytes, so the product is taken in 64 bits: 4194304
        // units of 4096 bytes give 17179869184.
        int64_t bytes = int64_t(info.totalram) * int64_t(info.mem_unit);
        return copy_out(&bytes, sizeof(bytes), oldp, oldlenp);
    }
    default:
        errno = ENOENT;
        return -1;
    }
}
