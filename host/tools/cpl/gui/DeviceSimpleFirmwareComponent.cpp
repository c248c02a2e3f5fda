/*
 * Drives the firmware loader page. refresh reads the followed device's vendor and product from its
 * guid, picks the target sector name from the defaults and lists the device's flash images.
 * Choosing a file reads that file's vendor, product and version. upload checks that the file
 * exists and that the sector is among the listed images, asks about each mismatch, then runs the
 * upload, the optional delete and the create steps through FWProgressBackgroundThread before
 * calling resetAndWatch. upload therefore relies on refresh and filenameComponentChanged having
 * filled the shared fields for the current device and file.
 */
#include "DeviceSimpleFirmwareComponent.h"

#include "ColourArithmetic.h"
#include "DefaultsProperties.h"
#include "FlashSession.h"
#include "KRELLookAndFeel.h"
#include "PanelDialogs.h"

#include <krel_exception.h>
#include <krel_sorn_firmware_file.h>

namespace {
// Title of every dialog the upload path shows, and the text handed to resetAndWatch.
const char* const uploadTitle = "File Upload";
}

// The sector name starts from the general default key until refresh finds a product-specific one;
// allowLoadAfterWarning is read once here and is const, so a changed default only takes effect in
// a newly built page.
DeviceSimpleFirmwareComponent::DeviceSimpleFirmwareComponent()
    : sectorName (defaultsText ("defaultFrmwSector")), allowLoadAfterWarning (defaultsSwitch ("allowLoadAfterWarning", false))
{
    setName ("Device Simple Firmware");
    // All six labels are added hidden and only those in the next list become visible, so the
    // sector, running and file labels stay hidden until showDetails turns them on together with
    // the details group.
    for (auto* label : { &instrLabel, &infoLabel, &uploadFileLabel, &sectorLabel, &runningLabel, &fileLabel }) {
        label->setFont (juce::Font (15.0f));
        label->setJustificationType (juce::Justification::centredLeft);
        addChildComponent (label);
    }
    infoLabel.setJustificationType (juce::Justification::centred);
    runningLabel.setJustificationType (juce::Justification::topLeft);
    fileLabel.setJustificationType (juce::Justification::topLeft);
    uploadFileLabel.setEditable (false);
    sectorLabel.setText ("Replacing firmware application: " + sectorName, juce::dontSendNotification);
    for (auto* shown : std::initializer_list<juce::Component*> { &instrLabel, &infoLabel, &uploadFileLabel, &uploadFile, &uploadButton, &detailsButton })
        addAndMakeVisible (shown);
    addChildComponent (detailsGroup);
    uploadFile.setBrowseButtonText ("browse");
    uploadFile.addListener (this);
    uploadButton.addListener (this);
    detailsButton.addListener (this);
    // Applies the page colours once now; broughtToFront repeats this each time the page is shown.
    lookAndFeelChanged();
}

DeviceSimpleFirmwareComponent::~DeviceSimpleFirmwareComponent()
{
    stopFollowing();
    uploadFile.removeListener (this);
    uploadButton.removeListener (this);
    detailsButton.removeListener (this);
}

