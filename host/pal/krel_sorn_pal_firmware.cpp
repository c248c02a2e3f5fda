// The firmware loader's commands of krel::sorn::device (declared in krel_sorn_pal_device.h).

#include "krel_from_string.h"
#include "krel_sorn_log.h"
#include "krel_sorn_firmware_file.h"
#include "krel_sorn_pal_device.h"
#include "krel_sorn_pal_osx.h"

#include <zelk/files/GuardedFile.h>
#include <zelk/files/GuardedWriter.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace krel::sorn {

namespace files = zelk::files;

namespace {

// The message id of the reset's trace.
constexpr uint32 kResetTraceId = log::message_id(log::kFileDevice, 1165);

// The pause between two status polls.
constexpr uint32 kPollPause_ms = 10;

// The first 16 characters of `name`, NUL-padded, as the 4 quadlets of a name parameter.
void pack_name(const std::string& name, uint32* quadlets)
{
    char field[FL_NAME_BYTES] = {};
    std::memcpy(field, name.data(), std::min<size_t>(name.size(), FL_NAME_BYTES));
    std::memcpy(quadlets, field, FL_NAME_BYTES);
}

// A text field of a record up to its first NUL, or the whole field.
std::string field_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

} // namespace

void device::firmware_package(FL_OP_ENUM op, uint32 timeout, const uint32* parameters, uint32 nParameters,
                              uint32 progress_end, uint32 progress_start) const
{
    if (parameters)
        ohci_write(FL_PARAMETERS, parameters, nParameters);
    const uint32 opcode = op | FL_OP_EXECUTE;
    ohci_write(FL_OPCODE, &opcode, 1);
    if (op == FL_OP_RESET)
        return;

    uint32 start = time_ms();
    const uint32 read_pause = timeout / 5;
    uint32 last_progress = 0;
    uint32 step_limit = 0;
    const bool report = progress_end + progress_start != 0;
    // opcode, return status, progress; the opcode as written until the first read.
    uint32 status[3] = { opcode, 0, 0 };
    for (;;) {
        const uint32 now = time_ms();
        try {
            ohci_read(FL_OPCODE, status, 3);
        } catch (xptn_device_timeout&) {
            // A lost status read is no verdict on the command: wait a while and go on with what
            // was read before; only the time limit ends the wait.
            sleep_ms(read_pause);
        }
        const uint32 elapsed = now - start;
        const uint32 progress = status[2];
        // The time limits apply only while the command runs: a command seen finished after a
        // long pause (a lost read) has still succeeded.
        const bool running = (status[0] & FL_OP_EXECUTE) != 0;
        if (!(progress & FL_PROGRESS_REPORTED)) {
            if (running && elapsed > timeout)
                KREL_THROW_TEXT(xptn_device_firmware_timeout, "time>timeout");
            if (report)
                firmware_progress(std::min(elapsed, timeout) * (progress_end - progress_start) / timeout
                                      + progress_start,
                                  op);
        } else if (progress == last_progress) {
            if (running && elapsed > step_limit)
                KREL_THROW_TEXT(xptn_device_firmware_timeout, "time>progress_timeout");
        } else {
            start = time_ms();
            last_progress = progress;
            if (report) {
                const uint32 total = fl_progress_total(progress);
                // A device that reports no steps at all has made no measurable progress.
                const float fraction = total ? float(fl_progress_done(progress)) / float(total) : 0.0f;
                firmware_progress(uint32(fraction * float(progress_end - progress_start) + float(progress_start)),
                                  op);
            }
            step_limit = fl_progress_seconds(progress) * 1000;
        }
        if (!running)
            break;
        sleep_ms(kPollPause_ms);
    }
    if (status[1] != 0)
        KREL_THROW_TEXT(xptn_device_firmware, "cmd.error");
}

void device::firmware_test(uint32 mode)
{
    const uint32 parameters[3] = { 10, mode, 0 };
    firmware_package(FL_OP_TEST, FL_TIMEOUT_TEST_MS, parameters, 3, 0, 0);
}

void device::firmware_reset()
{
    // The trace is a plain one (no module bit), with its own fixed id.
    if (log::enabled(log::kCatTrace))
        log::post(log::kCatTrace, kResetTraceId, reinterpret_cast<int64>(this), 0, 0, 0);
    firmware_package(FL_OP_RESET, 0, nullptr, 0, 0, 0);
}

void device::firmware_create(std::string name, uint32 p0, uint32 p1, uint32 p2)
{
    uint32 parameters[7] = { p0, p1, p2 };
    pack_name(name, parameters + 3);
    firmware_package(FL_OP_IMAGE_CREATE, FL_TIMEOUT_FLASH_MS, parameters, 7, 100, 0);
    firmware_progress(100, FL_OP_IMAGE_CREATE);
}

