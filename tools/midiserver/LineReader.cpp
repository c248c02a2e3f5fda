/*
 * Splits the bytes a client sends into newline-ended lines, scanning each byte for a newline only
 * once, and gives up for good on the first line longer than the limit.
 */
#include "LineReader.h"

#include <cstring>

LineReader::LineReader(size_t max_line_bytes)
    : m_max_line_bytes(max_line_bytes)
{
}

void LineReader::add(const char* data, size_t size)
{
    if (m_too_long)
        return;
    // What was taken already goes before the buffer grows: each byte is moved at most once more.
    if (m_start > 0) {
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    m_buffer.append(data, size);
}

LineReader::Next LineReader::next(std::string* line)
{
    if (m_too_long)
        return Next::too_long;
    // Scanning resumes past the bytes already known to hold no newline, so a line that arrives in
    // many pieces is not searched again from its start.
    const size_t from = m_start + m_scanned;
    const void* found = from < m_buffer.size() ? std::memchr(m_buffer.data() + from, '\n', m_buffer.size() - from)
                                                : nullptr;
    const size_t end = found ? size_t(static_cast<const char*>(found) - m_buffer.data()) : m_buffer.size();
    // With a limit of 4, "abcd\n" is still a line, but "abcde" with no newline yet is too long.
    if (end - m_start > m_max_line_bytes) {
        m_too_long = true;
        m_buffer.clear();
        m_buffer.shrink_to_fit();
        m_start = m_scanned = 0;
        return Next::too_long;
    }
    if (!found) {
        m_scanned = end - m_start;
        return Next::more;
    }
    line->assign(m_buffer, m_start, end - m_start);
    m_start = end + 1;
    m_scanned = 0;
    return Next::line;
}
