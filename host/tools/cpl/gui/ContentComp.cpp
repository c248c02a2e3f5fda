/*
 * Runs the panel's start-up and shutdown around the device model. The constructor creates the
 * system, reports a creation failure through the injected alert and quit actions, builds and wires
 * the two windows, and warns about missing devices or an unreadable settings file. Afterwards each
 * "bus changed" action message from the system makes followFirstBus attach both windows to bus 0.
 * The destructor reverses the steps: it stops the messages, unwires the pages, destroys the
 * windows and closes the system, logging rather than throwing when closing fails.
 */
#include "ContentComp.h"

#include "BusOhciCheckComponent.h"

#include "ColourArithmetic.h"
#include "DefaultsProperties.h"
#include "KRELLookAndFeel.h"
#include "MessageBoxText.h"

#include <krel_exception.h>
#include <krel_sorn_xptn.h>

const char* const ContentComp::noDevicesText = "No devices found.\n\nConnect device(s).";

ContentComp::StartupActions ContentComp::defaultStartupActions()
{
    StartupActions result;
    // The text is fitted with fitMessageBoxText before the modal box shows it.
    result.alert = [] (const juce::String& message) {
        juce::AlertWindow::showMessageBox (juce::MessageBoxIconType::NoIcon, "Zelk-i Control",
                                            mixer::fitMessageBoxText (message, juce::MessageBoxIconType::NoIcon));
    };
    result.quit = [] { juce::JUCEApplicationBase::quit(); };
    return result;
}

ContentComp::ContentComp (StartupActions startupActions)
    : actions (std::move (startupActions))
{
    // A failure leaves system null, so everything below that needs it is skipped; quit only asks
    // for the exit, and the constructor still runs to its end.
    try {
        system = krel::sorn::system<event_bus>::static_create<TheSystem>();
    } catch (const krel::sorn::xptn_driver_version& error) {
        actions.alert ("Error: " + juce::String (error.description) + "\n\nThis application requires driver version 4.1.0"
                       + "\n\nPlease check the driver configuration.");
        actions.quit();
    } catch (const krel::exception::base& error) {
        actions.alert ("Driver error: " + juce::String (error.description) + "\n\nCheck the driver configuration or device connections.");
        actions.quit();
    }

    if (system) {
        // The System page is created only under the same switch the bus window checks, and the bus
        // window takes ownership of it.
        busWindow = std::make_unique<BusWindow> (defaultsSwitch ("showSystem", false) ? new BusOhciCheckComponent() : nullptr);
        addAndMakeVisible (*busWindow);
        deviceWindow = std::make_unique<DeviceWindow>();
        addAndMakeVisible (*deviceWindow);

        // Each general page is registered as an action listener of the other; the destructor
        // removes both links before the windows are destroyed.
        deviceWindow->getGeneralPage().addActionListener (&busWindow->getGeneralPage());
        busWindow->getGeneralPage().addActionListener (&deviceWindow->getGeneralPage());

        system->addActionListener (this);

        // Every bus without devices raises its own alert, so two empty buses give two identical
        // boxes; update_buslist is called only when at least one bus exists.
        const auto buses = system->buses();
        if (buses.empty()) {
            actions.alert (noDevicesText);
        } else {
            for (const auto& bus : buses)
                if (bus->devices().empty())
                    actions.alert (noDevicesText);
            system->update_buslist();
        }
    }

    // The flag is read after the whole start-up above; clearing it after the alert keeps the same
    // failure from being reported again.
    if (system && system->exception_flag()) {
        actions.alert ("Error: Could not open driver settings file.\nChanges to settings cannot be saved.\n\n"
                       "Contact technical support for more information.");
        system->clear_exception_flag();
    }
    // Keyboard focus lets keyPressed receive F5.
    setWantsKeyboardFocus (true);
}

