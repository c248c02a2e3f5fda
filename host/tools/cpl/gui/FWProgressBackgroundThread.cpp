/*
 * One flash command of a device runs on a worker thread, either behind JUCE's modal progress
 * window or, when windowless mode is set, on a plain thread while the caller pumps the message
 * loop. Both paths attach to the device as a listener before starting and detach afterwards, share
 * execute for the command itself and its error handling, and record an Outcome the caller reads
 * after the worker ends. Progress callbacks from the device arrive on the worker, and throwing
 * Cancelled from them is how an upload or download is stopped.
 */
#include "FWProgressBackgroundThread.h"

#include "EventLog.h"
#include "PanelDialogs.h"

#include <krel_sorn_xptn.h>

namespace {

// Read by perform to choose the path. setWindowless writes it.
std::atomic<bool> runWindowless { false };

// The same operation on a plain worker, for a process without a display.
class WindowlessWorker : public juce::Thread, public device_listener {
public:
    WindowlessWorker (int op, const juce::String& f, const juce::String& name, int length, bool executable,
                      krel::sorn::reference<event_device> device)
        : juce::Thread ("Firmware progress"), operation (op), file (f), sectorName (name), size (length),
          createExecutable (executable), target (std::move (device))
    {
    }
    ~WindowlessWorker() override
    {
        // Detach before stopThread so the device stops calling into this object while it is being
        // destroyed. The timeout of -1 waits for the worker however long it takes.
        if (auto followed = this->device())
            followed->detach (this);
        stopThread (-1);
    }

    FWProgressBackgroundThread::Outcome runAttached()
    {
        // Without a device there is nothing to attach to or run, and the thread is never started.
        if (! target)
            return FWProgressBackgroundThread::Outcome::failed;
        target->attach (this);
        startThread();
        // The message loop is kept running in 5 ms slices, so anything the worker posts to the
        // message thread, such as a message box, is still handled.
        while (isThreadRunning())
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        if (auto followed = device())
            followed->detach (this);
        return outcome;
    }

    void run() override
    {
        outcome = FWProgressBackgroundThread::execute (operation, file, sectorName, size, createExecutable, *target);
    }

    void firmware_progress (krel::uint32, krel::sorn::FL_OP_ENUM) const override
    {
        // The same cancellation rule as the windowed path, but progress is not recorded.
        if (FWProgressBackgroundThread::isCancellable (operation) && threadShouldExit())
            throw FWProgressBackgroundThread::Cancelled {};
    }

private:
    const int operation;
    const juce::String file, sectorName;
    const int size;
    const bool createExecutable;
    krel::sorn::reference<event_device> target;
    std::atomic<FWProgressBackgroundThread::Outcome> outcome { FWProgressBackgroundThread::Outcome::notRun };
};

} // namespace

bool FWProgressBackgroundThread::isCancellable (int operation)
{
    // Only uploads and downloads can be stopped between device commands. Deleting and creating
    // always run to their end.
    return operation == uploadFile || operation == downloadFlash;
}

FWProgressBackgroundThread::Outcome FWProgressBackgroundThread::perform (int operation, const juce::String& file,
                                                                         const juce::String& sectorName, int size,
                                                                         krel::sorn::reference<event_device> device,
                                                                         bool createExecutable)
{
    if (runWindowless) {
        WindowlessWorker worker (operation, file, sectorName, size, createExecutable, std::move (device));
        return worker.runAttached();
    }
    FWProgressBackgroundThread thread (operation, file, sectorName, size, std::move (device), createExecutable);
    // The boolean result is not used; the caller gets the full Outcome instead.
    thread.runAttached();
    return thread.getOutcome();
}

const char* const FWProgressBackgroundThread::checksumFailedText =
    "\n\nFirmware upload checksum failed.\nThe device firmware will not be changed.\n\n"
    "Please try again and contact the device\nmanufacturer if the problem persists.";
const char* const FWProgressBackgroundThread::communicationsErrorText =
    "\n\nDevice communications error.\nThe device firmware will not be changed.\n\n"
    "Please try again and contact the device\nmanufacturer if the problem persists.";
const char* const FWProgressBackgroundThread::otherErrorText =
    "\n\nError.\n\nThe device firmware will not be changed.\n\n"
    "Please try again and contact the device\nmanufacturer if the problem persists.";

