// The firmware loader protocol of krel::sorn::device against a simulated mixer's loader window:
// listing, upload with progress and checksum, create, delete, read, download, test mode, reset,
// the running firmware's information, and each failure's exception class.

#include "KitDeviceFixture.h"

#include <sim/mixer/FirmwareImage.h>
#include <sim/mixer/FirmwareLoaderMap.h>
#include <sim/mixer/SornMixer.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sys/mount.h>
#include <sys/resource.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace kit_test {
namespace {

using namespace krel::sorn;
using loader_device = recording<device>;

// Asks for image information by index from 0 until firmware_image_info reports none, so the names
// come out in the device's order. A name that fills its field has no NUL, hence strnlen bounded by
// the field.
std::vector<std::string> image_names(device& dev)
{
    std::vector<std::string> names;
    FL_IMAGE_INFO_RETURN info {};
    for (krel::uint32 i = 0; dev.firmware_image_info(i, reinterpret_cast<krel::uint32*>(&info)); ++i)
        names.push_back(std::string(info.name, strnlen(info.name, sizeof(info.name))));
    return names;
}

// Returns the path, so one call can both make the file and hand its name to the code under test.
std::string write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

class FirmwareLoaderTest : public KitDeviceFixture {
protected:
    // Reads an image straight from the simulated flash, apart from the device under test, so what
    // the device reports can be checked against it; an unknown name gives an empty vector.
    std::vector<uint8_t> flash_image(krel::uint64 guid, const std::string& name)
    {
        std::vector<uint8_t> data;
        m_kernel->with_mixer(guid, [&](sim::SornMixer& mixer) {
            const sim::Flash& flash = mixer.firmware_loader().flash();
            if (const sim::FlashImage* image = flash.find(name))
                data = flash.data(*image);
        });
        return data;
    }
    // An application image of the given length whose information fields are fixed, so later
    // uploads and reads have known contents to compare.
    std::vector<uint8_t> application_image(size_t length)
    {
        sim::AppInfo info;
        info.sdk_version = sim::loader::make_version(4, 2);
        info.application_version = sim::loader::make_version(1, 7);
        info.vendor_id = 0x02C3A1;
        info.product_id = 6;
        info.build_time = "12:00:00";
        info.build_date = "Jan  1 2024";
        return sim::make_application_image(info, length, 77);
    }
};

TEST_F(FirmwareLoaderTest, ListsReadsAndDownloadsTheFlash)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    auto dev = open<loader_device>(guid);
    // The expected listing is the simulated flash's five images, in index order.
    EXPECT_EQ(image_names(*dev),
              (std::vector<std::string> { "redboot", "sorn", "eap_defaults", "redboot config", "fis directory" }));

    std::string eap_defaults = "kept";
    // The read appends the image to what the string already held and returns the image's length;
    // the test then expects the appended bytes to end in a NUL.
    const krel::uint32 length = dev->firmware_read("eap_defaults", eap_defaults);
    const std::vector<uint8_t> expected = flash_image(guid, "eap_defaults");
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(eap_defaults, "kept" + std::string(expected.begin(), expected.end()));
    EXPECT_EQ(eap_defaults.back(), '\0');

    std::string unchanged = "same";
    // An unknown image gives 0 and leaves the string untouched.
    EXPECT_EQ(dev->firmware_read("no such image", unchanged), 0u);
    EXPECT_EQ(unchanged, "same");

    // The whole flash, byte for byte in flash order: the application image sits at its address.
    const std::string file = temp_file("flash.bin");
    const krel::uint32 size = dev->firmware_download(file);
    const std::vector<uint8_t> flash = read_file(file);
    ASSERT_EQ(flash.size(), size);
    FL_IMAGE_INFO_RETURN sorn {};
    ASSERT_TRUE(dev->firmware_image_info(1, reinterpret_cast<krel::uint32*>(&sorn)));
    const std::vector<uint8_t> application = flash_image(guid, "sorn");
    // Image 1 is "sorn" in the listing above; its flash address minus the flash's start address is
    // its offset in the downloaded file.
    const size_t at = sorn.flash_address - sim::Flash::kStartAddress;
    ASSERT_LE(at + application.size(), flash.size());
    EXPECT_TRUE(std::equal(application.begin(), application.end(), flash.begin() + long(at)));
    EXPECT_EQ(dev->percents(FL_OP_MEMORY_READ).back(), 100u);
}

