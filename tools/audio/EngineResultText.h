#pragma once
// What a result code of the engine, the IOKit library or the driver means, in words, with the
// code after them: "the device has left (0xE00002C0)".

#include <cstdint>
#include <string>

namespace zelkfw_audio {

std::string DescribeResult(int32_t code);

} // namespace zelkfw_audio
