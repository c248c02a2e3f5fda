#pragma once
// A kernel host that lies about the memory it lends: a proxy in front of a real host that passes
// every message on, except that each reply to a map request hands over a descriptor whose memory
// does not hold what the reply says. For the tests of clients that must not take the peer's word
// for the size of a mapping.

#include <ipc/Channel.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

enum class LentMemory {
    empty_memory_object, // a memfd of no bytes
    short_memory_object, // a memfd of one page, whatever the reply says
    empty_file,          // an empty regular file
    offset_past_the_end, // the host's own memory, at an offset beyond its end
};

class MapReplyProxy {
public:
    // Listens at `path` and serves each client through a connection of its own to the host at
    // `host_path`. Files it lends are made in `folder`.
    MapReplyProxy(const std::string& path, const std::string& host_path, const std::string& folder, LentMemory lent);
    ~MapReplyProxy();
    MapReplyProxy(const MapReplyProxy&) = delete;
    MapReplyProxy& operator=(const MapReplyProxy&) = delete;

    bool ok() const { return m_listen.valid(); }
    // How many map replies it rewrote so far.
    int rewritten() const { return m_rewritten.load(); }

private:
    void accept_loop();
    void forward(ipc::Channel client, ipc::Channel host);
    void rewrite(ipc::Message& reply);

    const std::string m_host_path;
    const std::string m_folder;
    const LentMemory m_lent;
    ipc::UniqueFd m_listen;
    ipc::UniqueFd m_wake;
    std::atomic<int> m_rewritten { 0 };
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<std::thread> m_threads; // one per connection, added by the acceptor
};

} // namespace testing_support
