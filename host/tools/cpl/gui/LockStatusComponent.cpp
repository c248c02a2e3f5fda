/*
 * Shows whether the master device of an event bus reports its clock as locked. attachToMaster
 * attaches this listener to the bus's master. Mounting and update_locked read the clock status and
 * store the locked flag and tooltip under the mutex, then post a "repaint" action message to this
 * object. actionListenerCallback applies the tooltip and repaints on the message thread. paint
 * takes its own copy of the flags under the mutex and draws nothing while no device is held.
 */
#include "LockStatusComponent.h"

#include "ColourArithmetic.h"
#include "EmbeddedResources.h"
#include "KRELLookAndFeel.h"

#include <SornRegisterMap.h>
#include <krel_sorn_pal_osx.h>

// This tooltip is used only while the master is unlocked. It is cleared once the master locks.
const char* const LockStatusComponent::notLockedTip =
    "The system is not locked because the master device is not locked. Verify that the Sync Source is valid.";

LockStatusComponent::LockStatusComponent()
    : warningIcon (EmbeddedResources::createIcon (EmbeddedResources::Icon::warning)),
      notLockedIcon (EmbeddedResources::createIcon (EmbeddedResources::Icon::notLocked))
{
    // The component listens to its own broadcasts, so state changes made on any thread reach the
    // component through actionListenerCallback.
    addActionListener (this);
}

LockStatusComponent::~LockStatusComponent()
{
    // First, so that no notification reaches the parts of this object already destroyed.
    if (auto device = this->device())
        device->detach (this);
    removeActionListener (this);
}

void LockStatusComponent::attachToMaster (const krel::sorn::reference<event_bus>& bus)
{
    krel::sorn::base_lock::scoped hold;
    // Any previous device is detached first. A null bus or a bus without a master leaves the
    // component attached to nothing.
    if (auto current = device())
        current->detach (this);
    if (! bus)
        return;
    if (auto master = bus->find (bus->master()))
        master->attach (this);
    // The state is read straight away, only when the attach took effect, instead of waiting for
    // the device to report.
    if (device())
        update_locked();
}

void LockStatusComponent::mount (krel::sorn::reference<event_device> device)
{
    // The base mount runs first so that device() already returns the new device when update_locked
    // reads it.
    device_listener::mount (device);
    if (this->device())
        update_locked();
}

void LockStatusComponent::unmount()
{
    device_listener::unmount();
    {
        // After this reset, hasMaster and isLocked report false and paint draws nothing.
        std::lock_guard<std::mutex> guard (mutex);
        holdsDevice = false;
        locked = false;
        tooltip.clear();
    }
    sendActionMessage ("repaint");
}

void LockStatusComponent::update_locked()
{
    auto held = device();
    if (! held)
        return;
    // Locked means the kSORN_STATUS_LOCKED bit is set in the device's clock record status.
    const bool nowLocked = (held->clock_record().status & kSORN_STATUS_LOCKED) != 0;
    {
        std::lock_guard<std::mutex> guard (mutex);
        holdsDevice = true;
        locked = nowLocked;
        tooltip = nowLocked ? juce::String() : juce::String (notLockedTip);
    }
    sendActionMessage ("repaint");
}

void LockStatusComponent::actionListenerCallback (const juce::String& message)
{
    if (message != "repaint")
        return;
    juce::String tip;
    {
        std::lock_guard<std::mutex> guard (mutex);
        // The tooltip is copied under the lock so that setTooltip runs without holding the mutex.
        tip = tooltip;
    }
    // The tooltip is set here, on the message thread, where the tooltip window reads it.
    setTooltip (tip);
    repaint();
}

bool LockStatusComponent::hasMaster() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return holdsDevice;
}

bool LockStatusComponent::isLocked() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return locked;
}

void LockStatusComponent::paint (juce::Graphics& g)
{
    bool holds, isLockedNow;
    {
        std::lock_guard<std::mutex> guard (mutex);
        holds = holdsDevice;
        isLockedNow = locked;
    }
    if (! holds)
        return;

    // The text colour contrasts with the global tab area colour.
    const auto textColour = ColourArithmetic::contrasting (findColour (KRELLookAndFeel::GlobalTabArea));
    if (! isLockedNow) {
        // The unlocked badge uses fixed coordinates. The "Unlocked" label starts at x=90, just
        // right of the box's 82-pixel edge.
        const juce::Rectangle<float> box (2.0f, 6.0f, 80.0f, 26.0f);
        g.setColour (findColour (KRELLookAndFeel::DeviceBackground));
        g.fillRoundedRectangle (box, 3.0f);
        g.setColour (findColour (KRELLookAndFeel::DeviceOutline));
        g.drawRoundedRectangle (box, 3.0f, 2.0f);
        warningIcon->drawWithin (g, { 13.0f, 9.0f, 20.0f, 20.0f }, juce::RectanglePlacement::centred, 1.0f);
        notLockedIcon->drawWithin (g, { 50.0f, 11.0f, 16.0f, 16.0f }, juce::RectanglePlacement::centred, 0.8f);
        g.setColour (textColour);
        // The text is kept to one line and may be squeezed to 70% width before it is shortened.
        g.drawFittedText ("Unlocked", 90, 7, 75, 24, juce::Justification::centredLeft, 1, 0.7f);
    } else {
        g.setColour (textColour);
        g.drawFittedText ("System clock is Locked", 10, 7, 130, 24, juce::Justification::centredLeft, 1, 0.7f);
    }
}
