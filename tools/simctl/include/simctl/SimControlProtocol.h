#pragma once
// Simulator control over the kernel host's socket: zelkfw-sim sends one request, the kernel host
// answers with one reply. Both bodies are text: the request holds the command words separated by
// newlines; the reply holds a status quadlet (0 = done) followed by the text to print.

#include "ipc/Message.h"

#include <cstdint>
#include <string>
#include <vector>

namespace simctl {

constexpr uint32_t kRequest = 0x53494D01; // "SIM" 1
constexpr uint32_t kReply = 0x53494D02;

inline ipc::Message make_request(const std::vector<std::string>& words)
{
    std::string body;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i)
            body += '\n';
        body += words[i];
    }
    return ipc::Message(kRequest, body);
}

inline std::vector<std::string> parse_request(const ipc::Message& message)
{
    std::vector<std::string> words;
    std::string text = message.text();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (words.size() == 1 && words[0].empty())
        words.clear();
    return words;
}

inline ipc::Message make_reply(uint32_t status, const std::string& text)
{
    ipc::BodyWriter writer;
    writer.put(status).put_bytes(text.data(), text.size());
    return ipc::Message(kReply, writer.take());
}

inline bool parse_reply(const ipc::Message& message, uint32_t& status, std::string& text)
{
    ipc::BodyReader reader(message.body);
    if (message.kind != kReply || !reader.get(status))
        return false;
    text.assign(reinterpret_cast<const char*>(reader.cursor()), reader.remaining());
    return true;
}

} // namespace simctl
