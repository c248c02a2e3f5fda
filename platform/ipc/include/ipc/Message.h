#pragma once

#include "ipc/UniqueFd.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ipc {

// One framed message: a kind chosen by the protocol that uses the channel, a body of bytes, and
// optionally file descriptors (for example a memfd of shared memory) passed with SCM_RIGHTS.
struct Message {
    uint32_t kind = 0;
    std::vector<uint8_t> body;
    std::vector<UniqueFd> fds;

    Message() = default;
    Message(uint32_t k, std::vector<uint8_t> b) : kind(k), body(std::move(b)) { }
    Message(uint32_t k, const std::string& text) : kind(k), body(text.begin(), text.end()) { }

    std::string text() const { return std::string(body.begin(), body.end()); }
};

// Little helpers for building and reading bodies of fixed-width fields in host order (both ends
// of a channel are on the same machine).
class BodyWriter {
public:
    template<typename T>
    BodyWriter& put(const T& value)
    {
        const size_t at = m_body.size();
        m_body.resize(at + sizeof(T));
        std::memcpy(m_body.data() + at, &value, sizeof(T));
        return *this;
    }
    BodyWriter& put_bytes(const void* data, size_t len)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        m_body.insert(m_body.end(), p, p + len);
        return *this;
    }
    std::vector<uint8_t> take() { return std::move(m_body); }

private:
    std::vector<uint8_t> m_body;
};

class BodyReader {
public:
    explicit BodyReader(const std::vector<uint8_t>& body) : m_body(body) { }

    // Reads one field; false (and nothing read) when the body is too short.
    template<typename T>
    bool get(T& value)
    {
        if (m_body.size() - m_pos < sizeof(T))
            return false;
        std::memcpy(&value, m_body.data() + m_pos, sizeof(T));
        m_pos += sizeof(T);
        return true;
    }
    bool get_bytes(void* out, size_t len)
    {
        if (m_body.size() - m_pos < len)
            return false;
        std::memcpy(out, m_body.data() + m_pos, len);
        m_pos += len;
        return true;
    }
    size_t remaining() const { return m_body.size() - m_pos; }
    const uint8_t* cursor() const { return m_body.data() + m_pos; }
    void skip(size_t len) { m_pos += len < remaining() ? len : remaining(); }

private:
    const std::vector<uint8_t>& m_body;
    size_t m_pos = 0;
};

} // namespace ipc
