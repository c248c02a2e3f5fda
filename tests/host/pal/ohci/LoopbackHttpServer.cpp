/*
 * Runs a one-reply HTTP server on the loopback interface. The constructor binds a free port and
 * starts serve on its own thread. serve accepts connections one at a time and hands each one to
 * answer, which reads the request head and writes the scripted reply. The wake pipe is the stop
 * signal shared by all three: the destructor writes to it, and both serve's poll and the Slow
 * reply's per-byte poll return on it, so the join can finish.
 */
#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ohci_test {

LoopbackHttpServer::LoopbackHttpServer(Behaviour behaviour, std::string body)
    : m_behaviour(behaviour), m_body(std::move(body))
{
    // The port in address stays 0, so bind picks a free one; getsockname then writes the chosen
    // port back into address, and m_port is read from it.
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || listen(m_listener, 8) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0
        || pipe(m_wake) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    (void)!write(m_wake[1], "x", 1);
    // join returns only after serve has seen the wake byte; the descriptors are closed afterwards,
    // so the thread never polls a closed one.
    m_thread.join();
    close(m_listener);
    close(m_wake[0]);
    close(m_wake[1]);
}

std::string LoopbackHttpServer::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + "/appdata/ohci1394db.xml/";
}

void LoopbackHttpServer::serve()
{
    for (;;) {
        pollfd fds[2] = { { m_listener, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
        // A poll error or the wake byte ends the loop, even when a connection is also waiting to
        // be accepted.
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
            return;
        int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        answer(client);
        close(client);
    }
}

void LoopbackHttpServer::answer(int client)
{
    // Read the request head (bounded), then reply.
    std::string request;
    char buffer[1024];
    // Stops at the blank line that ends the head, or at 16384 bytes; no request body is read. Two
    // seconds of silence or a closed connection returns with no count and no reply.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        pollfd fd { client, POLLIN, 0 };
        if (poll(&fd, 1, 2000) <= 0)
            return;
        ssize_t got = read(client, buffer, sizeof(buffer));
        if (got <= 0)
            return;
        request.append(buffer, size_t(got));
    }
    // Counted once a whole head has arrived, so Drop is counted but a client that never finishes
    // its head is not.
    ++m_requests;
    auto send_text = [client](const std::string& text) {
        return send(client, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    };
    // Content-Length always carries the full body length, so HalfBody announces more bytes than it
    // sends.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: "
                             + std::to_string(m_body.size()) + "\r\n\r\n";
    switch (m_behaviour) {
    case Behaviour::Body:
        send_text(head + m_body);
        break;
    case Behaviour::NotFound:
        send_text("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
    case Behaviour::Drop:
        break;
    case Behaviour::HalfBody:
        send_text(head + m_body.substr(0, m_body.size() / 2));
        break;
    case Behaviour::Slow:
        if (!send_text(head))
            return;
        for (char c : m_body) {
            // Ends early when the client has gone or the server is being destroyed.
            pollfd fds[2] = { { m_wake[0], POLLIN, 0 }, { client, POLLIN, 0 } };
            // A non-zero result means the wake pipe or the client (data or hang-up) is ready, and
            // either one ends the reply; a timeout (0) paces the body at one byte per 200 ms.
            // Example: a 500-byte body takes about 100 s unless it is cut short.
            if (poll(fds, 2, 200) != 0)
                return;
            if (!send_text(std::string(1, c)))
                return;
        }
        break;
    }
}

} // namespace ohci_test