void device::firmware_delete(std::string name)
{
    uint32 parameters[4];
    pack_name(name, parameters);
    firmware_package(FL_OP_IMAGE_DELETE, FL_TIMEOUT_FLASH_MS, parameters, 4, 100, 0);
    firmware_progress(100, FL_OP_IMAGE_DELETE);
}

bool device::firmware_image_info(uint32 index, uint32* info)
{
    try {
        firmware_package(FL_OP_IMAGE_INFO, FL_TIMEOUT_INFO_MS, &index, 1, 0, 0);
        ohci_read(FL_PARAMETERS, info, sizeof(FL_IMAGE_INFO_RETURN) / 4);
        return true;
    } catch (...) {
        return false;
    }
}

uint32 device::firmware_read(std::string name, std::string& data)
{
    FL_IMAGE_INFO_RETURN image {};
    uint32 index = 0;
    for (;; ++index) {
        if (!firmware_image_info(index, reinterpret_cast<uint32*>(&image)))
            return 0;
        if (field_text(image.name, sizeof(image.name)) == name)
            break;
    }
    // 64 bits, so that an image the device places at the top of the address space ends.
    const uint64 end = uint64(image.flash_address) + image.length;
    uint32 buffer[FL_MEMORY_CHUNK / 4];
    for (uint64 a = image.flash_address; a < end;) {
        const uint32 chunk = uint32(std::min<uint64>(FL_MEMORY_CHUNK, end - a));
        const uint32 p = uint32((a - image.flash_address) * 100 / image.length);
        const uint32 parameters[2] = { uint32(a), chunk };
        firmware_package(FL_OP_MEMORY_READ, FL_TIMEOUT_MEMORY_MS, parameters, 2, p, p);
        ohci_read(FL_MEMORY_DATA, buffer, FL_MEMORY_CHUNK / 4);
        data.append(reinterpret_cast<const char*>(buffer), chunk);
        a += chunk;
    }
    return image.length;
}

uint32 device::firmware_download(std::string file)
{
    firmware_package(FL_OP_FLASH_INFO, FL_TIMEOUT_MEMORY_MS, nullptr, 0, 0, 0);
    uint32 flash[4];
    ohci_read(FL_PARAMETERS, flash, 4);
    const uint32 start = flash[0];
    const uint32 end = flash[1];
    const uint32 size = flash[2] * flash[3];
    // The progress of each chunk is counted against the size: a device that reports none has
    // nothing to download.
    KREL_THROW_IF(xptn_device_firmware, size == 0 && start < end);

    // The file is made first (a temporary beside it), so that one that cannot be written fails
    // before the flash is read; the flash, gathered whole, then replaces it through the guarded
    // writer: a download that fails (a full disk, a file-size limit, something not a file at the
    // path) leaves the old file whole, and one cancelled or failed on the device removes its
    // temporary and leaves the file as it was.
    const std::string error = files::write_file(file, [&] {
        std::string flash_bytes;
        flash_bytes.reserve(end > start ? end - start : 0);
        uint32 buffer[FL_MEMORY_CHUNK / 4];
        for (uint32 a = start; a < end;) {
            const uint32 chunk = std::min(FL_MEMORY_CHUNK, end - a);
            const uint32 p = uint32((uint64(size) + a - end) * 100 / size);
            const uint32 parameters[2] = { a, chunk };
            firmware_package(FL_OP_MEMORY_READ, FL_TIMEOUT_MEMORY_MS, parameters, 2, p, p);
            ohci_read(FL_MEMORY_DATA, buffer, FL_MEMORY_CHUNK / 4);
            flash_bytes.append(reinterpret_cast<const char*>(buffer), chunk);
            a += chunk;
        }
        return flash_bytes;
    });
    if (!error.empty())
        KREL_THROW_TEXT(xptn_resource_file, files::not_saved(file, error).c_str());
    firmware_progress(100, FL_OP_MEMORY_READ);
    return size;
}

void device::check_loader_idle() const
{
    uint32 fl[FL_STATUS_BLOCK_QUADLETS];
    ohci_read(FL_BASE, fl, FL_STATUS_BLOCK_QUADLETS);
    const uint32 opcode = fl[(FL_OPCODE - FL_BASE) / 4];
    if (opcode & FL_OP_EXECUTE)
        KREL_THROW_TEXT(xptn_device_firmware, "fl.opcode & FL_OP_EXECUTE");
}

uint32 device::firmware_upload(std::string file, std::string, bool checksum32)
{
    check_loader_idle();
    // Through the guarded reader, capped at what an image can be (well inside the loader's
    // 32-bit count): a FIFO, a device or a folder is refused before anything is sent.
    files::Opened opened = files::open_file(file, files::kFirmwareMaxBytes);
    if (opened.outcome != files::Outcome::read)
        KREL_THROW_TEXT(xptn_resource_file, firmware_file_refusal(file, opened.outcome, opened.error).c_str());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { opened.fd };
    static_assert(files::kFirmwareMaxBytes <= 0xFFFFFFFF);
    return upload(
        [fd = opened.fd](unsigned char* into, uint32 max) {
            uint32 got = 0;
            while (got < max) {
                const ssize_t n = ::read(fd, into + got, max - got);
                if (n < 0 && errno == EINTR)
                    continue;
                KREL_THROW_IF(xptn_resource_file, n < 0);
                if (n == 0)
                    break;
                got += uint32(n);
            }
            return got;
        },
        uint32(opened.size), checksum32, true);
}

