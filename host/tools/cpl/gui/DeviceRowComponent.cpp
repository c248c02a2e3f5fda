/*
 * Draws one row of the device list and keeps it in step with its device. The device_listener
 * handlers run on the notification thread: they read the device, copy the name, GUID, lock and
 * state into the mutex-guarded fields, and queue status lines through setStatus. On the message
 * thread, handleAsyncUpdate then adds those lines to the tooltip, starts the highlight and
 * repaints. The highlight timer counts highlightCountdown down every 200 ms, and paint draws a
 * warning icon and then a fading information icon from that count. When the countdown ends, the
 * tooltip returns to its base text. Pressing the mouse on the row selects it in the owning list.
 */
#include "DeviceRowComponent.h"

#include "DeviceListComponent.h"
#include "EmbeddedResources.h"
#include "EventLog.h"
#include "KRELLookAndFeel.h"

#include <SornRegisterMap.h>

DeviceRowComponent::DeviceRowComponent (DeviceListComponent& owner, int rowNumber)
    : list (owner), row (rowNumber)
{
    loadIcons();
    // Passing true means the row also hears presses on any of its child components, so a press
    // anywhere on it reaches mouseDown.
    addMouseListener (this, true);
}

DeviceRowComponent::~DeviceRowComponent()
{
    // First, so that no notification reaches the parts of this object already destroyed.
    if (auto followed = device())
        followed->detach (this);
    // These ensure that no timer tick or queued update can run on the destroyed row.
    stopTimer();
    cancelPendingUpdate();
    removeMouseListener (this);
}

void DeviceRowComponent::loadIcons()
{
    using EmbeddedResources::Icon;
    deviceIcon = EmbeddedResources::createIcon (Icon::fireWireDevice);
    lockedIcon = EmbeddedResources::createIcon (Icon::locked);
    notLockedIcon = EmbeddedResources::createIcon (Icon::notLocked);
    masterIcon = EmbeddedResources::createIcon (Icon::clockMaster);
    warningIcon = EmbeddedResources::createIcon (Icon::warning);
    infoIcon = EmbeddedResources::createIcon (Icon::information);
}

juce::String DeviceRowComponent::stateReason (int state)
{
    // Only states 2, 3, 5, 7 and 8 have their own texts, and 3 and 8 share one. Any other value, 1
    // included, gives "Unknown error.", which is why update_state handles 1 separately.
    switch (state) {
    case 2:
        return "could not allocate bus resources";
    case 3:
    case 8:
        return "locked by another host computer";
    case 5:
        return "disabled";
    case 7:
        return "removed";
    default:
        return "Unknown error.";
    }
}

//==============================================================================
void DeviceRowComponent::mount (krel::sorn::reference<event_device> device)
{
    device_listener::mount (device);
    auto held = this->device();
    // Without a device, the fields keep their defaults and holdsDevice stays false, so paint shows
    // the row's error text.
    if (! held)
        return;
    // These are copied under the mutex because paint and the getters read the same fields on the
    // message thread.
    std::lock_guard<std::mutex> guard (mutex);
    holdsDevice = true;
    guid = held->guid();
    name = juce::String (juce::CharPointer_UTF8 (held->nickname().c_str()));
    locked = (held->clock_record().status & kSORN_STATUS_LOCKED) != 0;
    // The state too: rows are rebuilt at every refresh, and a state change is announced only once.
    state = (int) held->state();
}

void DeviceRowComponent::unmount()
{
    device_listener::unmount();
    {
        std::lock_guard<std::mutex> guard (mutex);
        holdsDevice = false;
    }
    // Repaints with holdsDevice false, so the row then draws its error text.
    triggerAsyncUpdate();
}

void DeviceRowComponent::update_nickname()
{
    // Any exception thrown while reading the device is swallowed, so it never escapes the
    // notification handler.
    try {
        auto held = device();
        if (! held)
            return;
        const auto nickname = juce::String (juce::CharPointer_UTF8 (held->nickname().c_str()));
        {
            std::lock_guard<std::mutex> guard (mutex);
            name = nickname;
        }
        triggerAsyncUpdate();
    } catch (...) {
    }
}

void DeviceRowComponent::update_locked()
{
    try {
        auto held = device();
        if (! held)
            return;
        const bool nowLocked = (held->clock_record().status & kSORN_STATUS_LOCKED) != 0;
        {
            std::lock_guard<std::mutex> guard (mutex);
            locked = nowLocked;
        }
        // The lock is released before this call because setStatus takes the same std::mutex, which
        // is not recursive.
        if (nowLocked)
            setStatus ("Device locked.", false);
        else
            setStatus ("Device unlocked.", true);
        triggerAsyncUpdate();
    } catch (...) {
    }
}

