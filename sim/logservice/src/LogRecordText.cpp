/*
 * Formats one record as a single text line for log readers.
 */
#include "logservice/LogRecordText.h"

#include <cinttypes>
#include <cstdio>

namespace zelk::sim {

std::string format_record(uint32_t tag, const LogRecord& record)
{
    // The tag's low byte comes first, which makes four characters plus a terminator.
    const char name[5] = { static_cast<char>(tag), static_cast<char>(tag >> 8), static_cast<char>(tag >> 16),
                           static_cast<char>(tag >> 24), 0 };
    char line[192];
    // The id splits into bits above 13 and the low 13 bits: 1638781 prints as 200:381. Time
    // 5000001234 ns prints as 5.000001234.
    std::snprintf(line, sizeof line,
                  "%s %" PRIu32 ":%" PRIu32 " cat 0x%08" PRIx32 " t %" PRIu64 ".%09" PRIu64 " args %" PRId64
                  " %" PRId64 " %" PRId64 " %" PRId64,
                  name, record.message_id >> 13, record.message_id & 0x1FFF, record.category,
                  record.time_ns / 1'000'000'000, record.time_ns % 1'000'000'000, record.args[0], record.args[1],
                  record.args[2], record.args[3]);
    return line;
}

} // namespace zelk::sim