// A folder that no file can be made in, for the life of this object: a read-only bind mount of
// it for root, who writes into a folder of any mode; its mode 0500 for anyone else.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string folder) : m_folder(std::move(folder))
    {
        // A non-root user only needs the mode changed; made reports whether that worked.
        if (::geteuid() != 0) {
            m_made = ::chmod(m_folder.c_str(), 0500) == 0;
            return;
        }
        // Root first binds the folder onto itself and then remounts that bind read-only, since the
        // bind alone does not make it read-only; made needs both steps to succeed.
        m_mounted = ::mount(m_folder.c_str(), m_folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
        m_made = m_mounted && ::mount(nullptr, m_folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyFolder()
    {
        // Undoes the step that was taken: a lazy unmount when the bind exists, even if the remount
        // failed; otherwise the mode goes back to 0700.
        if (m_mounted)
            ::umount2(m_folder.c_str(), MNT_DETACH);
        else
            ::chmod(m_folder.c_str(), 0700);
    }
    bool made() const { return m_made; }

private:
    std::string m_folder;
    bool m_mounted = false;
    bool m_made = false;
};

// A download that cannot be written whole is a failure that names the file and says why, and
// leaves what was there as it was; a file that cannot be made at all fails before the flash is
// read. One through a link to a file is written to that file.
TEST_F(FirmwareLoaderTest, ADownloadThatCannotBeWrittenWholeFailsAndLeavesTheOldFile)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    auto dev = open<loader_device>(guid);
    const std::vector<uint8_t> old { 'o', 'l', 'd' };
    // A limit on the size of the files this process writes (the flash is 1 MiB): the signal it
    // raises is taken by the writer as a failed write.
    struct FileSizeLimit {
        rlimit before {};
        FileSizeLimit()
        {
            ::getrlimit(RLIMIT_FSIZE, &before);
            // Only the soft limit drops to 64 KiB; the hard limit stays, so the destructor can
            // raise the soft limit back to what it was.
            const rlimit limited { 64 * 1024, before.rlim_max };
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &before); }
    };
    // Everything before the last '/', that is, the file's folder.
    const auto folder_of = [](const std::string& f) { return f.substr(0, f.rfind('/')); };
    const struct {
        const char* what;
        std::function<void(const std::string& file)> make;
        bool limited;
        bool read_only;      // the file's folder cannot be written in
        const char* error;   // null when the download is written; else the reason, or its start
        // Whether the device's memory is read during the case; only the file-size limit and the
        // link reach that stage.
        bool flash_read;
    } cases[] = {
        { "a file-size limit", [&](const std::string& f) { write_file(f, old); }, true, false, "it cannot be written (File too large)", true },
        { "a FIFO", [](const std::string& f) { ::mkfifo(f.c_str(), 0600); }, false, false, "it is a FIFO", false },
        { "a folder", [](const std::string& f) { ::mkdir(f.c_str(), 0700); }, false, false, "it is a folder", false },
        { "a folder that does not exist", [&](const std::string& f) { ::rmdir(folder_of(f).c_str()); }, false, false,
          "a temporary file cannot be made beside it (No such file or directory)", false },
        // Whatever reason the writer gives, it gives it before the flash is read.
        { "a folder no file can be made in", [&](const std::string& f) { write_file(f, old); }, false, true, "", false },
        { "a link to a file", [&](const std::string& f) { ::symlink(write_file(f + ".target", old).c_str(), f.c_str()); }, false, false,
          nullptr, true },
    };
    const char* unmade = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = temp_file("flash.bin");
        // The file is prepared before its folder is made read-only, so the old file can still be
        // written there.
        c.make(file);
        std::optional<ReadOnlyFolder> read_only;
        // The optional holds the read-only folder for this iteration only; its destructor makes
        // the folder writable again before the next case. A case whose folder cannot be made is
        // skipped and named at the end, so the other cases still run.
        if (c.read_only && !read_only.emplace(folder_of(file)).made()) {
            unmade = c.what;
            continue;
        }
        // The number of memory-read progress reports so far; a rise shows the download read the
        // flash.
        const size_t reads_before = dev->percents(FL_OP_MEMORY_READ).size();
        std::string said;
        krel::uint32 size = 0;
        try {
            // The limit lives only inside the try block, so it is lifted before the checks below
            // read files or the test writes output.
            std::optional<FileSizeLimit> limit;
            if (c.limited)
                limit.emplace();
            size = dev->firmware_download(file);
        } catch (const xptn_resource_file& e) {
            said = e.expression();
        }
        EXPECT_EQ(dev->percents(FL_OP_MEMORY_READ).size() > reads_before, c.flash_read) << "the flash is read only into a file made";
        if (c.error != nullptr) {
            const std::string start = file + " not saved (" + c.error;
            if (*c.error != '\0') {
                EXPECT_EQ(said, start + ")");
            } else {
                EXPECT_EQ(said.substr(0, start.size()), start);
                EXPECT_GT(said.size(), start.size() + 1) << "a reason is given";
            }
            // Only these cases leave an old file at the name, and the limit and the read-only
            // folder must keep its three bytes whole.
            if (c.limited || c.read_only) {
                EXPECT_EQ(read_file(file), old) << "the old file is whole";
            }
        } else {
            EXPECT_EQ(said, "");
            // The flash went into the link's target, whose size equals the returned count; lstat
            // shows the name is still a link rather than a file put in its place.
            EXPECT_EQ(read_file(file + ".target").size(), size);
            struct stat status {};
            EXPECT_TRUE(::lstat(file.c_str(), &status) == 0 && S_ISLNK(status.st_mode));
        }
    }
    if (unmade != nullptr)
        GTEST_SKIP() << unmade << ": a read-only folder needs a bind mount (root) or an ordinary user";
}