// Sector texts are cut to 40 characters and file texts to 300. "Deleting sector " and " ..." take
// 20 characters, so a sector name longer than 20 characters loses its tail and the closing dots.
juce::String FWProgressBackgroundThread::statusFor (int operation, const juce::String& file, const juce::String& sectorName)
{
    switch (operation) {
    case deleteImage:
        return ("Deleting sector " + sectorName + " ...").substring (0, 40);
    case createImage:
        return ("Creating sector " + sectorName + " ...").substring (0, 40);
    case uploadFile:
        return ("Uploading file " + file + " ...").substring (0, 300);
    case downloadFlash:
        return ("Downloading entire flash to file " + file + " ...").substring (0, 300);
    default:
        return "...";
    }
}

FWProgressBackgroundThread::FWProgressBackgroundThread (int op, const juce::String& f, const juce::String& name, int length,
                                                        krel::sorn::reference<event_device> device, bool executable)
    : juce::ThreadWithProgressWindow ("Firmware progress...", true, isCancellable (op), 10000, "Cancel"),
      operation (op), file (f), sectorName (name), size (length), createExecutable (executable),
      target (std::move (device)), statusText (statusFor (op, f, name))
{
    setStatusMessage (statusText);
}

FWProgressBackgroundThread::~FWProgressBackgroundThread()
{
    // First, so that no progress reaches the parts of this object already destroyed.
    if (auto followed = device())
        followed->detach (this);
    stopThread (-1);
}

void FWProgressBackgroundThread::setWindowless (bool windowless)
{
    runWindowless = windowless;
}

bool FWProgressBackgroundThread::runAttached()
{
    if (target)
        target->attach (this);
    // This blocks in the modal progress window until run returns or the cancel has been honoured.
    runThread (juce::Thread::Priority::normal);
    if (auto followed = device())
        followed->detach (this);
    // Cancelled, failed and notRun all give false.
    return outcome == Outcome::succeeded;
}

void FWProgressBackgroundThread::firmware_progress (krel::uint32 percent, krel::sorn::FL_OP_ENUM) const
{
    // The Cancel button sets threadShouldExit. Throwing here unwinds the device command back to
    // execute's catch of Cancelled.
    if (isCancellable (operation) && threadShouldExit())
        throw Cancelled {};
    // The window only stores the value; the worker may set it.
    const_cast<FWProgressBackgroundThread*> (this)->setProgress (juce::jlimit (0.0, 1.0, percent / 100.0));
}

FWProgressBackgroundThread::Outcome FWProgressBackgroundThread::execute (int operation, const juce::String& file,
                                                                         const juce::String& sectorName, int size,
                                                                         bool createExecutable, krel::sorn::device& device)
{
    const std::string name = sectorName.toStdString();
    Outcome outcome = Outcome::failed;
    juce::String failure;
    try {
        switch (operation) {
        case deleteImage:
            device.firmware_delete (name);
            break;
        case createImage:
            // The two addresses are passed only for an executable image; any other image gets zero
            // for both.
            device.firmware_create (name, (krel::uint32) size, createExecutable ? 0x30000u : 0u, createExecutable ? 0x30040u : 0u);
            break;
        case uploadFile:
            device.firmware_upload (file.toStdString(), name, false);
            break;
        case downloadFlash:
            device.firmware_download (file.toStdString());
            break;
        default:
            break;
        }
        outcome = Outcome::succeeded;
    } catch (const Cancelled&) {
        outcome = Outcome::cancelled;
    } catch (const krel::sorn::xptn_device_firmware&) {
        failure = checksumFailedText;
    } catch (const krel::sorn::xptn_resource_file& error) {
        // The alert says what it says for any other error; the file and why it was refused (not
        // made, not written: the old one whole) go to the event log and standard error.
        const auto why = "Firmware: " + juce::String::fromUTF8 (error.expression().c_str());
        EventLogger::logText (why);
        juce::Logger::writeToLog (why);
        failure = otherErrorText;
    } catch (const krel::sorn::xptn_internal&) {
        failure = communicationsErrorText;
    } catch (...) {
        failure = otherErrorText;
    }
    // A download that did not complete has written nothing: the file is only replaced whole.
    if (failure.isNotEmpty())
        PanelDialogs::get().message (juce::MessageBoxIconType::NoIcon, "File Upload", failure);
    return outcome;
}

void FWProgressBackgroundThread::run()
{
    // Without a device the outcome is failed and no message box is shown.
    if (! target) {
        outcome = Outcome::failed;
        return;
    }
    outcome = execute (operation, file, sectorName, size, createExecutable, *target);
    // Only a successful upload is announced, and the broadcaster delivers it on the message
    // thread.
    if (operation == uploadFile && outcome == Outcome::succeeded)
        sendActionMessage ("fw upload success");
}
