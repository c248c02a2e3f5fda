#pragma once
// krel::sorn::device: the kit's object for one SORN device on one bus (one driver instance).
//
// It mirrors the device's state as the driver reports it (DEVICE_INFO from the bus's
// configuration, DEVICE_CLOCK from the clock selector) in two cache entries, the current one and
// the one of the last `update`, reads the device's register sections directly, turns every
// change between two passes into one call of an update_ operation, and sets the nickname. It
// also carries the direct register transfers ohci_read / ohci_write and the firmware loader's
// commands (krel_sorn_firmware_loader.h).
//
// Life: the bus creates one per GUID of its device list, calls `open` once and `fetch` with all
// bits, and from then on `fetch` and `update` on every notification pass; it unmounts the device
// and drops its handle when the GUID leaves the list. Held through krel::sorn::reference;
// deleted through its virtual destructor.
//
// Byte order: ohci_read and ohci_write take and give host-order quadlets; on the bus they are
// big-endian. Byte arrays (names, firmware and memory data) travel as quadlets of four
// consecutive bytes read as a little-endian number, so on this (little-endian) host a byte array
// copied into quadlets goes through unchanged.
//
// Threads: `open` (after obtaining the interface), `fetch`, the section reads and every
// transfer hold the process-wide recursive base_lock; `update` runs inside the bus's locked pass
// on the notification thread, so the update_ overrides run there with base_lock held and must
// not wait for the message thread. The getters take base_lock. A loader command is not locked
// as a whole: callers run one command at a time on a device.

#include "krel_sorn_base.h"
#include "krel_sorn_firmware_loader.h"
#include "krel_sorn_firmware_records.h"
#include "krel_sorn_ioctl.h"
#include "krel_sorn_pal_fwlib.h"
#include "krel_sorn_reference.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "byte arrays are copied into quadlets as little-endian numbers");

namespace krel::sorn {

class bus_impl;

// "TARV Technologies Inc. Zelk-i Mixer" for 6, "TARV Technologies Inc. Zelk Quennet" for 7 (the
// low 10 bits of `product_id` count), "n/a." for anything else.
std::string product_name(uint32 product_id);

class device : public base {
public:
    // One audio channel of a stream entry.
    struct channel {
        std::string name;
        int isoc;   // the isochronous channel word of the entry
        int stream; // index of the entry
        bool operator==(const channel& other) const
        {
            return name == other.name && isoc == other.isoc && stream == other.stream;
        }
    };
    // Counts of one stream entry.
    struct stream {
        uint32 audio;
        uint32 midi;
        bool operator==(const stream& other) const { return audio == other.audio && midi == other.midi; }
    };
    // One snapshot of what the driver reports.
    struct cache {
        DEVICE_INFO info;
        ioctl::DEVICE_CLOCK clock;
    };
    // Stream entries kept per section: the register map allows 2 transmit and 4 receive entries.
    static constexpr uint32 kMaxTxStreams = 2;
    static constexpr uint32 kMaxRxStreams = 4;

    device();
    // Releases the device interface, the bus handle and the lists.
    virtual ~device();

    //==== The bus-facing part (virtual operations in slot order; firmware_progress stays last)

    // Obtains the device interface for info.guid64 (before taking base_lock), then under the lock
    // keeps the bus and `info`, reads the section table, the clock capabilities and source names,
    // the running firmware's information and the loader's capability word. xptn_internal when
    // the interface cannot be obtained; register failures propagate.
    virtual void open(bus_impl* bus, const DEVICE_INFO& info);
    // Takes `info` (it must be this device's) and the bits the driver collected for its slot:
    // refreshes the clock record for 0x70, the receive / transmit sections for 0x01 / 0x02, and
    // accumulates the bits for the next `update`. xptn_internal for another GUID, or for a slot
    // above 4 when the clock record is needed.
    virtual void fetch(const DEVICE_INFO& info, DEVICE_NOTIFICATION bits);
    // Reads again everything a notification bit makes `fetch` read (the clock record, while the
    // device has a slot, and both stream sections), for a device whose bits may have been lost.
    // A stream section counts as announced for the next `update` only when it reads differently;
    // the clock record is compared there anyway.
    void refetch();
    // Calls the update_ operation of every value that changed since the last `update` (in the
    // order nickname, state, idx, clock, locked, rx_locked, tx_locked, rx, tx, user); true when
    // it called any.
    virtual bool update();
    virtual void mount();
    virtual void unmount();
    // A handle on the bus, counted with this device as referrer.
    virtual reference<bus_impl> bus();
    virtual void fetch_rx();
    virtual void fetch_tx();
    // Change notifications: nothing here; event_device forwards them to its listeners.
    virtual void update_clock();
    virtual void update_rx_locked();
    virtual void update_locked();
    virtual void update_tx_locked();
    virtual void update_nickname();
    virtual void update_idx();
    virtual void update_state();
    virtual void update_rx();
    virtual void update_tx();
    virtual void update_user(DEVICE_NOTIFICATION bits);