void DeviceSimpleFirmwareComponent::refresh()
{
    // The image list is emptied first, so with no selected or held device it stays empty and
    // upload then reports the sector as not found.
    images.clear();
    auto held = device();
    if (getSelectedGuid() == 0 || ! held)
        return;
    const auto guid = held->guid();
    deviceVendor = FirmwareVersion::vendorOf (guid);
    deviceProduct = FirmwareVersion::productOf (guid);

    // Per-product key in decimal, zero-padded to four digits: product 42 gives "frmwSector0042".
    // An empty value falls back to the general default sector.
    sectorName = defaultsText (juce::String::formatted ("frmwSector%04d", (int) deviceProduct));
    if (sectorName.isEmpty())
        sectorName = defaultsText ("defaultFrmwSector");
    sectorLabel.setText ("Replacing firmware application: " + sectorName, juce::dontSendNotification);

    try {
        // If app_info throws a krel exception, the running label reads unknown instead of the
        // description.
        const auto& info = held->app_info();
        deviceVersion = FirmwareVersion::split (info.application_version);
        runningLabel.setText (FirmwareVersion::describe ("Running info:", deviceVendor, deviceProduct, info, "\n "),
                              juce::dontSendNotification);
    } catch (const krel::exception::base&) {
        runningLabel.setText ("Running info: unknown", juce::dontSendNotification);
    }
    krel::sorn::FL_IMAGE_INFO_RETURN image {};
    // Asks for images by index from 0 upward until firmware_image_info returns false; each answer
    // is written into the same struct through a uint32 pointer.
    for (krel::uint32 index = 0; held->firmware_image_info (index, reinterpret_cast<krel::uint32*> (&image)); ++index) {
        size_t length = 0;
        // The name may fill its whole array without a terminating NUL, so the scan stops at the
        // first NUL or at the array's end, whichever comes first.
        while (length < sizeof (image.name) && image.name[length] != '\0')
            ++length;
        images.push_back ({ std::string (image.name, length), (int) image.flash_address, (int) image.memory_address,
                            (int) image.length, (int) image.entry_point });
    }
}

void DeviceSimpleFirmwareComponent::filenameComponentChanged (juce::FilenameComponent*)
{
    // The file is stored even without a device, so upload can still report a missing file; vendor,
    // product and version are only read when the file exists and a device is held.
    fileToUpload = uploadFile.getCurrentFile();
    if (! fileToUpload.existsAsFile()) {
        fileLabel.setText ("File info: file not selected", juce::dontSendNotification);
        return;
    }
    if (! device())
        return;
    const auto image = FirmwareVersion::readImageFile (fileToUpload, "\n ");
    fileVendor = image.vendor;
    fileProduct = image.product;
    fileVersion = image.version;
    fileLabel.setText (image.text, juce::dontSendNotification);
}

void DeviceSimpleFirmwareComponent::buttonClicked (juce::Button* button)
{
    if (button == &detailsButton)
        showDetails (detailsButton.getToggleState());
    else if (button == &uploadButton)
        upload();
}

void DeviceSimpleFirmwareComponent::showDetails (bool shown)
{
    for (auto* child : std::initializer_list<juce::Component*> { &detailsGroup, &sectorLabel, &runningLabel, &fileLabel })
        child->setVisible (shown);
}

// Runs one flash step on the progress thread and returns true only for the succeeded outcome; a
// missing device or any other outcome gives false, which makes upload stop.
bool DeviceSimpleFirmwareComponent::runOperation (int operation, const juce::String& path, const juce::String& name, int size, bool executable)
{
    auto held = device();
    if (! held)
        return false;
    return FWProgressBackgroundThread::perform (operation, path, name, size, held, executable)
        == FWProgressBackgroundThread::Outcome::succeeded;
}

