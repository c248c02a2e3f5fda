/*
 * Appends one shown alert to a log file as a block of key: value lines. Title and message are
 * escaped and the button texts are joined with |. The function returns false when the file cannot
 * be opened, wrapped in a stream or closed.
 */
#include "AlertRecord.h"

#include <zelk/files/GuardedWriter.h>

#include <cstdio>
#include <unistd.h>

namespace zelk::carbon {

std::string escapeAlertText(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        // Backslashes are doubled, so a written \n can only come from a line feed: a line feed
        // becomes \n, while a literal backslash followed by n becomes \\n.
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

static const char* typeName(SInt16 type)
{
    return type == 2 ? "caution" : "other";
}

bool appendAlertRecord(const char* path, const AlertRecord& record)
{
    // Only a regular file (or a new one), opened without blocking: never a FIFO or a device.
    const zelk::files::Appending opened = zelk::files::open_for_appending(path ? path : "", 0666);
    if (opened.fd < 0)
        return false;
    std::FILE* file = ::fdopen(opened.fd, "a");
    // If fdopen fails, the descriptor is closed here; once fdopen succeeds, fclose closes it.
    if (file == nullptr) {
        ::close(opened.fd);
        return false;
    }
    std::string buttons;
    for (const std::string& button : record.buttons)
        buttons += (buttons.empty() ? "" : "|") + button;
    std::fprintf(file, "type: %s\ntitle: %s\nmessage: %s\nbuttons: %s\nhit: %d\n\n",
                 typeName(record.type), escapeAlertText(record.title).c_str(),
                 escapeAlertText(record.message).c_str(), buttons.c_str(), record.hit);
    // Buffered output is written out at fclose, so its result also reports a failed write.
    return std::fclose(file) == 0;
}

} // namespace zelk::carbon