TEST_F(FirmwareLoaderTest, UploadsCreatesAndDeletesAnImageWithProgress)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    auto dev = open<loader_device>(guid);
    const std::vector<uint8_t> image = application_image(3000);
    const std::string file = write_file(temp_file("app.bin"), image);

    ZelkFireWireLibResetCallCounts();
    // Returns 3000, the length of the file sent.
    EXPECT_EQ(dev->firmware_upload(file, "ignored", false), 3000u);
    // Chunks at 0, 1024 and 2048 report their percentage (the first one's is 0: not reported),
    // the checksum its elapsed share, then 100.
    EXPECT_EQ(dev->percents(FL_OP_UPLOAD), (std::vector<krel::uint32> { 34, 68 }));
    EXPECT_EQ(dev->percents(FL_OP_UPLOAD_CHECKSUM), (std::vector<krel::uint32> { 0, 100 }));
    std::vector<uint8_t> staged;
    m_kernel->with_mixer(guid, [&](sim::SornMixer& mixer) { staged = mixer.firmware_loader().staging(); });
    // The staging area may be longer than the image, so only its first 3000 bytes are compared.
    ASSERT_GE(staged.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), staged.begin()));

    // The created image holds the 3000 staged bytes, which read back equal to the uploaded file.
    dev->firmware_create("new application", 3000, 0x30000, 0x30040);
    EXPECT_EQ(dev->percents(FL_OP_IMAGE_CREATE).back(), 100u);
    std::vector<std::string> names = image_names(*dev);
    ASSERT_NE(std::find(names.begin(), names.end(), "new application"), names.end());
    std::string data;
    EXPECT_EQ(dev->firmware_read("new application", data), 3000u);
    EXPECT_EQ(data, std::string(image.begin(), image.end()));

    dev->firmware_delete("new application");
    names = image_names(*dev);
    EXPECT_EQ(std::find(names.begin(), names.end(), "new application"), names.end());
}

