/*
 * Models the flash as one byte array that starts erased, with a directory of images kept sorted by
 * flash address. Space is handed out in whole blocks. allocate() finds the first free run without
 * reserving it, write() copies data and inserts the entry, and erase() removes the entry and
 * resets its blocks to the erased value. Block use is worked out from the directory on every
 * query, so an allocate result stays valid only until the next write.
 */
#include <sim/mixer/Flash.h>

#include "SimAssert.h"

#include <algorithm>

namespace sim {

Flash::Flash()
    : m_bytes(kSizeBytes, kErased)
{
}

const FlashImage* Flash::find(const std::string& name) const
{
    for (const auto& image : m_images) {
        if (image.name == name)
            return &image;
    }
    return nullptr;
}

std::vector<uint8_t> Flash::data(const FlashImage& image) const
{
    return read(image.flash_address, image.length);
}

uint32_t Flash::blocks_for(uint32_t length)
{
    return std::max<uint32_t>(1, (length + kBlockBytes - 1) / kBlockBytes);
}

// Linear scan: a block is used if its start lies inside any image's block span. Because blocks_for
// never returns 0, even a zero-length image holds one block.
bool Flash::block_used(uint32_t block) const
{
    const uint32_t address = kStartAddress + block * kBlockBytes;
    for (const auto& image : m_images) {
        if (address >= image.flash_address && address < image.flash_address + blocks_for(image.length) * kBlockBytes)
            return true;
    }
    return false;
}

// First fit over the blocks. If block 0 is used and blocks 1 and 2 are free, a two-block request
// finds its run at block 2 and returns the start address plus one block.
std::optional<uint32_t> Flash::allocate(uint32_t length) const
{
    if (length > kSizeBytes)
        return std::nullopt;
    const uint32_t needed = blocks_for(length);
    uint32_t run = 0;
    for (uint32_t block = 0; block < kBlockCount; ++block) {
        run = block_used(block) ? 0 : run + 1;
        if (run == needed)
            return kStartAddress + (block + 1 - needed) * kBlockBytes;
    }
    return std::nullopt;
}

// Length comes from the data, not from the caller's entry. The asserts require a unique name of 1
// to 16 characters at a block-aligned start over free blocks.
void Flash::write(FlashImage image, const std::vector<uint8_t>& data)
{
    SIM_ASSERT(data.size() <= kSizeBytes);
    image.length = uint32_t(data.size());
    SIM_ASSERT(image.name.size() <= 16 && !image.name.empty() && find(image.name) == nullptr);
    SIM_ASSERT(image.flash_address >= kStartAddress && (image.flash_address - kStartAddress) % kBlockBytes == 0);
    const uint32_t first_block = (image.flash_address - kStartAddress) / kBlockBytes;
    const uint32_t blocks = blocks_for(image.length);
    SIM_ASSERT(first_block + blocks <= kBlockCount);
    for (uint32_t block = first_block; block < first_block + blocks; ++block)
        SIM_ASSERT(!block_used(block));

    std::copy(data.begin(), data.end(), m_bytes.begin() + (image.flash_address - kStartAddress));
    // Inserting before the first image at a higher address keeps the directory sorted.
    const auto position = std::find_if(m_images.begin(), m_images.end(), [&](const FlashImage& other) {
        return other.flash_address > image.flash_address;
    });
    m_images.insert(position, std::move(image));
}

bool Flash::erase(const std::string& name)
{
    const auto it = std::find_if(m_images.begin(), m_images.end(),
                                 [&](const FlashImage& image) { return image.name == name; });
    if (it == m_images.end())
        return false;
    const uint32_t from = it->flash_address - kStartAddress;
    // The whole block span is erased, not just length bytes.
    std::fill(m_bytes.begin() + from, m_bytes.begin() + from + blocks_for(it->length) * kBlockBytes, kErased);
    m_images.erase(it);
    return true;
}

bool Flash::contains(uint32_t address, uint32_t count)
{
    // An address at kEndAddress allows only a count of 0.
    return address >= kStartAddress && address <= kEndAddress && count <= kEndAddress - address;
}

std::vector<uint8_t> Flash::read(uint32_t address, uint32_t count) const
{
    SIM_ASSERT(contains(address, count));
    const auto from = m_bytes.begin() + (address - kStartAddress);
    return std::vector<uint8_t>(from, from + count);
}

} // namespace sim
