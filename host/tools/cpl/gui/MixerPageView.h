#pragma once
// MixerPageView: the scrolling view that shows one mixer page in the device window's tabs. A
// page laid out for a wider or taller area than the tab has keeps its strips' geometry; the view
// shows scroll bars for what does not fit, so every strip, the output strip, the direct-out
// switch and the labels stay reachable. The page fills the view where it needs less room.
//
// The view owns its page. Enabling or disabling the view (the device window does, as tabs
// change) reaches the page.
//
// Threads: message thread.

#include <juce_gui_basics/juce_gui_basics.h>

class DeviceMixerComponent;

class MixerPageView : public juce::Viewport {
public:
    explicit MixerPageView (DeviceMixerComponent* page);

    DeviceMixerComponent& getPage() const { return page; }

    // Sizes the page to what it needs, or to the view's whole area where that is larger.
    void layOutPage();

    void resized() override;

private:
    DeviceMixerComponent& page;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MixerPageView)
};
