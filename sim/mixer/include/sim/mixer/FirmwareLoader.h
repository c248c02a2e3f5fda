#pragma once
// The firmware loader of a simulated mixer (bus address 0xFFFF_E010_0000, 4 KiB): the command
// window of FirmwareLoaderMap.h in front of the chip's flash, an upload staging buffer and the
// running application's information.
//
// A write of opcode | kOpExecute starts a command on the parameters then in the window. It
// completes inside that write, or loader_command_delay_ms later; long commands (create, delete,
// checksum) can report loader_progress_words progress steps on the way. With loader_silent a
// command never completes; with loader_stops_progress a long command stops half-way through its
// steps. While one command runs, further opcode writes are ignored. Commands:
// - image info {index}: the image's 46-quadlet record; kStatusNoSuchImage past the last image;
// - upload {offset, count, data}: count (at most 1024) bytes into the staging buffer at offset;
//   a chunk at offset 0 starts a new upload (the staged length starts over);
// - upload checksum {size}: the byte sum of the first size staged bytes (one past it with
//   loader_bad_checksum);
// - create {length, memory address, entry point, name}: an image of the first `length` staged
//   bytes in the first free run of flash blocks. An existing name is replaced only when the
//   capability word has kCapCreateReplaces (loader_create_replaces);
// - delete {name}: removes the image; the staging buffer is kept (the panel uploads, deletes,
//   then creates). The boot loader, its configuration and the directory are refused;
// - reset: the chip restarts from its application image ("sorn"): the running information becomes
//   what that image carries (see FirmwareImage.h), staging and test mode are dropped, the restart
//   handler runs and the chip asks the bus for a reset;
// - test {10, mode, 0}: enters test mode `mode` (below 16);
// - flash info: start, end, block size, block count; memory read {address, count <= 4000}: the
//   flash bytes at memory_data;
// - running version, get app info: the running application's information.
//
// Threads: bus thread only. Owned by SornMixer, which routes the window's requests here.

#include <sim/mixer/BusScheduler.h>
#include <sim/mixer/FirmwareImage.h>
#include <sim/mixer/FirmwareLoaderMap.h>
#include <sim/mixer/Flash.h>
#include <sim/mixer/MixerKnobs.h>
#include <sim/mixer/QuadletWindow.h>

#include <firewire/NodeDevice.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class FirmwareLoader {
public:
    // Runs on the bus thread inside the reset's completion, before the bus reset is requested,
    // with the information of the application now running.
    using RestartHandler = std::function<void(const AppInfo&)>;

    FirmwareLoader(Flash flash, AppInfo running, const MixerKnobs& knobs);

    void attached(fw::BusPort& port);
    void detached();
    void set_restart_handler(RestartHandler handler) { m_restart_handler = std::move(handler); }
    // Replaces the loader's knobs (a test's fault from now on): they apply from the next command;
    // the capability word follows loader_create_replaces at once.
    void set_knobs(const MixerKnobs& knobs);

    // Wire access at a byte offset inside the window (the caller has checked `window().contains`).
    fw::RCode read_wire(uint32_t byte_offset, uint8_t* data, size_t len) const;
    fw::RCode write_wire(uint32_t byte_offset, const uint8_t* data, size_t len);

    // --- Read-back for tests and the control program ---

    const QuadletWindow& window() const { return m_window; }
    const Flash& flash() const { return m_flash; }
    const AppInfo& app_info() const { return m_app_info; }
    bool busy() const { return m_busy; }
    std::optional<uint32_t> test_mode() const { return m_test_mode; }
    const std::vector<uint8_t>& staging() const { return m_staging; }
    uint32_t restarts() const { return m_restarts; }

private:
    struct Command {
        loader::Opcode opcode;
        std::vector<uint32_t> parameters; // the whole parameter area as it was at the start
    };

    void opcode_written(uint32_t value);
    void set_progress(uint64_t epoch, uint32_t total, uint32_t done);
    void finish(uint64_t epoch, const Command& command);
    uint32_t run(const Command& command);
    void restart();

    uint32_t image_info(const Command& command);
    uint32_t image_delete(const Command& command);
    uint32_t image_create(const Command& command);
    uint32_t upload(const Command& command);
    uint32_t upload_checksum(const Command& command);
    uint32_t test(const Command& command);
    uint32_t flash_info();
    uint32_t memory_read(const Command& command);
    uint32_t running_version();
    uint32_t get_app_info();

    std::string name_parameter(const Command& command, uint32_t first_quadlet) const;
    void set_result(uint32_t byte_offset_in_record, uint32_t value);

    MixerKnobs m_knobs;
    QuadletWindow m_window;
    BusScheduler m_scheduler;
    Flash m_flash;
    AppInfo m_app_info;
    std::vector<uint8_t> m_staging;
    std::optional<uint32_t> m_test_mode;
    RestartHandler m_restart_handler;
    // Counts commands and restarts; a delayed step of an earlier command does nothing.
    uint64_t m_command_epoch = 0;
    bool m_busy = false;
    uint32_t m_restarts = 0;
};

} // namespace sim
