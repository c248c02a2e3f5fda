#include "AlertRecord.h"

#include <cstdio>

namespace zelk::carbon {

std::string escapeAlertText(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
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
    std::FILE* file = std::fopen(path, "a");
    if (file == nullptr)
        return false;
    std::string buttons;
    for (const std::string& button : record.buttons)
        buttons += (buttons.empty() ? "" : "|") + button;
    std::fprintf(file, "type: %s\ntitle: %s\nmessage: %s\nbuttons: %s\nhit: %d\n\n",
                 typeName(record.type), escapeAlertText(record.title).c_str(),
                 escapeAlertText(record.message).c_str(), buttons.c_str(), record.hit);
    return std::fclose(file) == 0;
}

} // namespace zelk::carbon