TEST_F(FirmwareLoaderTest, UploadSendsAnEmptyLastChunkOnlyForWholeKilobytes)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    auto dev = open<loader_device>(guid);
    struct Case {
        size_t length;
        krel::uint32 upload_commands;
    };
    // 2048 bytes are two full 1024-byte chunks and an empty one: three commands and 3 × 2 + 2 = 8
    // writes. 1500 bytes are 1024 and 476: two commands and 6 writes.
    for (const Case& c : { Case { 2048, 3 }, Case { 1500, 2 } }) {
        const std::string file = write_file(temp_file("image.bin"), application_image(c.length));
        ZelkFireWireLibResetCallCounts();
        EXPECT_EQ(dev->firmware_upload(file, "", false), c.length);
        // Per upload command: parameters and opcode; then the checksum's two writes.
        EXPECT_EQ(ZelkFireWireLibCallCount("Write"), 2 * c.upload_commands + 2) << c.length;
    }
    // The memory form sends no empty chunk.
    const std::vector<uint8_t> bytes = application_image(2048);
    ZelkFireWireLibResetCallCounts();
    // The same 2048 bytes from memory take two commands, so 2 × 2 + 2 = 6 writes.
    EXPECT_EQ(dev->firmware_upload(bytes.data(), krel::uint32(bytes.size()), "", false), 2048u);
    EXPECT_EQ(ZelkFireWireLibCallCount("Write"), 2u * 2 + 2);
}

TEST_F(FirmwareLoaderTest, DeviceProgressWordsDriveTheProgress)
{
    // The device really takes its time here, so the kit runs on the host clock.
    krel::sorn::host_clock host;
    krel::sorn::scoped_os_clock host_time(host);
    sim::MixerKnobs knobs;
    knobs.loader_command_delay_ms = 80;
    // With four progress words, each step the device reports is a quarter of the command, so
    // percents taken from it are multiples of 25.
    knobs.loader_progress_words = 4;
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer, knobs);
    auto dev = open<loader_device>(guid);
    dev->firmware_delete("eap_defaults");
    const std::vector<krel::uint32> percents = dev->percents(FL_OP_IMAGE_DELETE);
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100u);
    // At least one step came from the device's own count (a multiple of 25).
    EXPECT_NE(std::find_if(percents.begin(), percents.end() - 1, [](krel::uint32 p) { return p > 0 && p % 25 == 0; }),
              percents.end() - 1);
}