    //==== Cached state (under base_lock)

    uint64 guid() const;
    // The cached nickname up to its first NUL; empty while none is known.
    std::string nickname() const;
    // Sends the name (its first 63 characters) to the driver, caches it and writes it into the
    // device's nickname register. Nothing for the cached name. xptn_internal for a device
    // without a valid slot (nothing is sent).
    void nickname(std::string name);
    uint32 idx() const;
    uint32 state() const;
    ioctl::DEVICE_CLOCK clock_record() const;
    // The extended status register read now, upper half ORed with the cached upper half, which
    // is then cleared.
    uint32 extended_status();
    uint32 clock_caps() const;
    std::deque<std::string> clock_names() const;
    std::deque<channel> rx_channels() const;
    std::deque<channel> tx_channels() const;
    uint32 rx_stream_count() const;
    uint32 tx_stream_count() const;
    stream rx_stream(uint32 index) const;
    stream tx_stream(uint32 index) const;
    uint32 rx_midi() const;
    uint32 tx_midi() const;

    //==== Direct register access

    // Obtains the device interface of the "IOFireWireDevice" service with `guid` and keeps it
    // for the object's life (replacing one obtained before). xptn_internal when there is none.
    // Does not take base_lock.
    void open_interface(uint64 guid);

    // Writes nData32 host-order quadlets (at most 0x1000) in one block write at `offset`.
    // xptn_internal for more than 0x1000 (nothing is written); the exceptions of fwlib otherwise.
    void ohci_write(uint32 offset, const uint32* data, uint32 nData32) const;
    // Reads nData32 quadlets at `offset` in one block read into `data`, in host order; the
    // caller's buffer bounds the transfer.
    void ohci_read(uint32 offset, uint32* data, uint32 nData32) const;

    // Keeps the device open while it lives, so that the transfers made meanwhile share one Open
    // and one Close (a meter poll's two reads cost the two reads and one opening, not three
    // round trips each). Holds base_lock throughout; nests. Raises what fwlib's opening raises,
    // and xptn_internal without an interface. Short-lived: another program waits for the device
    // while it is open.
    class open_scope {
    public:
        explicit open_scope(const device& opened);
        ~open_scope();
        open_scope(const open_scope&) = delete;
        open_scope& operator=(const open_scope&) = delete;

    private:
        const device& m_device;
        base_guard m_hold;
        std::optional<fwlib> m_open; // empty when an enclosing scope holds the opening
    };

    //==== Firmware loader (time limits on the kit clock, krel_sorn_os_clock.h)

