#pragma once
// The chip's flash: a run of erase blocks holding named images, each in its own run of whole
// blocks, listed in flash-address order (the order the loader's image listing reports).
//
// Bus thread only; owned by the FirmwareLoader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// The image the chip starts after a reset (the application sector the control panel's defaults
// name).
constexpr const char* kApplicationImageName = "sorn";

struct FlashImage {
    std::string name; // at most 16 bytes
    uint32_t flash_address = 0;
    uint32_t memory_address = 0;
    uint32_t entry_point = 0;
    uint32_t length = 0; // bytes of data
    uint32_t board_serial = 0;
    uint32_t version_high = 0;
    uint32_t version_low = 0;
    std::string build_time; // at most 64 bytes
    std::string build_date; // at most 64 bytes
};

class Flash {
public:
    // 1 MiB in 16 blocks of 64 KiB, mapped at 0xFF00_0000.
    static constexpr uint32_t kStartAddress = 0xFF000000;
    static constexpr uint32_t kBlockBytes = 0x10000;
    static constexpr uint32_t kBlockCount = 16;
    static constexpr uint32_t kSizeBytes = kBlockBytes * kBlockCount;
    static constexpr uint32_t kEndAddress = kStartAddress + kSizeBytes;
    // Erased flash reads as all ones.
    static constexpr uint8_t kErased = 0xFF;

    Flash();

    const std::vector<FlashImage>& images() const { return m_images; }
    const FlashImage* find(const std::string& name) const;
    // The image's data bytes; the image must exist.
    std::vector<uint8_t> data(const FlashImage& image) const;

    // The address of the first free run of blocks that holds `length` bytes (at least one
    // block), if there is one.
    std::optional<uint32_t> allocate(uint32_t length) const;
    // Writes an image at its flash address, which must start a free run of blocks long enough
    // (a programmer error otherwise). `image.length` is taken from `data`.
    void write(FlashImage image, const std::vector<uint8_t>& data);
    // Removes the image and erases its blocks; false when there is none of that name.
    bool erase(const std::string& name);

    // Whether [address, address + count) lies in the flash.
    static bool contains(uint32_t address, uint32_t count);
    // Bytes of the flash at a bus-visible address; the range must lie in the flash.
    std::vector<uint8_t> read(uint32_t address, uint32_t count) const;

private:
    static uint32_t blocks_for(uint32_t length);
    bool block_used(uint32_t block) const;

    std::vector<uint8_t> m_bytes;
    std::vector<FlashImage> m_images;
};

} // namespace sim