ContentComp::~ContentComp()
{
    // No "bus changed" may reach this component once it is going.
    if (system)
        system->removeActionListener (this);
    // The windows detach themselves from the bus as they go, before the system is closed.
    if (busWindow != nullptr)
        busWindow->getGeneralPage().removeAllActionListeners();
    // The constructor creates both windows together or neither, so busWindow is non-null whenever
    // deviceWindow is.
    if (deviceWindow != nullptr)
        deviceWindow->getGeneralPage().removeActionListener (&busWindow->getGeneralPage());
    busWindow.reset();
    deviceWindow.reset();
    // A driver that goes while the panel closes may fail the closing calls: the panel goes all
    // the same (an exception must not leave a destructor).
    if (system) {
        try {
            system->close();
        } catch (const krel::exception::base& error) {
            juce::Logger::writeToLog ("Closing the driver connection: " + juce::String (error.description));
        }
    }
    system.reset();
}

void ContentComp::actionListenerCallback (const juce::String& message)
{
    // Any other action message is ignored.
    if (message == "bus changed")
        followFirstBus();
}

void ContentComp::followFirstBus()
{
    // Does nothing before the windows exist or while there is no bus.
    if (! system || busWindow == nullptr || deviceWindow == nullptr)
        return;
    const auto buses = system->buses();
    if (buses.empty())
        return;
    krel::sorn::reference<event_bus> first (buses.front().get());

    // A window already following bus 0 stays as it is; one following another bus leaves it
    // first, so that no bus keeps a window in its listener list twice or after it is gone.
    if (auto followed = busWindow->bus(); followed.get() != first.get()) {
        // BusWindow::leaveBus returns at once on a null reference, which covers the first call,
        // when no bus was followed yet.
        busWindow->leaveBus (followed);
        first->attach (busWindow.get());
    }
    if (auto followed = deviceWindow->bus(); followed.get() != first.get()) {
        deviceWindow->leaveBus (followed);
        first->attach (deviceWindow.get());
    }
}

bool ContentComp::keyPressed (const juce::KeyPress& key)
{
    // Other keys go on to other handlers (false); F5 is consumed even when the colour switch is
    // off.
    if (key.getKeyCode() != juce::KeyPress::F5Key)
        return false;
    if (defaultsSwitch ("F5RefreshesColours", false)) {
        // reload is empty in DefaultsProperties, so the file is not read again; only the colours
        // are recomputed from the values read at start-up.
        if (auto* holder = DefaultsProperties::getInstance())
            holder->reload();
        if (auto* lookAndFeel = KRELLookAndFeel::getInstanceWithoutCreating()) {
            lookAndFeel->refreshColours();
            lookAndFeel->dumpColours();
            // Setting the default look-and-feel again makes the components receive
            // lookAndFeelChanged and pick up the refreshed colours.
            juce::LookAndFeel::setDefaultLookAndFeel (lookAndFeel);
        }
    }
    return true;
}

void ContentComp::resized()
{
    if (busWindow != nullptr)
        busWindow->setBounds (10, 10, getWidth() - 20, 200);
    if (deviceWindow != nullptr)
        deviceWindow->setBounds (10, 160, getWidth() - 20, getHeight() - 140);
}

void ContentComp::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    g.fillAll (findColour (KRELLookAndFeel::GlobalAreaBackground));
    g.setFont (juce::Font (15.0f, juce::Font::bold));
    g.setColour (findColour (KRELLookAndFeel::WindowBackground));
    // Two rounded panels: the upper 172 high from y 5, the lower from y 185 to 5 above the bottom.
    g.fillRoundedRectangle (5.0f, 5.0f, (float) w - 10.0f, 172.0f, 4.0f);
    g.fillRoundedRectangle (5.0f, 185.0f, (float) w - 10.0f, (float) h - 190.0f, 4.0f);

    const auto heading = findColour (KRELLookAndFeel::DevicesHeading);
    g.setColour (heading);
    // The heading box sits 197 from the right edge and is 182 wide, so it ends 15 from the right.
    g.fillRoundedRectangle ((float) w - 197.0f, 228.0f, 182.0f, 24.0f, 3.0f);
    // Black or white text, whichever contrasts with the heading colour.
    g.setColour (ColourArithmetic::contrasting (heading));
    g.drawFittedText ("Devices", w - 198, 228, 182, 24, juce::Justification::centred, 1, 1.0f);
    g.setColour (ColourArithmetic::contrasting (findColour (KRELLookAndFeel::DeviceAreaBackground)));
    g.drawFittedText ("no devices found", w - 198, 265, 182, 34, juce::Justification::centred, 1, 0.7f);
}
