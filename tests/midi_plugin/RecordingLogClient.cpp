/*
 * Stands in for the log client library: the flag pointers lead to words with every bit set, so no
 * category of either channel is filtered out. Each post is appended under one mutex, and take()
 * hands them back and empties the store under the same lock.
 */
#include "RecordingLogClient.h"

#include "PWB_UserLib.h"

#include <mutex>

namespace {

// All bits set, so each category bit tests as enabled.
volatile uint32_t g_all_enabled_std = 0xFFFFFFFF;
volatile uint32_t g_all_enabled_rlt = 0xFFFFFFFF;

std::mutex g_mutex;
std::vector<recording_log::Post> g_posts;

// Shared by both channels; `realtime` records which channel was used.
void record(bool realtime, uint32_t category, uint32_t messageId, int64_t a0, int64_t a1, int64_t a2, int64_t a3)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_posts.push_back({ realtime, category, messageId, { a0, a1, a2, a3 } });
}

} // namespace

namespace krel {

volatile uint32_t* volatile g_PWB_Std_Log_Flags = &g_all_enabled_std;
volatile uint32_t* volatile g_PWB_Rlt_Log_Flags = &g_all_enabled_rlt;

IOReturn PWB_OpenConnection()
{
    return kIOReturnSuccess;
}

IOReturn PWB_CloseConnection()
{
    return kIOReturnSuccess;
}

void PWB_StdMsg(uint32_t category, uint32_t messageId, int64_t a0, int64_t a1, int64_t a2, int64_t a3)
{
    record(false, category, messageId, a0, a1, a2, a3);
}

void PWB_RltMsg(uint32_t category, uint32_t messageId, int64_t a0, int64_t a1, int64_t a2, int64_t a3)
{
    record(true, category, messageId, a0, a1, a2, a3);
}

} // namespace krel

namespace recording_log {

std::vector<Post> take()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<Post> posts;
    // The swap leaves the store empty, so the next call returns only posts made after this one.
    posts.swap(g_posts);
    return posts;
}

// The category must match exactly, so a post carrying extra category bits is not counted.
size_t count_realtime(const std::vector<Post>& posts, uint32_t category)
{
    size_t count = 0;
    for (const Post& post : posts)
        if (post.realtime && post.category == category)
            ++count;
    return count;
}

} // namespace recording_log
