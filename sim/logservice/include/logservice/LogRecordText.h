#pragma once

#include "logservice/LogChannel.h"

#include <string>

namespace zelk::sim {

// One line for a log reader: channel, source file and line from the id, category, uptime and
// arguments, e.g. "STND 200:381 cat 0x00000100 t 5.000001234 args 1 2 3 4". The system keeps
// no message texts; a reader shows ids.
std::string format_record(uint32_t tag, const LogRecord& record);

} // namespace zelk::sim