void DeviceRowComponent::update_rx_locked()
{
    auto held = device();
    if (! held)
        return;
    // Only the low 16 bits are kept, and just ten of them are printed.
    const auto rx = held->clock_record().extended_status & 0xFFFFu;
    setStatus ("device rx lock changed:", false);
    setStatus ("arx4 arx3 arx2 arx1 tdif adat aes4 aes3 aes2 aes1", false);
    juce::String columns;
    // Bit 9 is printed first so the columns follow the header line above. A value of 1 therefore
    // marks only the last column, aes1, with "L".
    for (int bit = 9; bit >= 0; --bit)
        columns << ((rx & (1u << bit)) ? "  L  " : "  U  ");
    // Three status lines are logged, but only this last one starts the highlight.
    setStatus (columns, true);
    triggerAsyncUpdate();
}

void DeviceRowComponent::update_state()
{
    auto held = device();
    if (! held)
        return;
    const int nowState = (int) held->state();
    // State 1 is logged without a highlight; any other state starts the highlight and logs its
    // reason.
    if (nowState == 1)
        setStatus ("Device state normal.", false);
    else
        setStatus ("Device state changed: " + stateReason (nowState), true);
    {
        std::lock_guard<std::mutex> guard (mutex);
        state = nowState;
    }
    triggerAsyncUpdate();
}

void DeviceRowComponent::update_rx()
{
    // The notice is passed on to the row's action listeners only while the row follows a device.
    if (device())
        sendActionMessage ("update rx");
}

void DeviceRowComponent::update_tx()
{
    if (device())
        sendActionMessage ("update tx");
}

//==============================================================================
void DeviceRowComponent::setSelected (bool isSelected)
{
    {
        std::lock_guard<std::mutex> guard (mutex);
        selected = isSelected;
    }
    // Resetting the tooltip also drops any status lines it had gathered.
    setTooltip (baseTooltip());
}

juce::String DeviceRowComponent::baseTooltip() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return selected ? "Shift+Click to see event log." : "";
}

void DeviceRowComponent::setStatus (const juce::String& text, bool highlight)
{
    juce::String deviceName;
    {
        std::lock_guard<std::mutex> guard (mutex);
        deviceName = name;
        // Lines build up here until the message thread takes them, so several notices arriving
        // between two updates all reach the tooltip.
        pendingTooltipLines << "\n" << EventLogger::timeOfDay() << " : " << text;
        if (highlight)
            highlightRequested = true;
    }
    // The event log is written after the lock is released.
    EventLogger::logText (deviceName + " : " + text);
    // The tooltip and the highlight are applied on the message thread.
    triggerAsyncUpdate();
}

void DeviceRowComponent::handleAsyncUpdate()
{
    juce::String lines;
    bool startHighlight;
    {
        std::lock_guard<std::mutex> guard (mutex);
        // The lines are taken and cleared in one locked step, so a line added meanwhile lands in
        // the next update instead of being lost or shown twice.
        lines = std::exchange (pendingTooltipLines, {});
        startHighlight = std::exchange (highlightRequested, false);
        // A new highlight restarts the count: 40 ticks of the 200 ms timer make about 8 s.
        if (startHighlight)
            highlightCountdown = highlightTicks;
    }
    if (lines.isNotEmpty())
        setTooltip (getTooltip() + lines);
    if (startHighlight)
        startTimer (200);
    repaint();
}

void DeviceRowComponent::timerCallback()
{
    bool done;
    {
        std::lock_guard<std::mutex> guard (mutex);
        // The count is tested before the decrement, so starting from 40 the timer fires 41 times
        // and the count ends at -1, which paint draws as no icon.
        done = highlightCountdown <= 0;
        --highlightCountdown;
    }
    if (done) {
        // The status lines leave the tooltip when the highlight ends.
        setTooltip (baseTooltip());
        stopTimer();
    }
    repaint();
}

//==============================================================================
void DeviceRowComponent::mouseDown (const juce::MouseEvent& event)
{
    // Shift+click opens the event log here, not at the mouse-up: selecting a row rebuilds the
    // rows, so this row is gone before its mouse-up would arrive.
    if (event.mods.isShiftDown())
        EventLogWindow::show();
    // false marks this as a press, not a release, for the list's selection rules.
    list.selectRowsBasedOnModifierKeys (row, event.mods, false);
}

void DeviceRowComponent::mouseUp (const juce::MouseEvent&) {}

