/*
 * Simulates the mixer's firmware loader as a register window on the bus. A host writes parameters,
 * then an opcode with the execute bit set. The command runs against an in-memory flash and an
 * upload staging buffer and posts a status word back into the window. write_wire intercepts writes
 * that reach the opcode quadlet and passes them to opcode_written. That method reads the
 * parameters, takes a new command epoch, and either finishes at once or schedules progress words
 * and a finish on the bus scheduler. set_progress and finish drop any step whose epoch is stale or
 * whose command is no longer busy, so detaching, restarting or a newer command voids older steps.
 */
#include <sim/mixer/FirmwareLoader.h>

#include "SimAssert.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace sim {

namespace {

using loader::LoaderRegister;
using loader::Opcode;
using Access = QuadletWindow::Access;

// Byte offset of a register within the window.
constexpr uint32_t at(LoaderRegister reg)
{
    return uint32_t(reg);
}
// Byte offset of a field in a result record, which overlays the parameter area, so at(0) is the
// first parameter byte and results replace the parameters the host wrote.
constexpr uint32_t at(uint32_t record_field)
{
    return at(LoaderRegister::parameters) + record_field;
}

// The commands that can run long enough to report progress.
bool reports_progress(Opcode opcode)
{
    return opcode == Opcode::image_delete || opcode == Opcode::image_create || opcode == Opcode::upload_checksum;
}

// Images the loader keeps for itself: the boot loader, its configuration and the directory.
bool reserved_image(const std::string& name)
{
    return name == "redboot" || name == "redboot config" || name == "fis directory";
}

// Sum of the bytes, wrapping modulo 2^32; both the directory checksum and upload_checksum use it,
// so staged bytes and the same bytes once stored sum alike.
uint32_t byte_sum(const std::vector<uint8_t>& bytes)
{
    uint32_t sum = 0;
    for (uint8_t byte : bytes)
        sum += byte;
    return sum;
}

} // namespace

// Only the opcode quadlet and the parameter area are host-writable. The capabilities word is set
// again by set_knobs and restart, because restart zeros the whole window.
FirmwareLoader::FirmwareLoader(Flash flash, AppInfo running, const MixerKnobs& knobs)
    : m_knobs(knobs)
    , m_window(loader::kWindowBytes)
    , m_flash(std::move(flash))
    , m_app_info(std::move(running))
{
    m_window.set_quadlet(at(LoaderRegister::capabilities), knobs.loader_create_replaces ? loader::kCapCreateReplaces : 0);
    m_window.set_access(at(LoaderRegister::opcode), 4, Access::writable);
    m_window.set_access(at(LoaderRegister::parameters), loader::kParameterBytes, Access::writable);
}

void FirmwareLoader::attached(fw::BusPort& port)
{
    // Without an attached port, opcode_written completes every command synchronously, whatever the
    // delay knob says.
    m_scheduler.attach(port);
}

void FirmwareLoader::detached()
{
    m_scheduler.detach();
    // Pending steps are dropped with the attachment: a command still running ends unfinished,
    // so the chip never comes back with the execute bit stuck.
    if (m_busy) {
        // The epoch bump also voids any step that still reaches set_progress or finish.
        ++m_command_epoch;
        m_busy = false;
        m_window.set_quadlet(at(LoaderRegister::status), loader::kStatusInterrupted);
        // Only the bits in kOpcodeMask remain, so a host polling the opcode sees the command
        // ended, and the interrupted status tells it how.
        m_window.set_quadlet(at(LoaderRegister::opcode), m_window.quadlet(at(LoaderRegister::opcode)) & loader::kOpcodeMask);
    }
}

fw::RCode FirmwareLoader::read_wire(uint32_t byte_offset, uint8_t* data, size_t len) const
{
    return m_window.read_wire(byte_offset, data, len);
}

fw::RCode FirmwareLoader::write_wire(uint32_t byte_offset, const uint8_t* data, size_t len)
{
    const uint32_t opcode_offset = at(LoaderRegister::opcode);
    const uint32_t old_opcode = m_window.quadlet(opcode_offset);
    const fw::RCode rcode = m_window.write_wire(byte_offset, data, len);
    // Failed writes, and writes whose range does not include the opcode quadlet's first byte, are
    // plain window writes. For example, 8 bytes written at opcode_offset - 4 are intercepted.
    if (rcode != fw::RCode::complete || byte_offset > opcode_offset || byte_offset + len <= opcode_offset)
        return rcode;
    const uint32_t value = m_window.quadlet(opcode_offset);
    // The register of a running command keeps its value: the loader runs one command at a time.
    m_window.set_quadlet(opcode_offset, old_opcode);
    if (!m_busy)
        opcode_written(value);
    return rcode;
}

