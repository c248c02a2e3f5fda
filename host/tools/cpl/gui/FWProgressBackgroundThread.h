#pragma once
// FWProgressBackgroundThread: one flash operation of a device (delete or create an image, upload
// a file, download the whole flash into a file) on a worker thread behind a modal progress
// window. The device reports its progress to the thread as a device_listener; an error is shown
// in a message box and the operation's outcome is kept, so that the page that started it goes
// on only after a success. An upload that completes also says "fw upload success".
//
// Uploads and downloads can be cancelled: the worker stops between two commands of the device.
// A cancelled upload never reaches an image (the image is made by a later create); a cancelled
// or failed download leaves the file as it was. Delete and create run to their end.
//
// Threads: construct, runAttached, perform and destroy on the message thread; run and
// firmware_progress on the worker.

#include "device_listener.h"
#include "event_device.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

class FWProgressBackgroundThread : public juce::ThreadWithProgressWindow,
                                   public juce::ActionBroadcaster,
                                   public device_listener {
public:
    enum Operation { deleteImage = 1, createImage = 2, uploadFile = 3, downloadFlash = 8 };
    enum class Outcome { notRun, succeeded, failed, cancelled };

    FWProgressBackgroundThread (int operation, const juce::String& file, const juce::String& sectorName, int size,
                                krel::sorn::reference<event_device> device, bool createExecutable);
    ~FWProgressBackgroundThread() override;

    // Attaches to the device, runs the operation behind the progress window until the worker has
    // finished, detaches; true when it succeeded.
    bool runAttached();

    void run() override;
    void firmware_progress (krel::uint32 percent, krel::sorn::FL_OP_ENUM operation) const override;

    Outcome getOutcome() const { return outcome.load(); }
    juce::String getStatusText() const { return statusText; }

    // The window's status text for an operation.
    static juce::String statusFor (int operation, const juce::String& file, const juce::String& sectorName);

    // Runs one operation on `device` as the pages do: behind the progress window, or, when set
    // windowless, on a worker of its own while the message loop runs (no window can be made
    // without a display). The outcome.
    static Outcome perform (int operation, const juce::String& file, const juce::String& sectorName, int size,
                            krel::sorn::reference<event_device> device, bool createExecutable);
    // Without a window (for tests without a display).
    static void setWindowless (bool windowless);
    // The operation's body on the worker: runs it, shows the message box of a failure, removes
    // an unfinished download. `firmware_progress` of the caller throws Cancelled to stop it.
    struct Cancelled {};
    static Outcome execute (int operation, const juce::String& file, const juce::String& sectorName, int size,
                            bool createExecutable, krel::sorn::device& device);
    static bool isCancellable (int operation);

    static const char* const checksumFailedText;
    static const char* const communicationsErrorText;
    static const char* const otherErrorText;

private:

    const int operation;
    const juce::String file, sectorName;
    const int size;
    const bool createExecutable;
    krel::sorn::reference<event_device> target;
    const juce::String statusText;
    std::atomic<Outcome> outcome { Outcome::notRun };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FWProgressBackgroundThread)
};
