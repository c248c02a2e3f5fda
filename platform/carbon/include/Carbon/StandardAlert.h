#pragma once
// StandardAlert stand-in. On Linux the alert is a prompt on the controlling terminal
// (/dev/tty): the title, the message and the buttons are shown and the answer is read as a
// button's text or number; an empty answer (Return) takes the default button, which is the
// button the caller names in `defaultButton`, else the safe answer: the cancel button, or the
// only button. Without a terminal, and at the end of its input, the alert is answered with its
// cancel button (its only button when it has no other), so a program never blocks on a missing
// user, and an absent user never agrees to anything.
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
// strings: defaultText is item 1's ("OK" when null), cancelText item 2's (none when null).
// defaultButton and cancelButton name the item that Return and the absent user answer; 0 names
// none.
struct AlertStdAlertParamRec {
    Boolean movable = false;
    const char* defaultText = nullptr;
    const char* cancelText = nullptr;
    SInt16 defaultButton = 0;
    SInt16 cancelButton = 0;
};

// Shows an alert of `alertType` with the title `error` and the message `explanation` (C
// strings). A null `param` gives the single standard "OK" button. Returns noErr and the chosen
// item in *outItemHit, or paramErr when a text is missing.
enum { paramErr = -50 };
OSErr StandardAlert(AlertType alertType, const char* error, const char* explanation,
                    const AlertStdAlertParamRec* param, SInt16* outItemHit);

// Stand-in addition (on the platform someone is always there to answer): true when the last
// alert this process showed was answered for an absent user (no terminal, the end of its input,
// the script used up or naming no button), false when a person or the script chose the button.
// A program can so tell "the user said No" from "nobody could say Yes".
Boolean StandardAlertAnsweredUnattended();
