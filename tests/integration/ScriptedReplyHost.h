#pragma once
// A stand-in for a kernel host that answers every request with one message the test scripts
// (a reply that is not a reply, text with control characters), and then keeps the connection
// open: for the tests of what programs make of a host's answers.

#include "UnixListener.h"

#include <ipc/Channel.h>
#include <ipc/Message.h>
#include <ipc/UniqueFd.h>

#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testing_support {

class ScriptedReplyHost {
public:
    ScriptedReplyHost(const std::string& path, uint32_t kind, std::vector<uint8_t> body)
        : m_kind(kind)
        , m_body(std::move(body))
    {
        m_fd = listen_unix(path, 16);
        m_ok = m_fd >= 0;
        if (m_ok)
            m_acceptor = std::thread([this] { accept_loop(); });
        m_path = path;
    }
    ~ScriptedReplyHost()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_acceptor.joinable())
            m_acceptor.join();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (const auto& channel : m_channels)
                channel->shutdown();
        }
        for (std::thread& thread : m_served)
            thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    bool ok() const { return m_ok; }

private:
    void accept_loop()
    {
        for (int client; (client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            auto channel = std::make_shared<ipc::Channel>(ipc::UniqueFd(client));
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_channels.push_back(channel);
            }
            m_served.emplace_back([this, channel] {
                // Each request gets the scripted answer, until the client goes.
                for (ipc::Message request; channel->receive(request);)
                    channel->send(ipc::Message(m_kind, m_body));
            });
        }
    }

    const uint32_t m_kind;
    const std::vector<uint8_t> m_body;
    std::string m_path;
    int m_fd = -1;
    bool m_ok = false;
    std::mutex m_lock;
    std::vector<std::shared_ptr<ipc::Channel>> m_channels;
    std::vector<std::thread> m_served;
    std::thread m_acceptor;
};

} // namespace testing_support
