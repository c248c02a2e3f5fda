#include <Carbon/StandardAlert.h>

#include "AlertRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using zelk::carbon::AlertRecord;

struct Button {
    SInt16 item;
    std::string text;
};

std::string lowered(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Item chosen by an answer (a button's text in any case, or its item number); 0 if none.
SInt16 itemForAnswer(const std::vector<Button>& buttons, const std::string& rawAnswer)
{
    std::string answer = lowered(trimmed(rawAnswer));
    for (const Button& button : buttons) {
        if (answer == lowered(button.text) || answer == std::to_string(button.item))
            return button.item;
    }
    return 0;
}

const Button* findButton(const std::vector<Button>& buttons, SInt16 item)
{
    for (const Button& button : buttons) {
        if (button.item == item)
            return &button;
    }
    return nullptr;
}

// The button an absent user's answer takes: the cancel button when there is one, else the
// only button.
const Button& safeButton(const std::vector<Button>& buttons, const AlertStdAlertParamRec* param)
{
    if (param != nullptr) {
        if (const Button* cancel = findButton(buttons, param->cancelButton))
            return *cancel;
    }
    return buttons.back();
}

// The button Return answers: the one the caller named the default, else the safe one.
const Button& defaultButton(const std::vector<Button>& buttons, const AlertStdAlertParamRec* param)
{
    if (param != nullptr) {
        if (const Button* named = findButton(buttons, param->defaultButton))
            return *named;
    }
    return safeButton(buttons, param);
}

// Where the answer comes from: the script of ZELK_ALERT_ANSWERS (its next entry in `answer`,
// or, once used up, the unattended answer: a scripted run never waits on a terminal), else
// the terminal. The position restarts whenever the variable's value changes, so a test may
// set a new script.
enum class AnswerSource { Script, ScriptUsedUp, Terminal };

AnswerSource nextScriptedAnswer(std::string& answer)
{
    static std::string s_script;
    static size_t s_position = 0;
    const char* script = std::getenv("ZELK_ALERT_ANSWERS");
    if (script == nullptr)
        return AnswerSource::Terminal;
    if (s_script != script) {
        s_script = script;
        s_position = 0;
    }
    if (s_position > s_script.size())
        return AnswerSource::ScriptUsedUp;
    size_t comma = s_script.find(',', s_position);
    size_t end = comma == std::string::npos ? s_script.size() : comma;
    answer = s_script.substr(s_position, end - s_position);
    s_position = end + 1;
    return AnswerSource::Script;
}

void writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written <= 0)
            return;
        done += static_cast<size_t>(written);
    }
}

std::string alertText(const AlertRecord& record, const std::vector<Button>& buttons)
{
    std::string text = "\n*** " + record.title + " ***\n\n" + record.message + "\n\n";
    for (const Button& button : buttons)
        text += "  [" + std::to_string(button.item) + "] " + button.text + "\n";
    return text;
}

// Whether the last alert was answered for an absent user.
bool g_lastAnsweredUnattended = false;

// Asks on the controlling terminal until a button is chosen; false without a terminal. An
// empty answer takes `byDefault`, end of input `unattended` (and sets `atEnd`).
bool askTerminal(const AlertRecord& record, const std::vector<Button>& buttons, const Button& byDefault,
                 const Button& unattended, SInt16& item, bool& atEnd)
{
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0)
        return false;
    writeAll(tty, alertText(record, buttons));
    for (;;) {
        writeAll(tty, "Choose [" + byDefault.text + "]: ");
        std::string line;
        char c = 0;
        ssize_t got = 0;
        while ((got = read(tty, &c, 1)) == 1 && c != '\n')
            line += c;
        if (got <= 0 && line.empty()) {
            item = unattended.item;
            atEnd = true;
            break;
        }
        if (trimmed(line).empty()) {
            item = byDefault.item;
            break;
        }
        if ((item = itemForAnswer(buttons, line)) != 0)
            break;
    }
    close(tty);
    return true;
}

} // namespace

OSErr StandardAlert(AlertType alertType, const char* error, const char* explanation,
                    const AlertStdAlertParamRec* param, SInt16* outItemHit)
{
    if (error == nullptr || explanation == nullptr || outItemHit == nullptr)
        return paramErr;

    // Item 1 carries the default text, item 2 (when there is one) the cancel text, whichever
    // of them the caller makes the default.
    std::vector<Button> buttons;
    buttons.push_back({kAlertStdAlertOKButton, param && param->defaultText ? param->defaultText : "OK"});
    if (param != nullptr && param->cancelText != nullptr)
        buttons.push_back({kAlertStdAlertCancelButton, param->cancelText});
    const Button& byDefault = defaultButton(buttons, param);
    const Button& unattended = safeButton(buttons, param);

    AlertRecord record;
    record.type = alertType;
    record.title = error;
    record.message = explanation;
    for (const Button& button : buttons)
        record.buttons.push_back(button.text);

    SInt16 item = 0;
    bool absent = false;
    std::string answer;
    AnswerSource source = nextScriptedAnswer(answer);
    if (source == AnswerSource::Script) {
        item = itemForAnswer(buttons, answer);
        if (item == 0) {
            std::fprintf(stderr, "StandardAlert: scripted answer \"%s\" names no button; "
                                 "answering as unattended\n", answer.c_str());
            item = unattended.item;
            absent = true;
        }
    } else if (source == AnswerSource::ScriptUsedUp) {
        item = unattended.item;
        absent = true;
    } else if (!askTerminal(record, buttons, byDefault, unattended, item, absent)) {
        writeAll(STDERR_FILENO, alertText(record, buttons));
        item = unattended.item;
        absent = true;
    }
    g_lastAnsweredUnattended = absent;

    record.hit = item;
    if (const char* logPath = std::getenv("ZELK_ALERT_LOG"))
        zelk::carbon::appendAlertRecord(logPath, record);
    *outItemHit = item;
    return noErr;
}

Boolean StandardAlertAnsweredUnattended()
{
    return g_lastAnsweredUnattended;
}