uint32 device::firmware_upload(const unsigned char* data, uint32 size, std::string, bool checksum32)
{
    check_loader_idle();
    uint32 offset = 0;
    return upload(
        [&](unsigned char* into, uint32 max) {
            const uint32 n = std::min(max, size - offset);
            std::memcpy(into, data + offset, n);
            offset += n;
            return n;
        },
        size, checksum32, false);
}

uint32 device::upload(const upload_source& source, uint32 size, bool checksum32, bool empty_last_chunk)
{
    // The progress of each chunk is its offset's share of the size: an empty image has none,
    // and the device cannot make an image of it anyway.
    KREL_THROW_IF(xptn_resource_firmware, size == 0);

    // {offset, count, data}
    uint32 block[2 + FL_UPLOAD_CHUNK / 4];
    uint32 offset = 0;
    uint32 sum32 = 0;
    uint8 sum8 = 0;
    for (;;) {
        const uint32 p = uint32(uint64(offset) * 100 / size);
        std::memset(block, 0, sizeof(block));
        auto* bytes = reinterpret_cast<unsigned char*>(block + 2);
        const uint32 count = source(bytes, FL_UPLOAD_CHUNK);
        if (count == 0 && !(empty_last_chunk && offset == size))
            break;
        block[0] = offset;
        block[1] = count;
        if (checksum32) {
            for (uint32 i = 0; i < count / 4; ++i)
                sum32 += block[2 + i];
        } else {
            for (uint32 i = 0; i < count; ++i)
                sum8 = uint8(sum8 + bytes[i]);
        }
        firmware_package(FL_OP_UPLOAD, FL_TIMEOUT_UPLOAD_MS, block, (count + 11) / 4, p, p);
        offset += count;
        if (count < FL_UPLOAD_CHUNK || (!empty_last_chunk && offset == size))
            break;
    }

    firmware_package(FL_OP_UPLOAD_CHECKSUM, FL_TIMEOUT_CHECKSUM_MS, &size, 1, 100, 0);
    uint32 checksum = 0;
    ohci_read(FL_PARAMETERS, &checksum, 1);
    if (checksum32) {
        if (checksum != sum32)
            KREL_THROW_TEXT(xptn_device_firmware, "checksum32 != fl.data.parameters.upload.buffer[0]");
    } else if (sum8 != (checksum & 0xff)) {
        KREL_THROW_TEXT(xptn_device_firmware, "checksum != (fl.data.parameters.upload.buffer[0] & 0xff)");
    }
    firmware_progress(100, FL_OP_UPLOAD_CHECKSUM);
    return size;
}

void device::read_firmware_info()
{
    base_guard hold(this);
    try {
        firmware_package(FL_OP_GET_APP_INFO, FL_TIMEOUT_INFO_MS, nullptr, 0, 0, 0);
        ohci_read(FL_PARAMETERS, reinterpret_cast<uint32*>(&m_app_info), sizeof(m_app_info) / 4);
    } catch (xptn_device_firmware&) {
        // Firmware without the command: the same facts from the running version and image 0.
        FL_RUNNING_VERSION_RETURN running {};
        firmware_package(FL_OP_RUNNING_VERSION, FL_TIMEOUT_INFO_MS, nullptr, 0, 0, 0);
        ohci_read(FL_PARAMETERS, reinterpret_cast<uint32*>(&running), sizeof(running) / 4);
        FL_IMAGE_INFO_RETURN image {};
        const uint32 first = 0;
        firmware_package(FL_OP_IMAGE_INFO, FL_TIMEOUT_INFO_MS, &first, 1, 0, 0);
        ohci_read(FL_PARAMETERS, reinterpret_cast<uint32*>(&image), sizeof(image) / 4);

        m_app_info.sdk_version = image.version_high << 24 | image.version_low << 20;
        m_app_info.application_version = running.major << 24 | running.minor << 20;
        m_app_info.vendor_id = from_string<uint32>("0x" + field_text(running.vendor_id, sizeof(running.vendor_id)));
        if (m_app_info.vendor_id == 0)
            m_app_info.vendor_id = 0xFF2;
        m_app_info.product_id = running.product_id;
        std::memcpy(m_app_info.build_time, image.build_time, sizeof(m_app_info.build_time));
        std::memcpy(m_app_info.build_date, image.build_date, sizeof(m_app_info.build_date));
        m_app_info.board_serial = image.board_serial;
    }
    ohci_read(FL_CAPABILITIES, &m_loader_caps, 1);
}

} // namespace krel::sorn