void DeviceSimpleFirmwareComponent::upload()
{
    auto& dialogs = PanelDialogs::get();
    if (! fileToUpload.existsAsFile()) {
        dialogs.message (juce::MessageBoxIconType::WarningIcon, uploadTitle, "File not found.\n\nPlease choose a file to upload to flash.\n");
        return;
    }
    auto held = device();
    if (! held)
        return;
    const auto name = sectorName.toStdString();
    bool found = false;
    // The sector must match one of the images refresh listed, by exact name.
    for (const auto& image : images)
        found = found || image.name == name;
    if (! found) {
        dialogs.message (juce::MessageBoxIconType::WarningIcon, uploadTitle,
                         "Sector not found: " + sectorName + "\n\nThe utility cannot update your firmware application.");
        return;
    }

    bool warned = false;
    // Every question sets warned, whatever the answer, so even a confirmed warning ends in the
    // refusal below unless allowLoadAfterWarning is on.
    auto ask = [&] (const juce::String& text) {
        warned = true;
        return dialogs.confirm (uploadTitle, text);
    };
    const juce::String compatibility = "\n\nCompatibility with this firmware file cannot be guaranteed.\n\nContinue?";
    // A vendor of 0 gets its own question; only a nonzero vendor is compared with the device's.
    if (fileVendor == 0) {
        if (! ask ("Cannot determine manufacturer information from selected file." + compatibility))
            return;
    } else if (fileVendor != deviceVendor) {
        if (! ask ("Manufacturer information from selected file does not match the device." + compatibility))
            return;
    }
    if (fileProduct != deviceProduct && ! ask ("Product ID information from selected file does not match the device." + compatibility))
        return;
    // Asked after the identity checks, so one upload can raise up to three questions: one about
    // the vendor, one about the product and this one.
    if (FirmwareVersion::isOlder (fileVersion, deviceVersion) && ! ask ("Firmware is older than the current running version.\n\nContinue?"))
        return;
    if (warned && ! allowLoadAfterWarning) {
        dialogs.message (juce::MessageBoxIconType::WarningIcon, uploadTitle,
                         "This utility does not allow upload after the previous warnings.\n\nUpload cancelled.");
        return;
    }

    FlashSession session;
    // The file size is read here and passed only to the create step, which also marks the sector
    // executable.
    const auto size = (int) fileToUpload.getSize();
    // Each step only after the one before it succeeded; the reset only once the new image is in
    // place, so a device never restarts without its application.
    if (! runOperation (FWProgressBackgroundThread::uploadFile, fileToUpload.getFullPathName(), sectorName, 0, false))
        return;
    // The delete step runs only when bit 0 of loader_caps is clear; when it is set, the create
    // step follows the upload directly.
    if ((held->loader_caps() & 1) == 0 && ! runOperation (FWProgressBackgroundThread::deleteImage, {}, sectorName, 0, false))
        return;
    if (! runOperation (FWProgressBackgroundThread::createImage, {}, sectorName, size, true))
        return;
    // Reached only when every step before it succeeded.
    resetAndWatch (uploadTitle);
}

void DeviceSimpleFirmwareComponent::refreshDisplay()
{
    // Both labels are filled by the identity display shared with the other followed pages.
    showIdentity (infoLabel, runningLabel);
}

void DeviceSimpleFirmwareComponent::lookAndFeelChanged()
{
    // Labels take the tab area colour as background and a text colour that contrasts with it; the
    // info label's outline uses the text editor background colour.
    const auto page = findColour (KRELLookAndFeel::DeviceTabArea);
    const auto text = ColourArithmetic::contrasting (page);
    for (auto* label : { &instrLabel, &infoLabel, &uploadFileLabel, &sectorLabel, &runningLabel, &fileLabel }) {
        label->setColour (juce::Label::backgroundColourId, page);
        label->setColour (juce::Label::textColourId, text);
    }
    infoLabel.setColour (juce::Label::outlineColourId, findColour (juce::TextEditor::backgroundColourId));
    detailsButton.setColour (juce::ToggleButton::textColourId, text);
    detailsGroup.setColour (juce::GroupComponent::textColourId, text);
    repaint();
}

void DeviceSimpleFirmwareComponent::resized()
{
    // Fixed pixel layout in which only the widths follow the page. At 400 wide, the file field
    // spans 380 and the details group 394.
    const int w = getWidth();
    instrLabel.setBounds (40, 10, w - 20, 24);
    infoLabel.setBounds (30, 40, w - 60, 40);
    uploadFileLabel.setBounds (10, 83, 112, 24);
    uploadFile.setBounds (10, 110, w - 20, 24);
    uploadButton.setBounds (280, 146, 90, 24);
    detailsButton.setBounds (80, 146, 100, 24);
    detailsGroup.setBounds (3, 173, w - 6, 128);
    sectorLabel.setBounds (20, 192, w - 40, 22);
    runningLabel.setBounds (20, 217, w - 40, 44);
    fileLabel.setBounds (20, 252, w - 40, 44);
}
