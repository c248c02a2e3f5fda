/*
 * Log lines are stamped with the time of day and sent through a process-wide broadcaster to every
 * EventLogComponent, which strips the marker, keeps a bounded, "\r"-separated text and shows it in
 * a read-only editor. EventLogWindow owns one such view, made for 40 entries, and is hidden and
 * shown rather than destroyed. The view registers with the logger when it is built and unregisters
 * when it is destroyed, so entries that arrive while the window is hidden are still collected.
 */
#include "EventLog.h"

#include "ColourArithmetic.h"
#include "KRELLookAndFeel.h"
#include "WindowPlacement.h"

//==============================================================================
JUCE_IMPLEMENT_SINGLETON (EventLogger)

EventLogger::~EventLogger()
{
    // Without this the singleton's static pointer would keep pointing at the deleted logger after
    // shutdown.
    clearSingletonInstance();
}

juce::String EventLogger::timeOfDay()
{
    return juce::Time::getCurrentTime().toString (false, true, true, false);
}

juce::String EventLogger::messageFor (const juce::String& text)
{
    // The marker lets EventLogComponent find where the entry begins in the action message.
    return "[log event]" + timeOfDay() + " : " + text;
}

void EventLogger::log (const juce::String& text)
{
    if (text.isEmpty())
        return;
    // ActionBroadcaster delivers this asynchronously to each listener on the message thread.
    sendActionMessage (messageFor (text));
}

void EventLogger::logText (const juce::String& text)
{
    // getInstance yields null once shutdown has deleted the logger, so late texts are dropped.
    if (auto* logger = getInstance())
        logger->log (text);
}

//==============================================================================
EventLogComponent::EventLogComponent (int max)
    : maxEntries (max)
{
    setOpaque (false);
    addAndMakeVisible (group);
    addAndMakeVisible (editor);
    // The Monaco face of the platform this panel comes from is not installed here; the font
    // falls back to the system's monospaced face.
    editor.setFont (juce::Font (juce::Font::getDefaultMonospacedFontName(), 13.0f, juce::Font::plain));
    editor.setCaretVisible (false);
    editor.setMouseCursor (juce::MouseCursor::NormalCursor);
    editor.setMultiLine (true, true);
    // The view gets every later log line. Entries logged before it existed are not replayed.
    if (auto* logger = EventLogger::getInstance())
        logger->addActionListener (this);
    // The view is usually still hidden here, so this may return early. showWindow calls it again
    // once the window is visible.
    lookAndFeelChanged();
}

EventLogComponent::~EventLogComponent()
{
    if (auto* logger = EventLogger::getInstanceWithoutCreating())
        logger->removeActionListener (this);
}

void EventLogComponent::lookAndFeelChanged()
{
    // Colours are set only while visible; showWindow repeats this after showing, so they still get
    // applied.
    if (! isVisible())
        return;
    repaint();
    const auto background = findColour (KRELLookAndFeel::PopupWindowBackground);
    editor.setTextToShowWhenEmpty ("(no entries yet)", background);
    editor.setColour (juce::TextEditor::textColourId, ColourArithmetic::contrasting (findColour (KRELLookAndFeel::ListboxBackground)));
    group.setColour (juce::GroupComponent::textColourId, ColourArithmetic::contrasting (background));
}

void EventLogComponent::resized()
{
    group.setBounds (5, 10, getWidth() - 10, getHeight() - 14);
    // The editor sits inside the group's frame: 13 px further in on each side and below the
    // group's caption.
    editor.setBounds (18, 30, getWidth() - 36, getHeight() - 45);
}

void EventLogComponent::actionListenerCallback (const juce::String& message)
{
    // The ignore-case search drops the marker. A message without the marker gives an empty entry,
    // which still adds a line.
    const auto entry = message.fromFirstOccurrenceOf ("[log event]", false, true);
    text << entry.substring (0, maxEntryLength) << "\r";

    // The count stops at maxEntries + 1. With 40, entry 41 brings it to 41, and from entry 42 on,
    // each new entry drops the oldest one through its first "\r", so 41 entries stay held.
    if (entryCount > maxEntries)
        text = text.fromFirstOccurrenceOf ("\r", false, false);
    else
        ++entryCount;

    // Hidden views only collect. showWindow calls refresh when the window is shown.
    if (isShowing())
        refresh();
}

void EventLogComponent::refresh()
{
    // The whole held text replaces the editor's contents each time.
    editor.setText (text, false);
}

//==============================================================================
JUCE_IMPLEMENT_SINGLETON (EventLogWindow)

EventLogWindow::EventLogWindow()
    : juce::DialogWindow ("Event Log window", juce::Colours::white, false, true)
{
    // The window owns the view, which is made for 40 entries and so holds 41.
    setContentOwned (new EventLogComponent (40), false);
    setBackgroundColour (findColour (KRELLookAndFeel::PopupWindowBackground));
    setResizable (true, true);
    setVisible (false);
    lookAndFeelChanged();
}

EventLogWindow::~EventLogWindow()
{
    clearSingletonInstance();
}

EventLogComponent* EventLogWindow::getLogComponent() const
{
    // Null if the content is not an EventLogComponent.
    return dynamic_cast<EventLogComponent*> (getContentComponent());
}

void EventLogWindow::showWindow (bool visible)
{
    // The window is recentred at 540 x 590 on every call, even when it is being hidden.
    WindowPlacement::centre (*this, { 540, 590 });
    setVisible (visible);
    if (visible)
        toFront (true);
    if (auto* view = getLogComponent()) {
        view->lookAndFeelChanged();
        view->refresh();
    }
}

void EventLogWindow::show()
{
    // This never creates the window: if the application has not made it, nothing is shown.
    if (auto* window = getInstanceWithoutCreating())
        window->showWindow (true);
}

void EventLogWindow::closeButtonPressed()
{
    // Hiding instead of deleting keeps the view and the entries it has collected.
    setVisible (false);
}

void EventLogWindow::lookAndFeelChanged()
{
    juce::DialogWindow::lookAndFeelChanged();
    repaint();
    setBackgroundColour (findColour (KRELLookAndFeel::PopupWindowBackground));
}