void FirmwareLoader::opcode_written(uint32_t value)
{
    // Stored even without the execute bit, so a host can write an opcode and read it back without
    // running anything.
    m_window.set_quadlet(at(LoaderRegister::opcode), value);
    if ((value & loader::kOpExecute) == 0)
        return;

    // A new command starts from a clean status and progress word: a stale progress word would
    // read as a fresh announcement.
    m_window.set_quadlet(at(LoaderRegister::status), loader::kStatusOk);
    m_window.set_quadlet(at(LoaderRegister::progress), 0);
    // The command pairs the opcode field with the parameter quadlets as they read at this write.
    Command command {Opcode(value & loader::kOpcodeMask),
                     m_window.quadlets(at(LoaderRegister::parameters), loader::kParameterBytes / 4)};
    // Each command gets a fresh epoch; set_progress and finish ignore steps that carry an older
    // one.
    const uint64_t epoch = ++m_command_epoch;
    m_busy = true;
    // A silent loader never finishes. The command stays busy, later opcode writes are ignored, and
    // detached() is what ends it.
    if (m_knobs.loader_silent)
        return;

    const uint32_t delay_ms = m_knobs.loader_command_delay_ms;
    // With no delay or no bus attachment, the result is in the window before write_wire returns,
    // so the host's next read sees the final status.
    if (delay_ms == 0 || !m_scheduler.attached()) {
        finish(epoch, command);
        return;
    }
    // Only image delete, image create and upload checksum report progress, and only when
    // loader_progress_words is nonzero.
    const uint32_t steps = reports_progress(command.opcode) ? m_knobs.loader_progress_words : 0;
    if (steps == 0) {
        m_scheduler.after_ms(delay_ms, [this, epoch, command] { finish(epoch, command); });
        return;
    }
    // The steps are spread evenly over the delay; the last one completes the command.
    const uint32_t last_step = m_knobs.loader_stops_progress ? steps / 2 : steps;
    set_progress(epoch, steps, 0);
    for (uint32_t done = 1; done <= last_step; ++done) {
        // Example: a 1000 ms delay with 3 steps gives 333, 666 and 1000 ms. The 64-bit product
        // keeps delay times step from overflowing.
        const uint64_t when_ms = uint64_t(delay_ms) * done / steps;
        m_scheduler.after_ms(when_ms, [this, epoch, steps, done] { set_progress(epoch, steps, done); });
    }
    if (!m_knobs.loader_stops_progress)
        m_scheduler.after_ms(delay_ms, [this, epoch, command] { finish(epoch, command); });
}

void FirmwareLoader::set_progress(uint64_t epoch, uint32_t total, uint32_t done)
{
    if (epoch != m_command_epoch || !m_busy)
        return;
    // The word carries the total and done counts; done 0 is posted at start, so a host sees
    // progress begin before the first step.
    m_window.set_quadlet(at(LoaderRegister::progress), loader::progress_word(loader::kProgressSecondsAllowed, total, done));
}

void FirmwareLoader::finish(uint64_t epoch, const Command& command)
{
    if (epoch != m_command_epoch || !m_busy)
        return;
    // Reset posts no status of its own: restart zeros the window, status included.
    if (command.opcode == Opcode::reset) {
        restart();
        return;
    }
    m_window.set_quadlet(at(LoaderRegister::status), run(command));
    // Writing back only the opcode field clears the execute bit the host set; with the new status,
    // this marks the command done.
    m_window.set_quadlet(at(LoaderRegister::opcode), uint32_t(command.opcode));
    // Cleared last, so a host that sees busy end also sees the final status and opcode.
    m_busy = false;
}

