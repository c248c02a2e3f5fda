#pragma once
// StandardAlert stand-in. On Linux the alert is a prompt on the controlling terminal
// (/dev/tty): the title, the message and the buttons are shown and the answer is read as a
// button's text or number; an empty answer takes the default button. Without a terminal the
// alert is written to the standard error and answered with its cancel button, or with its
// default button when it has only one, so a program never blocks on a missing user.
//
// Scripting (tests, unattended runs), through the environment:
//   ZELK_ALERT_ANSWERS  comma-separated answers, one consumed per alert in order: a button
//                       text ("Yes", "No", "OK") or an item number. When the list is used up,
//                       alerts are answered as without a terminal; a scripted run never
//                       reads the terminal.
//   ZELK_ALERT_LOG      a file to which each alert is appended as a record (see AlertRecord.h
//                       in the stand-in's sources for the format), whether scripted or not.
// Call from one thread at a time (the answer list is consumed in order of the calls).

#include <Carbon/CarbonTypes.h>

typedef SInt16 AlertType;
enum { kAlertCautionAlert = 2 };

// Item numbers of the two standard buttons.
enum { kAlertStdAlertOKButton = 1, kAlertStdAlertCancelButton = 2 };

// The parts of the platform's alert parameter record that callers here set. Texts are C
// strings. A null defaultText means "OK"; a null cancelText means no cancel button.
struct AlertStdAlertParamRec {
    Boolean movable = false;
    const char* defaultText = nullptr;
    const char* cancelText = nullptr;
    SInt16 defaultButton = kAlertStdAlertOKButton;
    SInt16 cancelButton = 0;
};

// Shows an alert of `alertType` with the title `error` and the message `explanation` (C
// strings). A null `param` gives the single standard "OK" button. Returns noErr and the chosen
// item in *outItemHit, or paramErr when a text is missing.
enum { paramErr = -50 };
OSErr StandardAlert(AlertType alertType, const char* error, const char* explanation,
                    const AlertStdAlertParamRec* param, SInt16* outItemHit);