TEST_F(FirmwareLoaderTest, FailuresRaiseTheirClasses)
{
    struct Case {
        const char* what;
        sim::MixerKnobs knobs;
        const char* expression;
        bool timeout;
    };
    sim::MixerKnobs bad_checksum;
    bad_checksum.loader_bad_checksum = true;
    sim::MixerKnobs silent;
    silent.loader_silent = true;
    sim::MixerKnobs no_test_mode;
    no_test_mode.loader_no_test_mode = true;
    // Each case is a fresh mixer with one fault. A wrong checksum fails the upload with the
    // firmware class and a silent loader times out; the caught exception's function text must hold
    // the check that failed.
    const Case cases[] = {
        { "wrong checksum", bad_checksum, "checksum != (fl.data.parameters.upload.buffer[0] & 0xff)", false },
        { "silent device", silent, "time>timeout", true },
    };
    const std::vector<uint8_t> image = application_image(1500);
    const std::string file = write_file(temp_file("app.bin"), image);
    for (const Case& c : cases) {
        const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer, c.knobs);
        auto dev = open<loader_device>(guid);
        try {
            dev->firmware_upload(file, "", false);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (xptn_device_firmware_timeout& e) {
            EXPECT_TRUE(c.timeout) << c.what;
            EXPECT_NE(e.function.find(c.expression), std::string::npos) << c.what << ": " << e.function;
        } catch (xptn_device_firmware& e) {
            EXPECT_FALSE(c.timeout) << c.what;
            EXPECT_NE(e.function.find(c.expression), std::string::npos) << c.what << ": " << e.function;
        }
    }

    // The silent device is still busy: the next upload refuses to start.
    {
        const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer, silent);
        auto dev = open<loader_device>(guid);
        // m_clock counts the kit's sleeps; more than 20 s of them shows the create waited out its
        // whole timeout.
        const krel::uint64 before = m_clock.slept_microseconds();
        EXPECT_THROW(dev->firmware_create("x", 10, 0, 0), xptn_device_firmware_timeout);
        EXPECT_GT(m_clock.slept_microseconds() - before, 20000000u);
        // Without progress words: the elapsed share of 20 s, rising.
        const std::vector<krel::uint32> percents = dev->percents(FL_OP_IMAGE_CREATE);
        // More than 100 reports show the progress rising step by step through the wait.
        ASSERT_GT(percents.size(), 100u);
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
        EXPECT_EQ(percents.back(), 100u);
        try {
            dev->firmware_upload(file, "", false);
            ADD_FAILURE() << "upload started while a command ran";
        } catch (xptn_device_firmware& e) {
            // The silent device still shows the create executing, and the upload is refused at
            // that check.
            EXPECT_NE(e.function.find("fl.opcode & FL_OP_EXECUTE"), std::string::npos) << e.function;
        }
    }

    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer, no_test_mode);
    auto dev = open<loader_device>(guid);
    try {
        dev->firmware_test(3);
        ADD_FAILURE() << "test mode on firmware without it";
    } catch (xptn_device_firmware& e) {
        EXPECT_NE(e.function.find("cmd.error"), std::string::npos) << e.function;
    }
    EXPECT_THROW(dev->firmware_upload(temp_file("missing.bin"), "", false), xptn_resource_file);
    // A FIFO or a device is refused before anything is read from it or sent.
    const std::string fifo = temp_file("fifo.bin"), zero = temp_file("zero.bin");
    ::unlink(fifo.c_str());
    ::unlink(zero.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    // Calls are counted from zero, so the check below shows that the refused files caused no
    // write.
    ZelkFireWireLibResetCallCounts();
    EXPECT_THROW(dev->firmware_upload(fifo, "", false), xptn_resource_file);
    EXPECT_THROW(dev->firmware_upload(zero, "", false), xptn_resource_file);
    EXPECT_EQ(ZelkFireWireLibCallCount("Write"), 0u);
    ZelkFireWireLibResetCallCounts();
    // An empty file opens but holds no firmware, so the error is of the firmware class, again
    // before any write.
    EXPECT_THROW(dev->firmware_upload(write_file(temp_file("empty.bin"), {}), "", false), xptn_resource_firmware);
    EXPECT_EQ(ZelkFireWireLibCallCount("Write"), 0u);
    // A download into a folder that does not exist fails as a file error.
    EXPECT_THROW(dev->firmware_download("/nonexistent-folder/flash.bin"), xptn_resource_file);
}

TEST_F(FirmwareLoaderTest, LostStatusReadsPauseAndACommandSeenDoneLateStillSucceeds)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    auto dev = open<loader_device>(guid);
    // Five lost polls of 400 / 5 ms pauses each (and the 10 ms poll pauses) put the first good
    // read past the 400 ms limit; it shows the command done.
    ZelkFireWireLibInjectResult("Read", kIOReturnTimeout, 5);
    const krel::uint64 before = m_clock.slept_microseconds();
    EXPECT_NO_THROW(dev->firmware_package(FL_OP_FLASH_INFO, FL_TIMEOUT_MEMORY_MS, nullptr, 0, 0, 0));
    // The kit clock moves only by sleeps, so the total is exact: 5 × (80 + 10) ms = 450 000 µs.
    // The sixth read is the one that succeeds.
    EXPECT_EQ(m_clock.slept_microseconds() - before, 5u * (80 + 10) * 1000);
    EXPECT_EQ(ZelkFireWireLibCallCount("Read"), 6u);
}