uint32_t FirmwareLoader::run(const Command& command)
{
    switch (command.opcode) {
    case Opcode::image_info:
        return image_info(command);
    case Opcode::image_delete:
        return image_delete(command);
    case Opcode::image_create:
        return image_create(command);
    case Opcode::upload:
        return upload(command);
    case Opcode::upload_checksum:
        return upload_checksum(command);
    case Opcode::test:
        return test(command);
    case Opcode::flash_info:
        return flash_info();
    case Opcode::memory_read:
        return memory_read(command);
    case Opcode::running_version:
        return running_version();
    case Opcode::get_app_info:
        return get_app_info();
    case Opcode::reset:
        break; // handled by finish()
    }
    // Reached for reset and for any opcode value outside the listed cases.
    return loader::kStatusUnsupported;
}

void FirmwareLoader::restart()
{
    // The chip starts its application image again; an image without information (or no image)
    // leaves the application that was running, as a failed start falls back to it.
    if (const FlashImage* application = m_flash.find(kApplicationImageName)) {
        // An application image whose data holds app info replaces the running info, but the board
        // serial stays that of the running application.
        if (std::optional<AppInfo> info = find_app_info(m_flash.data(*application))) {
            info->board_serial = m_app_info.board_serial;
            m_app_info = *info;
        }
    }
    // Voids every scheduled progress word and finish, including those of the reset command itself.
    ++m_command_epoch;
    m_busy = false;
    ++m_restarts;
    // Staged upload data and test mode do not survive a restart; an upload must begin again at
    // offset 0.
    m_staging.clear();
    m_test_mode.reset();
    // Zeroing clears status, progress, opcode and parameters, so the window reads as a fresh
    // loader.
    m_window.fill(0, loader::kWindowBytes, 0);
    m_window.set_quadlet(at(LoaderRegister::capabilities),
                         m_knobs.loader_create_replaces ? loader::kCapCreateReplaces : 0);
    // The handler receives the application info now in effect, whether or not the flash image
    // changed it.
    if (m_restart_handler)
        m_restart_handler(m_app_info);
    // Coming back re-publishes the node: the bus resets and every host looks at it again.
    if (fw::BusPort* port = m_scheduler.port())
        port->request_bus_reset();
}

// --- Commands ---

std::string FirmwareLoader::name_parameter(const Command& command, uint32_t first_quadlet) const
{
    // Name bytes are packed from the lowest byte of each quadlet upward, starting at
    // first_quadlet. A NUL or kImageNameBytes bytes ends the name, so an all-zero name reads as
    // empty.
    std::string name;
    for (uint32_t i = 0; i < loader::kImageNameBytes; ++i) {
        const char c = char(command.parameters[first_quadlet + i / 4] >> (8 * (i % 4)));
        if (c == '\0')
            break;
        name.push_back(c);
    }
    return name;
}

void FirmwareLoader::set_result(uint32_t byte_offset_in_record, uint32_t value)
{
    // Results go into the parameter area, overwriting the host's parameters.
    m_window.set_quadlet(at(byte_offset_in_record), value);
}

uint32_t FirmwareLoader::image_info(const Command& command)
{
    // Parameter 0 indexes the directory, which Flash keeps in flash-address order; an index at or
    // past the image count reports no such image.
    const uint32_t index = command.parameters[0];
    if (index >= m_flash.images().size())
        return loader::kStatusNoSuchImage;
    const FlashImage& image = m_flash.images()[index];
    using F = loader::ImageInfoField;
    // Clearing first leaves zeros after short texts and erases the parameters that were read.
    m_window.fill(at(0), loader::kImageInfoBytes, 0);
    m_window.set_text(at(uint32_t(F::name)), loader::kImageNameBytes, image.name);
    set_result(uint32_t(F::flash_address), image.flash_address);
    set_result(uint32_t(F::memory_address), image.memory_address);
    // Flash size is the length rounded up to whole blocks, with at least one block. A length of 0
    // reports one block; kBlockBytes + 1 reports two.
    set_result(uint32_t(F::flash_size),
               std::max<uint32_t>(1, (image.length + Flash::kBlockBytes - 1) / Flash::kBlockBytes) * Flash::kBlockBytes);
    set_result(uint32_t(F::entry_point), image.entry_point);
    set_result(uint32_t(F::length), image.length);
    // Computed from the stored bytes on every call, over the image length only, not the whole
    // block span.
    set_result(uint32_t(F::data_checksum), byte_sum(m_flash.data(image)));
    set_result(uint32_t(F::board_serial), image.board_serial);
    set_result(uint32_t(F::version_high), image.version_high);
    set_result(uint32_t(F::version_low), image.version_low);
    m_window.set_text(at(uint32_t(F::build_time)), loader::kBuildTextBytes, image.build_time);
    m_window.set_text(at(uint32_t(F::build_date)), loader::kBuildTextBytes, image.build_date);
    return loader::kStatusOk;
}

