/*
 * Runs the 1394 OHCI compatibility check. The scan button builds a text report of the controllers,
 * either online through OhciLookupThread behind a progress window or offline through OhciReport,
 * using the two switches' states at the moment of the click. The report is shown in a dialog; when
 * that dialog returns 1, the user picks a file and save writes it as .txt, asking before replacing
 * an existing file. The last report built is kept in lastReport.
 */
#include "BusOhciCheckComponent.h"

#include "ColourArithmetic.h"
#include "DefaultsProperties.h"
#include "KRELLookAndFeel.h"
#include "OhciLookupThread.h"
#include "OhciReport.h"
#include "PanelDialogs.h"

#include <zelk/files/GuardedWriter.h>

namespace {
const char* const saveTitle = "Save OHCI Info to local file...";
}

BusOhciCheckComponent::BusOhciCheckComponent()
{
    setName ("Bus OHCI Check");
    const auto url = defaultsText ("ohciDatabaseURL");
    // An empty defaults entry leaves the database URL as the library already has it.
    if (url.isNotEmpty())
        fwi::ohci1394_devices::set_database_url (url.toStdString());

    scanButton.changeWidthToFitText (24);
    scanButton.setTopLeftPosition (25, 35);
    scanButton.setTooltip ("Examines the 1394 OHCI controllers in your system and shows driver compatibility information.");
    onlineSwitch.setBounds (135, 18, 40, 24);
    onlineSwitch.setButtonText ("Look online for latest info.");
    onlineSwitch.setTooltip ("Search the online compatibility database. The built-in database will be used if your computer is not "
                             "connected to the Internet.");
    onlineSwitch.changeWidthToFitText();
    verboseSwitch.setBounds (135, 55, 50, 24);
    verboseSwitch.setButtonText ("Show additional details.");
    verboseSwitch.setTooltip ("Show additional information that may be useful for reports during compatibility testing.");
    verboseSwitch.changeWidthToFitText();
    // All three buttons report clicks here, but only the scan button acts; the switches are read
    // only when a scan starts.
    for (juce::Button* button : { (juce::Button*) &scanButton, (juce::Button*) &onlineSwitch, (juce::Button*) &verboseSwitch }) {
        addAndMakeVisible (button);
        button->addListener (this);
    }
    lookAndFeelChanged();
}

BusOhciCheckComponent::~BusOhciCheckComponent()
{
    for (juce::Button* button : { (juce::Button*) &scanButton, (juce::Button*) &onlineSwitch, (juce::Button*) &verboseSwitch })
        button->removeListener (this);
}

void BusOhciCheckComponent::buttonClicked (juce::Button* button)
{
    if (button == &scanButton)
        scan();
}

void BusOhciCheckComponent::scan()
{
    // Online, the look-up may take long: it runs behind the progress window, which can cancel it.
    if (onlineSwitch.getToggleState()) {
        auto report = OhciLookupThread::build (devices, true, verboseSwitch.getToggleState());
        // An empty result ends the scan without a dialog and leaves lastReport as it was.
        if (! report)
            return;
        lastReport = *report;
    } else {
        lastReport = OhciReport::build (devices, false, verboseSwitch.getToggleState());
    }
    auto& dialogs = PanelDialogs::get();
    // Any result other than 1 closes the report without saving.
    if (dialogs.showReport ("OHCI Controller Info", lastReport) != 1)
        return;
    const auto chosen = dialogs.chooseFileToSave (saveTitle, juce::File::getSpecialLocation (juce::File::userDocumentsDirectory), "*.txt", false);
    // A default-constructed File means no file was chosen.
    if (chosen != juce::File())
        save (lastReport, chosen);
}

void BusOhciCheckComponent::save (const juce::String& report, juce::File file)
{
    auto& dialogs = PanelDialogs::get();
    // The check is case-sensitive, so "report.TXT" becomes "report.TXT.txt".
    if (! file.getFullPathName().endsWith (".txt"))
        file = juce::File (file.getFullPathName() + ".txt");
    if (file.exists() && ! dialogs.confirm (saveTitle, file.getFullPathName() + " already exists.\rDo you want to replace it?"))
        return;
    // UTF-8 text as built, without a byte-order mark and without changing its line ends, replaced
    // whole through the guarded writer: a full disk leaves an older report as it was.
    const std::string path = file.getFullPathName().toStdString();
    // write_file returns an empty string on success and the reason otherwise, which not_saved
    // turns into the message shown.
    if (const std::string why = zelk::files::write_file (path, report.toStdString()); ! why.empty())
        dialogs.message (juce::MessageBoxIconType::WarningIcon, saveTitle,
                         "The report could not be saved:\n" + juce::String::fromUTF8 (zelk::files::not_saved (path, why).c_str())
                             + "\n\nPlease choose another file.");
}

void BusOhciCheckComponent::lookAndFeelChanged()
{
    // Only the two toggle switches get text contrasting with the area background; the scan button
    // keeps its look-and-feel colours.
    const auto text = ColourArithmetic::contrasting (findColour (KRELLookAndFeel::GlobalAreaBackground));
    onlineSwitch.setColour (juce::ToggleButton::textColourId, text);
    verboseSwitch.setColour (juce::ToggleButton::textColourId, text);
    repaint();
}