TEST_F(FirmwareLoaderTest, ADeviceThatStopsReportingProgressTimesOut)
{
    sim::MixerKnobs knobs;
    knobs.loader_command_delay_ms = 40;
    knobs.loader_progress_words = 4;
    knobs.loader_stops_progress = true;
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer, knobs);
    auto dev = open<loader_device>(guid);

    // The kit's time runs only when it sleeps; hold its first sleep until the device has made
    // its half of the steps and stopped, so that what the kit sees is the stop.
    bool stopped = false;
    // Called on each kit sleep; only the first call waits, and wait_until's result records whether
    // the device reached its stop.
    m_clock.on_sleep([&](krel::uint64) {
        if (stopped)
            return;
        stopped = fwuser_test::wait_until([&] {
            krel::uint32 progress = 0;
            m_kernel->with_mixer(guid, [&](sim::SornMixer& mixer) {
                progress = mixer.firmware_loader().window().quadlet(uint32_t(sim::loader::LoaderRegister::progress));
            });
            // The progress register's low 12 bits are read as the step count; 2 of the 4 steps is
            // where this device stops.
            return (progress & 0xFFF) == 2;
        });
    });
    try {
        dev->firmware_delete("eap_defaults");
        ADD_FAILURE() << "a stalled command went unnoticed";
    } catch (xptn_device_firmware_timeout& e) {
        EXPECT_NE(e.function.find("time>progress_timeout"), std::string::npos) << e.function;
    }
    EXPECT_TRUE(stopped);
    // The hook captures this test's locals, so it is removed before they go out of scope.
    m_clock.on_sleep(nullptr);
    // The last progress the kit saw was 2 of 4 steps, that is, 50 percent.
    EXPECT_EQ(dev->percents(FL_OP_IMAGE_DELETE).back(), 50u);
}

TEST_F(FirmwareLoaderTest, TestModeResetAndRunningFirmwareInformation)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    auto dev = open<loader_device>(guid);
    // Fills app_info and loader_caps from the running firmware; the lines below compare them with
    // the simulated loader's own values.
    dev->read_firmware_info();
    sim::AppInfo running;
    krel::uint32 caps = 0;
    m_kernel->with_mixer(guid, [&](sim::SornMixer& mixer) {
        running = mixer.firmware_loader().app_info();
        caps = mixer.firmware_loader().window().quadlet(uint32_t(sim::loader::LoaderRegister::capabilities));
    });
    EXPECT_EQ(dev->app_info().application_version, running.application_version);
    EXPECT_EQ(dev->app_info().vendor_id, running.vendor_id);
    EXPECT_EQ(dev->app_info().product_id, 6u);
    EXPECT_EQ(std::string(dev->app_info().build_date), running.build_date);
    EXPECT_EQ(dev->loader_caps(), caps);

    dev->firmware_test(3);
    std::optional<uint32_t> mode;
    m_kernel->with_mixer(guid, [&](sim::SornMixer& mixer) { mode = mixer.firmware_loader().test_mode(); });
    EXPECT_EQ(mode, 3u);

    const krel::uint64 slept = m_clock.slept_microseconds();
    dev->firmware_reset();
    // The reset does not sleep the kit clock; the test instead waits for the mixer's restart
    // count, which reaches 1 in the background.
    EXPECT_EQ(m_clock.slept_microseconds(), slept);
    EXPECT_TRUE(fwuser_test::wait_until([&] {
        uint32_t restarts = 0;
        m_kernel->with_mixer(guid, [&](sim::SornMixer& mixer) { restarts = mixer.firmware_loader().restarts(); });
        return restarts == 1;
    }));
}