uint32_t FirmwareLoader::image_delete(const Command& command)
{
    // The name starts at parameter quadlet 0. Reserved names are refused before any erase, and an
    // unknown name reports no such image.
    const std::string name = name_parameter(command, 0);
    if (name.empty())
        return loader::kStatusBadParameter;
    if (reserved_image(name))
        return loader::kStatusReservedImage;
    return m_flash.erase(name) ? loader::kStatusOk : loader::kStatusNoSuchImage;
}

uint32_t FirmwareLoader::image_create(const Command& command)
{
    // Parameters: quadlet 0 is the length, 1 the memory address, 2 the entry point, and the name
    // starts at quadlet 3.
    const uint32_t length = command.parameters[0];
    const std::string name = name_parameter(command, 3);
    if (name.empty() || length == 0)
        return loader::kStatusBadParameter;
    // The image is built from staged upload bytes, so at least length bytes must have been
    // uploaded since the last restart.
    if (length > m_staging.size())
        return loader::kStatusBadRange;
    if (reserved_image(name))
        return loader::kStatusReservedImage;

    std::optional<std::pair<FlashImage, std::vector<uint8_t>>> replaced;
    if (const FlashImage* existing = m_flash.find(name)) {
        if (!m_knobs.loader_create_replaces)
            return loader::kStatusImageExists;
        // The old entry and bytes are kept so they can go back if no room is found. Erasing first
        // frees its blocks, so the new image may take its place.
        replaced.emplace(*existing, m_flash.data(*existing));
        m_flash.erase(name);
    }
    const std::optional<uint32_t> address = m_flash.allocate(length);
    if (!address) {
        // allocate() reserves nothing, so the old blocks are still free and the old image goes
        // back at its address with its bytes.
        if (replaced)
            m_flash.write(replaced->first, replaced->second);
        return loader::kStatusNoRoom;
    }

    // Only the first length staged bytes are stored; staging stays as it was, so the same upload
    // can create another image.
    std::vector<uint8_t> data(m_staging.begin(), m_staging.begin() + length);
    // The directory entry carries the build information of an application image, or of the
    // running application for anything else.
    const AppInfo info = find_app_info(data).value_or(m_app_info);
    FlashImage image;
    image.name = name;
    image.flash_address = *address;
    image.memory_address = command.parameters[1];
    image.entry_point = command.parameters[2];
    // The board serial always comes from the running application, not from the staged data.
    image.board_serial = m_app_info.board_serial;
    image.version_high = loader::version_major(info.sdk_version);
    image.version_low = loader::version_minor(info.sdk_version);
    image.build_time = info.build_time;
    image.build_date = info.build_date;
    // write() asserts the name is absent; the exists check or the erase above ensures it.
    m_flash.write(std::move(image), data);
    return loader::kStatusOk;
}

uint32_t FirmwareLoader::upload(const Command& command)
{
    const uint32_t offset = command.parameters[0];
    const uint32_t count = command.parameters[1];
    // The bounds check avoids computing offset + count before it is known not to overflow. For
    // example, offset kSizeBytes - 4 with count 8 is refused.
    if (count > loader::kUploadChunkLimit || offset > Flash::kSizeBytes || count > Flash::kSizeBytes - offset)
        return loader::kStatusBadRange;
    // Offset 0 starts a new upload and drops everything staged before.
    if (offset == 0)
        m_staging.clear();
    // Gaps read as erased flash. An upload of 100 bytes at 0 followed by 50 bytes at 200 leaves
    // bytes 100 to 199 erased.
    if (m_staging.size() < offset + count)
        m_staging.resize(offset + count, Flash::kErased);
    // The data quadlets follow offset and count; bytes past `count` in the last one are padding.
    const uint32_t data_quadlet = (at(LoaderRegister::memory_data) - at(LoaderRegister::parameters)) / 4;
    for (uint32_t i = 0; i < count; ++i)
        m_staging[offset + i] = uint8_t(command.parameters[data_quadlet + i / 4] >> (8 * (i % 4)));
    return loader::kStatusOk;
}

