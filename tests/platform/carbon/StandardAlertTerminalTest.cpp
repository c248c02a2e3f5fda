// The alert on a terminal, as a person answers it: each case runs StandardAlert in a child
// process whose controlling terminal is a pseudo-terminal, and types the answer there.
#include <Carbon/StandardAlert.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

constexpr int kNoAnswer = -1;
// Added to the item when the alert says it was answered for an absent user.
constexpr int kUnattended = 0x40;

// Shows the alert on a new terminal, types `typed` once the prompt is there, and returns the
// item chosen, plus kUnattended when answered for nobody (kNoAnswer when the alert did not end
// within the limit).
int answerOnTerminal(const AlertStdAlertParamRec* param, const std::string& typed)
{
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0)
        return kNoAnswer;
    if (pid == 0) {
        unsetenv("ZELK_ALERT_ANSWERS");
        unsetenv("ZELK_ALERT_LOG");
        SInt16 hit = 0;
        StandardAlert(kAlertCautionAlert, "Title", "Remove everything?", param, &hit);
        _exit(hit | (StandardAlertAnsweredUnattended() ? kUnattended : 0));
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string shown;
    bool typedYet = false;
    int status = 0;
    pid_t ended = 0;
    while (std::chrono::steady_clock::now() < deadline && (ended = waitpid(pid, &status, WNOHANG)) == 0) {
        pollfd ready {terminal, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            char buffer[256];
            ssize_t got = read(terminal, buffer, sizeof buffer);
            if (got > 0)
                shown.append(buffer, size_t(got));
        }
        if (!typedYet && shown.find("Choose [") != std::string::npos) {
            typedYet = write(terminal, typed.data(), typed.size()) == ssize_t(typed.size());
            EXPECT_TRUE(typedYet);
        }
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(terminal);
    EXPECT_NE(ended, 0) << "the alert did not end; it showed:\n" << shown;
    return ended == pid && WIFEXITED(status) ? WEXITSTATUS(status) : kNoAnswer;
}

AlertStdAlertParamRec yesNo(SInt16 defaultButton)
{
    AlertStdAlertParamRec param;
    param.movable = true;
    param.defaultText = "Yes";
    param.cancelText = "No";
    param.defaultButton = defaultButton;
    param.cancelButton = kAlertStdAlertCancelButton;
    return param;
}

TEST(TerminalAlert, ReturnTakesTheNamedDefaultElseTheSafeAnswer)
{
    const AlertStdAlertParamRec yesByDefault = yesNo(kAlertStdAlertOKButton);
    const AlertStdAlertParamRec noByDefault = yesNo(kAlertStdAlertCancelButton);
    const AlertStdAlertParamRec noneNamed = yesNo(0);
    AlertStdAlertParamRec cancelNotNamed = yesNo(0);
    cancelNotNamed.cancelButton = 0;
    const struct {
        const char* what;
        const AlertStdAlertParamRec* param;
        std::string typed;
        int item;
    } cases[] = {
        {"Yes named the default, Return", &yesByDefault, "\n", kAlertStdAlertOKButton},
        {"Yes named the default, end of input", &yesByDefault, "\x04", kAlertStdAlertCancelButton | kUnattended},
        {"Yes named the default, typed No", &yesByDefault, "No\n", kAlertStdAlertCancelButton},
        {"No named the default, Return", &noByDefault, "\n", kAlertStdAlertCancelButton},
        {"No named the default, typed Yes", &noByDefault, "yes\n", kAlertStdAlertOKButton},
        {"No named the default, typed 1", &noByDefault, "1\n", kAlertStdAlertOKButton},
        {"no default named, Return", &noneNamed, "\n", kAlertStdAlertCancelButton},
        {"neither button named, Return", &cancelNotNamed, "\n", kAlertStdAlertCancelButton},
        {"no default named, typed Yes", &noneNamed, "Yes\n", kAlertStdAlertOKButton},
        {"the single standard button, Return", nullptr, "\n", kAlertStdAlertOKButton},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answerOnTerminal(c.param, c.typed), c.item) << c.what;
}

} // namespace