    // Runs one command: writes nParameters quadlets of `parameters` (when given), starts `op`
    // and, unless it is FL_OP_RESET, polls every 10 ms until the device is done. With a progress
    // range (end + start not 0) reports firmware_progress on the way. Raises
    // xptn_device_firmware_timeout when the device stays busy past `timeout` ms without
    // reporting progress, or past the time it announced for its next progress step;
    // xptn_device_firmware when it finishes with a non-zero return status.
    void firmware_package(FL_OP_ENUM op, uint32 timeout, const uint32* parameters, uint32 nParameters,
                          uint32 progress_end, uint32 progress_start) const;
    // FL_OP_TEST with {10, mode, 0}.
    void firmware_test(uint32 mode);
    // Starts FL_OP_RESET and returns without waiting: the device restarts and leaves the bus.
    void firmware_reset();
    // Creates the image `name` (its first 16 characters) of the p0 bytes uploaded last; p1 and
    // p2 are the device's (the pages pass 0x30000 and 0x30040 for an application image).
    void firmware_create(std::string name, uint32 p0, uint32 p1, uint32 p2);
    void firmware_delete(std::string name);
    // The 46 quadlets of image `index` into `info`; false, reading nothing, on any failure (the
    // listing of images ends at the first false).
    bool firmware_image_info(uint32 index, uint32* info);
    // Appends the bytes of the image called `name` to `data`; returns its length, or 0 (data
    // unchanged) when no image has that name.
    uint32 firmware_read(std::string name, std::string& data);
    // Writes the whole flash into `file` (replaced whole through the guarded writer) and returns
    // the flash size. xptn_resource_file when the file cannot be written, its expression text
    // "<file> not saved (<reason>)", the old file then whole: raised before the flash is read
    // when the file cannot be made; xptn_device_firmware when the device reports a zero flash size.
    uint32 firmware_download(std::string file);
    // Uploads the file's bytes in 1024-byte chunks, checks the device's checksum (8-bit byte sum,
    // or with checksum32 the 32-bit sum of each chunk's whole little-endian quadlets) and
    // returns the length; `name` is not used (firmware_create makes the image afterwards).
    // xptn_device_firmware when a command is still running or the checksum differs;
    // xptn_resource_file when the file cannot be opened; xptn_resource_firmware for an empty one.
    uint32 firmware_upload(std::string file, std::string name, bool checksum32);
    // The same from memory; no empty last chunk is sent.
    uint32 firmware_upload(const unsigned char* data, uint32 size, std::string name, bool checksum32);

    // The running firmware's information (FL_OP_GET_APP_INFO; on firmware without it, made from
    // FL_OP_RUNNING_VERSION and image 0) and the loader's capability word, under base_lock.
    void read_firmware_info();
    const FL_GET_APP_INFO_RETURN& app_info() const { return m_app_info; }
    uint32 loader_caps() const { return m_loader_caps; }

    // Called by the firmware operations on the thread that runs them. Does nothing here.
    virtual void firmware_progress(uint32 percent, FL_OP_ENUM op) const;

protected:
    // Entry 0: the current state; entry 1: the state at the last update. All ones at first.
    cache m_cache[2];
    reference<bus_impl> m_bus; // referrer: this device
    IOFireWireDeviceInterface_t** m_device_interface = nullptr;
    // Global, TX and RX section: offset (bytes), size (quadlets).
    uint32 m_sections[6] = {};
    DEVICE_NOTIFICATION m_notifications = 0xFFFFFFFF;
    std::deque<channel> m_rx_channels;
    std::deque<channel> m_tx_channels;
    stream m_rx_streams[4] = {};
    stream m_tx_streams[4] = {};
    uint32 m_clock_caps = 0;
    std::deque<std::string> m_clock_names;
    uint32 m_rx_stream_count = 0;
    uint32 m_tx_stream_count = 0;
    uint32 m_rx_midi = 0;
    uint32 m_tx_midi = 0;
    FL_GET_APP_INFO_RETURN m_app_info {};
    uint32 m_loader_caps = 0;

private:
    // The opening of the outermost open_scope alive (under base_lock), else null.
    mutable const fwlib* m_scope_open = nullptr;

    // What the kit mirrors of one stream section, to tell whether a new read changed it.
    struct section_mirror {
        std::deque<channel> channels;
        std::deque<stream> streams;
        uint32 midi;
        bool operator==(const section_mirror& other) const
        {
            return channels == other.channels && streams == other.streams && midi == other.midi;
        }
    };
    section_mirror rx_mirror() const;
    section_mirror tx_mirror() const;

    // Reads the clock record of the device's slot. xptn_internal for a slot above 4 or no bus.
    void fetch_clock();

    // Reads one stream section (offset in bytes) into its channel list and stream table.
    void fetch_section(uint32 offset, uint32 max_entries, uint32 audio_word, uint32 midi_word,
                       std::deque<channel>& channels, stream* streams, uint32& count, uint32& midi);

    // Reads at most `max` bytes of the upload into `into`, returning how many.
    using upload_source = std::function<uint32(unsigned char* into, uint32 max)>;
    uint32 upload(const upload_source& source, uint32 size, bool checksum32, bool empty_last_chunk);
    void check_loader_idle() const;
};

} // namespace krel::sorn
