/*
 * Drives StandardAlert from a comma-separated answer script in ZELK_ALERT_ANSWERS and reads back
 * the records it writes to the file named by ZELK_ALERT_LOG. The fixture creates a fresh temporary
 * log for each test and builds a Yes/No caution with Yes as the default. Afterwards it removes
 * both variables and the file. ask shows the alert with a message holding a newline and a
 * backslash, which exercises escaping in the log.
 */
#include <Carbon/StandardAlert.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

class ScriptedAlert : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkstemp replaces the XXXXXX and creates the file; only the name is kept, because the
        // alert opens the log by path.
        char name[] = "/tmp/zelk-alert-log-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        m_log = name;
        setenv("ZELK_ALERT_LOG", m_log.c_str(), 1);
        m_confirm.movable = true;
        m_confirm.defaultText = "Yes";
        m_confirm.cancelText = "No";
        m_confirm.defaultButton = kAlertStdAlertOKButton;
        m_confirm.cancelButton = kAlertStdAlertCancelButton;
    }
    void TearDown() override
    {
        unsetenv("ZELK_ALERT_LOG");
        unsetenv("ZELK_ALERT_ANSWERS");
        unlink(m_log.c_str());
    }
    SInt16 ask(const AlertStdAlertParamRec* param)
    {
        SInt16 hit = 0;
        EXPECT_EQ(StandardAlert(kAlertCautionAlert, "Title", "Line one\nLine \\two", param, &hit), noErr);
        return hit;
    }
    std::string log() const
    {
        std::stringstream text;
        text << std::ifstream(m_log).rdbuf();
        return text.str();
    }

    std::string m_log;
    AlertStdAlertParamRec m_confirm;
};

TEST_F(ScriptedAlert, AnswersComeFromTheScriptInOrder)
{
    // Script answers match without regard to case and may name a button by its text or by its
    // number. An answer that names no button falls to Cancel and marks the alert unattended.
    setenv("ZELK_ALERT_ANSWERS", "no,1,Yes,bogus", 1);
    EXPECT_EQ(ask(&m_confirm), kAlertStdAlertCancelButton);
    EXPECT_FALSE(StandardAlertAnsweredUnattended()); // the script's own No
    EXPECT_EQ(ask(&m_confirm), kAlertStdAlertOKButton);
    EXPECT_EQ(ask(&m_confirm), kAlertStdAlertOKButton);
    EXPECT_FALSE(StandardAlertAnsweredUnattended());
    EXPECT_EQ(ask(&m_confirm), kAlertStdAlertCancelButton); // names no button: unattended
    EXPECT_TRUE(StandardAlertAnsweredUnattended());
    EXPECT_EQ(ask(&m_confirm), kAlertStdAlertCancelButton); // used up: unattended, no prompt
    EXPECT_TRUE(StandardAlertAnsweredUnattended());
    EXPECT_EQ(ask(nullptr), kAlertStdAlertOKButton);        // the single standard button
    EXPECT_TRUE(StandardAlertAnsweredUnattended());
}

TEST_F(ScriptedAlert, EachAlertIsRecordedWithItsTextsAndAnswer)
{
    setenv("ZELK_ALERT_ANSWERS", "Yes,OK", 1);
    ask(&m_confirm);
    ask(nullptr);
    // Each record ends with a blank line. The message's newline is written as \n and its backslash
    // is doubled, and the alert with a null param lists only OK.
    EXPECT_EQ(log(), "type: caution\ntitle: Title\nmessage: Line one\\nLine \\\\two\nbuttons: Yes|No\nhit: 1\n\n"
                     "type: caution\ntitle: Title\nmessage: Line one\\nLine \\\\two\nbuttons: OK\nhit: 1\n\n");
}

} // namespace