uint32_t FirmwareLoader::upload_checksum(const Command& command)
{
    // Parameter 0 is the number of staged bytes to sum, counted from offset 0.
    const uint32_t size = command.parameters[0];
    if (size > m_staging.size())
        return loader::kStatusBadRange;
    uint32_t sum = byte_sum(std::vector<uint8_t>(m_staging.begin(), m_staging.begin() + size));
    // The loader_bad_checksum knob makes the reported sum one too high.
    if (m_knobs.loader_bad_checksum)
        sum += 1;
    // The sum is returned in the first result quadlet.
    set_result(0, sum);
    return loader::kStatusOk;
}

uint32_t FirmwareLoader::test(const Command& command)
{
    if (m_knobs.loader_no_test_mode)
        return loader::kStatusUnsupported;
    const uint32_t mode = command.parameters[1];
    // Quadlet 0 must hold kTestSelector and quadlet 1 a mode below kTestModeCount. The mode is
    // kept until restart.
    if (command.parameters[0] != loader::kTestSelector || mode >= loader::kTestModeCount)
        return loader::kStatusBadParameter;
    m_test_mode = mode;
    return loader::kStatusOk;
}

uint32_t FirmwareLoader::flash_info()
{
    // Four result quadlets: start address, end address, block size and block count.
    m_window.set_quadlets(at(0), {Flash::kStartAddress, Flash::kEndAddress, Flash::kBlockBytes, Flash::kBlockCount});
    return loader::kStatusOk;
}

uint32_t FirmwareLoader::memory_read(const Command& command)
{
    const uint32_t address = command.parameters[0];
    const uint32_t count = command.parameters[1];
    // Reads are limited to kMemoryReadLimit bytes inside the flash address range.
    if (count > loader::kMemoryReadLimit || !Flash::contains(address, count))
        return loader::kStatusBadRange;
    const std::vector<uint8_t> bytes = m_flash.read(address, count);
    // The whole data area is cleared, so bytes past count read as zero rather than left over from
    // earlier commands.
    m_window.fill(at(LoaderRegister::memory_data), loader::kMemoryReadLimit, 0);
    m_window.set_bytes(at(LoaderRegister::memory_data), bytes.data(), bytes.size());
    return loader::kStatusOk;
}

uint32_t FirmwareLoader::running_version()
{
    using F = loader::RunningVersionField;
    char vendor_text[16];
    // Vendor id as six lowercase hex digits of its low 24 bits; for example, 0x1234 gives
    // "001234".
    std::snprintf(vendor_text, sizeof vendor_text, "%06x", m_app_info.vendor_id & 0xFFFFFF);
    m_window.fill(at(0), loader::kRunningVersionBytes, 0);
    set_result(uint32_t(F::product_id), m_app_info.product_id);
    m_window.set_text(at(uint32_t(F::vendor_text)), loader::kVendorTextBytes, vendor_text);
    set_result(uint32_t(F::major), loader::version_major(m_app_info.application_version));
    set_result(uint32_t(F::minor), loader::version_minor(m_app_info.application_version));
    return loader::kStatusOk;
}

uint32_t FirmwareLoader::get_app_info()
{
    // With loader_old_firmware, the loader behaves as if the command did not exist.
    if (m_knobs.loader_old_firmware)
        return loader::kStatusUnsupported;
    using F = loader::AppInfoField;
    m_window.fill(at(0), loader::kAppInfoBytes, 0);
    set_result(uint32_t(F::sdk_version), m_app_info.sdk_version);
    set_result(uint32_t(F::application_version), m_app_info.application_version);
    set_result(uint32_t(F::vendor_id), m_app_info.vendor_id);
    set_result(uint32_t(F::product_id), m_app_info.product_id);
    m_window.set_text(at(uint32_t(F::build_time)), loader::kBuildTextBytes, m_app_info.build_time);
    m_window.set_text(at(uint32_t(F::build_date)), loader::kBuildTextBytes, m_app_info.build_date);
    set_result(uint32_t(F::board_serial), m_app_info.board_serial);
    return loader::kStatusOk;
}

void FirmwareLoader::set_knobs(const MixerKnobs& knobs)
{
    // check() asserts on out-of-range knobs before any of them take effect; the capabilities word
    // changes at once.
    knobs.check();
    m_knobs = knobs;
    m_window.set_quadlet(at(LoaderRegister::capabilities), knobs.loader_create_replaces ? loader::kCapCreateReplaces : 0);
}

} // namespace sim
