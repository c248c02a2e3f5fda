#pragma once
// A log client for the plug-in's tests that keeps every post in memory, in place of the one that
// posts to the kernel's log service: every category of both channels is enabled, and a test reads
// back what the plug-in posted. A test binary links it instead of PWB_UserLib.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace recording_log {

struct Post {
    bool realtime = false;
    uint32_t category = 0;
    uint32_t message_id = 0;
    int64_t args[4] = {};
};

// The posts since the last call, oldest first. Any thread.
std::vector<Post> take();

// How many of `posts` went to the real-time channel with exactly `category`.
size_t count_realtime(const std::vector<Post>& posts, uint32_t category);

} // namespace recording_log
