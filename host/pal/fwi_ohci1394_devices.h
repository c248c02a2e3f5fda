#pragma once
// fwi::ohci1394_devices: the host's FireWire (OHCI 1394) controllers and what is known about
// them. The constructor scans the I/O registry for controllers and keeps their PCI ids; `lookup`
// matches one against the built-in table of known controllers or against the online database
// (an XML document fetched over HTTP at most once every 11 minutes, kept process-wide); two
// helpers give the system version and the machine facts for the report.
//
// Outside input: the online document is checked as it is read (no network access from the
// parser, no entity expansion, every text cut to its field), and its size and transfer time
// are bounded.
//
// Threads: one object is used on one thread at a time; the online database is shared by every
// object under a lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fwi {

// One controller. Text fields are NUL-terminated and never longer than their size minus one.
struct OHCI1394_DEV_INFO {
    uint8_t looked_up;   // the look-up filled the record
    uint8_t exact_match; // vendor and device id matched an entry
    char vendorid[9];    // four lower-case hexadecimal digits
    char deviceid[9];
    char revision[9];    // lower-case hexadecimal, no leading zeros
    char vendorname[80];
    char chipset[64];
    char notes[256];
    int32_t support; // 0 not compatible, 1 compatible, 2 limited, other: not qualified
    uint32_t subsystem_vendor;
    uint32_t subsystem_id;
    char maxtx[9]; // isochronous transmit contexts, as text
    char maxrx[9];
    int32_t maxspeed; // Mbit/s
};

class ohci1394_devices {
public:
    // Results of `lookup`.
    enum {
        kFilled = 0,
        kNoOnlineData = 2, // the online database could not be obtained (or holds no entry)
        kPastTheEnd = 4,
        kNotOnline = -1, // the controller has no entry in the online database
    };

    ohci1394_devices();
    // Frees the downloaded text and empties the online list; the next online look-up of any
    // object downloads again.
    ~ohci1394_devices();

    // Rebuilds the controller list from the registry: the count, or -1 without a registry root.
    int scan();
    int count() const { return int(m_devices.size()); }
    // Fills `info` for controller `index` from the built-in table or (builtin false) the online
    // database. kFilled, kPastTheEnd, kNotOnline (ids filled, names "UNKNOWN") or kNoOnlineData.
    int lookup(int index, bool builtin, OHCI1394_DEV_INFO& info);
    // "Mac OS X MAJOR.MINOR.BUGFIX" of the running system, at most `size` bytes; true.
    bool os_version(char* buffer, size_t size);
    // "\nModel: ...\nMachine: ...\nNumber of CPU's: N\nMemory size: N MB\n", at most `size`
    // bytes (cut, always NUL-terminated); 0.
    int system_info(char* text, size_t size);

    //==== Settings of the online database (process-wide)

    // The database's address (http or https only).
    static void set_database_url(const std::string& url);
    static std::string database_url();
    // Limits of one download: connecting, the whole transfer, and the document's size.
    static void set_transfer_limits(long connect_ms, long total_ms, size_t max_bytes);
    // Whether the library's messages go to the standard output and error (on by default).
    static void set_messages(bool on);

    // Asked again and again while this object downloads the online database (on the thread of
    // the look-up); true stops the download, and the look-up then has no online data. A stopped
    // download does not count against the interval between downloads.
    void set_stop_check(std::function<bool()> check) { m_stop_check = std::move(check); }

    // The controllers of an online document (what `download` keeps); exposed for tests.
    static std::vector<OHCI1394_DEV_INFO> parse(const char* text, size_t length);

private:
    void download();

    std::vector<OHCI1394_DEV_INFO> m_devices;
    int m_http_inits = 0;
    std::function<bool()> m_stop_check;
};

// The built-in table: entries in search order.
struct ohci1394_known_controller {
    const char* vendorid;
    const char* deviceid;
    const char* vendorname;
    const char* chipset;
    const char* maxtx;
    const char* maxrx;
    int32_t maxspeed;
    int32_t support;
    const char* notes;
};
const std::vector<ohci1394_known_controller>& ohci1394_builtin_table();

// Copies `text` into a field of `size` bytes: cut to size - 1 bytes, never inside a UTF-8
// character, NUL-terminated.
void ohci1394_copy_field(char* field, size_t size, const char* text);

} // namespace fwi