//==============================================================================
juce::String DeviceRowComponent::getDeviceName() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return name;
}

juce::uint64 DeviceRowComponent::getGuid() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return guid;
}

int DeviceRowComponent::getState() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return state;
}

bool DeviceRowComponent::isLocked() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return locked;
}

int DeviceRowComponent::getHighlightCountdown() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return highlightCountdown;
}

void DeviceRowComponent::paint (juce::Graphics& g)
{
    juce::String rowName;
    juce::uint64 rowGuid;
    bool isSelected, isLockedNow, holds;
    int rowState, countdown;
    {
        // Takes a snapshot under the lock and then draws without it, so painting never holds up
        // the notification handlers.
        std::lock_guard<std::mutex> guard (mutex);
        rowName = name;
        rowGuid = guid;
        isSelected = selected;
        isLockedNow = locked;
        holds = holdsDevice;
        rowState = state;
        countdown = highlightCountdown;
    }
    const bool dimmed = ! isSelected;
    const float w = (float) getWidth(), h = (float) getHeight();

    const juce::Rectangle<float> body (3.0f, 4.0f, w - 7.0f, h - 9.0f);
    g.setColour (findColour (KRELLookAndFeel::DeviceAreaBackground));
    g.fillRoundedRectangle (body, 3.0f);
    // Unselected rows draw the device colour at 40% over the area background, so they look faded.
    g.setColour (findColour (KRELLookAndFeel::DeviceBackground).withMultipliedAlpha (dimmed ? 0.4f : 1.0f));
    g.fillRoundedRectangle (body, 3.0f);
    g.setColour (findColour (KRELLookAndFeel::DeviceOutline).withMultipliedAlpha (dimmed ? 0.4f : 1.0f));
    g.drawRoundedRectangle (2.0f, 3.0f, w - 5.0f, h - 7.0f, 3.0f, 4.0f);
    g.setColour (juce::Colours::black);

    // Without a device, only the error text is drawn.
    if (! holds) {
        g.drawFittedText ("Unable to retrieve device info.", 50, 10, getWidth() - 100, getHeight() - 20, juce::Justification::centred, 3, 0.7f);
        return;
    }

    deviceIcon->drawWithin (g, { 10.0f, 10.0f, 40.0f, 40.0f }, juce::RectanglePlacement::centred,
                            rowState == 5 ? 0.1f : (dimmed ? 0.5f : 1.0f));
    if (rowState == 5) {
        g.setColour (juce::Colours::red);
        g.drawFittedText ("disabled", 10, 10, 40, 40, juce::Justification::centred, 1, 0.7f);
        g.setColour (juce::Colours::black);
    }

    // For the first ten ticks of a highlight (countdown 40 down to 31) the warning icon shows.
    // After that the info icon fades: alpha 0.5 at 30, 0.25 at 15 and about 0.02 at 1.
    if (countdown > 30)
        warningIcon->drawWithin (g, { 15.0f, 25.0f, 20.0f, 20.0f }, juce::RectanglePlacement::centred, dimmed ? 0.5f : 1.0f);
    else if (countdown > 0)
        infoIcon->drawWithin (g, { 15.0f, 25.0f, 20.0f, 20.0f }, juce::RectanglePlacement::centred,
                              0.5f - (30.0f - (float) countdown) / 60.0f);

    const juce::Rectangle<float> nameBox (56.0f, 9.0f, w - 96.0f, h - 18.0f);
    g.setColour (juce::Colours::ivory.withMultipliedAlpha (dimmed ? 0.5f : 1.0f));
    g.fillRoundedRectangle (nameBox, 3.0f);
    g.setColour (juce::Colours::lightgrey);
    g.drawRoundedRectangle (nameBox, 3.0f, 1.0f);
    g.setColour (isSelected ? juce::Colours::black : juce::Colours::grey);
    g.drawFittedText (rowName, 59, 10, getWidth() - 102, getHeight() - 20, juce::Justification::centred, 3, 0.7f);

    // The master mark is drawn only on the row whose GUID equals the one the list copied at its
    // last master update.
    if (rowGuid == list.getMasterGuid())
        masterIcon->drawWithin (g, { w - 33.0f, 8.0f, 23.0f, 23.0f }, juce::RectanglePlacement::centred, dimmed ? 0.75f : 1.0f);
    (isLockedNow ? lockedIcon : notLockedIcon)->drawWithin (g, { w - 31.0f, 33.0f, 18.0f, 18.0f }, juce::RectanglePlacement::centred,
                                                            dimmed ? 0.5f : 1.0f);
}
