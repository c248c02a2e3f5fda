#pragma once
// One shown alert, as appended to the file named by ZELK_ALERT_LOG. A record is a block of
// "key: value" lines followed by an empty line:
//
//   type: caution
//   title: <title>
//   message: <message>
//   buttons: <default button text>[|<cancel button text>]
//   hit: <item number>
//
// In title and message a backslash is written as "\\" and a line feed as "\n", so every record
// keeps one line per key.

#include <Carbon/CarbonTypes.h>

#include <string>
#include <vector>

namespace zelk::carbon {

struct AlertRecord {
    SInt16 type = 0;
    std::string title;
    std::string message;
    std::vector<std::string> buttons; // index 0 is item 1
    SInt16 hit = 0;
};

std::string escapeAlertText(const std::string& text);

// Appends `record` to the file at `path`; false when the file cannot be written.
bool appendAlertRecord(const char* path, const AlertRecord& record);

} // namespace zelk::carbon
