#pragma once
// Driving a simulated mixer's firmware loader the way the control panel does: parameters at
// 0xFFFF_E010_002C, opcode | execute at 0xFFFF_E010_0004, status words read back at 0x...0004.

#include "WireAccess.h"

#include <sim/mixer/TextPacking.h>

#include <firewire/NodeDevice.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sim::test {

constexpr uint32_t kLoaderOpcode = 0x100004;
constexpr uint32_t kLoaderCapabilities = 0x100010;
constexpr uint32_t kLoaderParameters = 0x10002C;
constexpr uint32_t kLoaderMemoryData = 0x100034;
constexpr uint32_t kExecute = 0x80000000;

// Opcodes.
constexpr uint32_t kImageInfo = 0, kImageDelete = 1, kImageCreate = 2, kUpload = 3, kUploadChecksum = 4, kReset = 5,
                   kTest = 6, kFlashInfo = 7, kMemoryRead = 8, kRunningVersion = 10, kGetAppInfo = 12;

// A 16-byte image name as the four parameter quadlets.
inline std::vector<uint32_t> name_quadlets(const std::string& name)
{
    return pack_text(name, 4);
}

inline std::vector<uint32_t> joined(std::vector<uint32_t> a, const std::vector<uint32_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes the parameters (if any), then the opcode with the execute bit; returns the opcode,
// status and progress words as a poll right after sees them.
inline std::vector<uint32_t> loader_command(fw::NodeDevice& device, uint32_t opcode,
                                            const std::vector<uint32_t>& parameters = {})
{
    if (!parameters.empty()) {
        EXPECT_EQ(write_quadlets(device, kLoaderParameters, parameters), fw::RCode::complete);
    }
    EXPECT_EQ(write_quadlets(device, kLoaderOpcode, {opcode | kExecute}), fw::RCode::complete);
    return read_quadlets(device, kLoaderOpcode, 3);
}

inline std::vector<uint32_t> loader_result(fw::NodeDevice& device, size_t quadlets)
{
    return read_quadlets(device, kLoaderParameters, quadlets);
}

// Uploads `bytes` in 1024-byte chunks ({offset, count, data}, (count + 11) / 4 quadlets), ending
// with the first short chunk, as the panel's upload does.
inline void upload(fw::NodeDevice& device, const std::vector<uint8_t>& bytes)
{
    for (size_t offset = 0;; offset += 1024) {
        const size_t count = std::min<size_t>(1024, bytes.size() - offset);
        std::vector<uint32_t> parameters {uint32_t(offset), uint32_t(count)};
        for (size_t i = 0; i < count; i += 4) {
            uint32_t value = 0;
            for (size_t b = 0; b < 4 && i + b < count; ++b)
                value |= uint32_t(bytes[offset + i + b]) << (8 * b);
            parameters.push_back(value);
        }
        EXPECT_EQ(parameters.size(), (count + 11) / 4);
        EXPECT_EQ(loader_command(device, kUpload, parameters), (std::vector<uint32_t> {kUpload, 0, 0}));
        if (count < 1024)
            break;
    }
}

} // namespace sim::test
