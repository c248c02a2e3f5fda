#pragma once
// ContentComp: the main window's content. It creates the device model (TheSystem), turns a
// failure to create it into an alert and a quit request, warns when no device is connected,
// builds the bus window above and the device window below, wires their general pages to each
// other, attaches both windows to the first bus when the system announces its bus list, paints
// the panels behind them and handles the F5 colour refresh.
//
// Threads: message thread only; "bus changed" comes from the notification thread as an action
// message.

#include "BusWindow.h"
#include "DeviceWindow.h"
#include "TheSystem.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class ContentComp : public juce::Component, public juce::ActionListener {
public:
    // What start-up does with an alert text and with a quit request. The program shows modal
    // message boxes and asks the application to quit; tests record them instead.
    struct StartupActions {
        std::function<void (const juce::String& message)> alert;
        std::function<void()> quit;
    };
    static StartupActions defaultStartupActions();

    explicit ContentComp (StartupActions actions = defaultStartupActions());
    ~ContentComp() override;

    void actionListenerCallback (const juce::String& message) override;
    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;
    void paint (juce::Graphics&) override;

    BusWindow* getBusWindow() const { return busWindow.get(); }
    DeviceWindow* getDeviceWindow() const { return deviceWindow.get(); }
    const krel::sorn::reference<TheSystem>& getSystem() const { return system; }

    static const char* const noDevicesText;

private:
    // Follows bus 0 with both windows (leaving the bus they followed, if another).
    void followFirstBus();

    StartupActions actions;
    krel::sorn::reference<TheSystem> system;
    std::unique_ptr<BusWindow> busWindow;
    std::unique_ptr<DeviceWindow> deviceWindow;
    juce::TooltipWindow tooltipWindow { nullptr, 700 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ContentComp)
};