// The reset's trace reaches the driver log service through the log client, before the reset,
// whenever the standard channel enables plain traces, whatever else it enables.
TEST_F(FirmwareLoaderTest, AResetPostsItsTraceToTheLogServiceWhenTracesAreEnabled)
{
    struct Case {
        krel::uint32 enabled;
        bool posted;
    };
    // Only the plain trace category decides: the other categories alone post nothing, while all
    // bits set posts the trace.
    const Case cases[] = {
        { 0, false },
        { log::kCatDeviceAccess | log::kCatDetail | log::kCatError, false },
        { log::kCatTrace, true },
        { 0xFFFFFFFF, true },
    };
    zelk::sim::LogChannel& standard = m_kernel->log_standard();
    struct log_reference {
        // Holds a connection to the log service for the whole test; the destructor closes it only
        // if it was opened.
        log_reference() { held = log::open_connection(); }
        ~log_reference()
        {
            if (held)
                log::close_connection();
        }
        bool held;
    } reference;
    ASSERT_TRUE(reference.held);
    for (const Case& c : cases) {
        // A fresh mixer each case, so its restart count reaching 1 is this case's reset.
        const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
        auto dev = open<loader_device>(guid);
        standard.set_enable_flags(c.enabled);
        // Drains what the channel already held, so only records the reset makes are read next.
        standard.read_new();
        dev->firmware_reset();
        std::vector<zelk::sim::LogRecord> traces;
        for (const zelk::sim::LogRecord& record : standard.read_new())
            if (record.message_id == 0x7D248Du)
                traces.push_back(record);
        ASSERT_EQ(traces.size(), c.posted ? 1u : 0u) << std::hex << c.enabled;
        if (c.posted) {
            EXPECT_EQ(traces[0].category, 0x100u);
            // The device is compared as a device*, the base subobject's address, against the
            // trace's first argument.
            EXPECT_EQ(traces[0].args[0], reinterpret_cast<krel::int64>(static_cast<device*>(dev.get())));
            EXPECT_EQ(traces[0].args[1], 0);
            EXPECT_EQ(traces[0].args[2], 0);
            EXPECT_EQ(traces[0].args[3], 0);
        }
        EXPECT_TRUE(fwuser_test::wait_until([&] {
            uint32_t restarts = 0;
            m_kernel->with_mixer(guid, [&](sim::SornMixer& mixer) { restarts = mixer.firmware_loader().restarts(); });
            return restarts == 1;
        })) << "the reset ran";
    }
}

TEST_F(FirmwareLoaderTest, OldFirmwareInformationComesFromRunningVersionAndFirstImage)
{
    sim::MixerKnobs knobs;
    knobs.loader_old_firmware = true;
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer, knobs);
    auto dev = open<loader_device>(guid);
    dev->read_firmware_info();
    FL_IMAGE_INFO_RETURN first {};
    ASSERT_TRUE(dev->firmware_image_info(0, reinterpret_cast<krel::uint32*>(&first)));
    sim::AppInfo running;
    m_kernel->with_mixer(guid, [&](sim::SornMixer& mixer) { running = mixer.firmware_loader().app_info(); });
    // With old firmware, the SDK version comes from the first image's version halves, shifted as
    // in the text form. The application version keeps only bits 20 to 28 of the running one.
    EXPECT_EQ(dev->app_info().sdk_version, first.version_high << 24 | first.version_low << 20);
    EXPECT_EQ(dev->app_info().application_version, running.application_version & 0x1FF00000u);
    EXPECT_EQ(dev->app_info().vendor_id, 0x02C3A1u);
    EXPECT_EQ(dev->app_info().product_id, 6u);
    EXPECT_EQ(dev->app_info().board_serial, first.board_serial);
}

} // namespace
} // namespace kit_test
