#pragma once
// A small HTTP server on 127.0.0.1 for the online-database tests: it answers every request with
// one scripted reply (a body, or a misbehaviour) and counts the requests. It runs on its own
// thread until destroyed; each connection is served to its end before the next is taken.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace ohci_test {

class LoopbackHttpServer {
public:
    enum class Behaviour {
        Body,         // 200 with the body
        NotFound,     // 404
        Drop,         // closes the connection after reading the request, without a reply
        Slow,         // sends the headers, then one body byte every 200 ms
        HalfBody,     // announces the body's length and closes after half of it
    };

    explicit LoopbackHttpServer(Behaviour behaviour, std::string body = {});
    ~LoopbackHttpServer();

    // "http://127.0.0.1:PORT/appdata/ohci1394db.xml/"
    std::string url() const;
    int requests() const { return m_requests.load(); }

private:
    void serve();
    void answer(int client);

    Behaviour m_behaviour;
    std::string m_body;
    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = { -1, -1 };
    std::atomic<int> m_requests { 0 };
    std::thread m_thread;
};

} // namespace ohci_test
