#pragma once
// The command lines a client of the MIDI server sends, taken apart as they arrive. A line may
// be at most a set length: past it, without a newline, the client is not one that speaks the
// protocol, and nothing more it sends is kept. Each byte is looked at once, however the line
// arrives.
//
// Threads: one (the connection's).

#include <cstddef>
#include <string>

class LineReader {
public:
    explicit LineReader(size_t max_line_bytes);

    void add(const char* data, size_t size);

    enum class Next {
        line,     // *line holds the next line (without its newline)
        more,     // no whole line yet
        too_long, // a line longer than the limit: the reader takes no more
    };
    Next next(std::string* line);

private:
    const size_t m_max_line_bytes;
    std::string m_buffer;
    size_t m_start = 0;   // where the next line begins
    size_t m_scanned = 0; // bytes from m_start on already known to hold no newline
    bool m_too_long = false;
};
