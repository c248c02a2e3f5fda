/*
 * Drives the firmware page of the device window. It lists the flash sectors of the followed device
 * in a table, shows the running and file versions, and runs upload, delete and whole-flash
 * download through FWProgressBackgroundThread inside a FlashSession. readDevice refills the sector
 * list that paintCell, selectedRowsChanged and upload consult. filenameComponentChanged records
 * the chosen file's vendor, product and version, and upload compares them with the device's before
 * writing a file larger than 128 KiB. The reserved names redboot, redboot config and fis directory
 * are matched without regard to case and guard every write and delete.
 */
#include "DeviceFirmwareComponent.h"

#include "ColourArithmetic.h"
#include "FlashSession.h"
#include "KRELLookAndFeel.h"
#include "PanelDialogs.h"

#include <krel_exception.h>
#include <krel_sorn_firmware_file.h>

namespace {

// Files up to this size (128 KiB) are written without the vendor, product and version checks.
constexpr juce::int64 uncheckedFileSize = 131072;
// Also the title of delete warnings that are not about the configuration areas.
const char* const uploadTitle = "File Upload";

void warn (const juce::String& title, const juce::String& text)
{
    PanelDialogs::get().message (juce::MessageBoxIconType::WarningIcon, title, text);
}

} // namespace

DeviceFirmwareComponent::DeviceFirmwareComponent()
{
    setName ("Device Firmware");
    // All five labels share the font and a centred-left layout; the running and file labels are
    // set to top-left just below.
    for (auto* label : { &runningLabel, &uploadFileLabel, &fileLabel, &sectorNameLabel, &infoLabel }) {
        label->setFont (juce::Font (15.0f));
        label->setJustificationType (juce::Justification::centredLeft);
        addAndMakeVisible (label);
    }
    runningLabel.setJustificationType (juce::Justification::topLeft);
    fileLabel.setJustificationType (juce::Justification::topLeft);

    uploadFile.setBrowseButtonText ("browse");
    uploadFile.addListener (this);
    addAndMakeVisible (uploadFile);

    sectorName.setMultiLine (false);
    sectorName.setScrollbarsShown (false);
    sectorName.setCaretVisible (true);
    sectorName.setPopupMenuEnabled (true);
    // At most 16 characters, from letters, digits, space, underscore and dot.
    sectorName.setInputRestrictions (16, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789_.");
    sectorName.addListener (this);
    addAndMakeVisible (sectorName);

    for (auto* button : { &uploadButton, &readButton, &resetButton, &deleteButton, &downloadButton }) {
        // The IDs taken from the names are replaced below with fixed IDs, which getButton looks
        // up.
        button->setComponentID (button->getName());
        button->addListener (this);
        addAndMakeVisible (button);
    }
    uploadButton.setComponentID ("uploadButton");
    readButton.setComponentID ("readDeviceButton");
    resetButton.setComponentID ("resetDeviceButton");
    deleteButton.setComponentID ("deleteSectorButton");
    downloadButton.setComponentID ("downloadButton");

    table.setOutlineThickness (1);
    table.setHeaderHeight (20);
    table.setRowHeight (20);
    auto& header = table.getHeader();
    using H = juce::TableHeaderComponent;
    // Column IDs 1 to 5 are the cases paintCell switches on; only Name is resizable, with a
    // minimum of 120 and no maximum (-1).
    header.addColumn ("Name", 1, 138, 120, -1, H::visible | H::resizable | H::draggable | H::appearsOnColumnMenu);
    const int plain = H::visible | H::draggable | H::appearsOnColumnMenu;
    header.addColumn ("Flash Addr", 2, 80, 60, -1, plain);
    header.addColumn ("Memory Addr", 3, 80, 60, -1, plain);
    header.addColumn ("Length", 4, 80, 60, -1, plain);
    header.addColumn ("Entry Point", 5, 80, 60, -1, plain);
    addAndMakeVisible (table);
    lookAndFeelChanged();
}

DeviceFirmwareComponent::~DeviceFirmwareComponent()
{
    stopFollowing();
    uploadFile.removeListener (this);
    sectorName.removeListener (this);
    for (auto* button : { &uploadButton, &readButton, &resetButton, &deleteButton, &downloadButton })
        button->removeListener (this);
}

juce::Button& DeviceFirmwareComponent::getButton (const juce::String& componentName)
{
    // Matches the component ID, not the display name; an unknown ID asserts and gives the upload
    // button.
    for (auto* button : { &uploadButton, &readButton, &resetButton, &deleteButton, &downloadButton })
        if (button->getComponentID() == componentName)
            return *button;
    jassertfalse;
    return uploadButton;
}

bool DeviceFirmwareComponent::isReserved (const juce::String& name, const char* reserved)
{
    // Whole-name comparison without case: "REDBOOT" matches "redboot", "redboot2" does not.
    return name.equalsIgnoreCase (reserved);
}

//==============================================================================
void DeviceFirmwareComponent::readDevice()
{
    // The old list is dropped and the table refreshed first, so an unselected or absent device
    // leaves an empty table.
    sectors.clear();
    rowCount = 0;
    table.updateContent();
    auto held = device();
    // A GUID of 0 means no device is selected, as in refreshDisplay.
    if (getSelectedGuid() != 0 && held) {
        const auto guid = held->guid();
        deviceVendor = FirmwareVersion::vendorOf (guid);
        deviceProduct = FirmwareVersion::productOf (guid);
        // If the running info cannot be read, the label says unknown and the sectors are still
        // read.
        try {
            const auto& info = held->app_info();
            deviceVersion = FirmwareVersion::split (info.application_version);
            runningLabel.setText (FirmwareVersion::describe ("Running info:", deviceVendor, deviceProduct, info, ", "),
                                  juce::dontSendNotification);
        } catch (const krel::exception::base&) {
            runningLabel.setText ("Running info: unknown", juce::dontSendNotification);
        }
        krel::sorn::FL_IMAGE_INFO_RETURN image {};
        // Indices count up from 0 until firmware_image_info returns false; the structure is filled
        // through a pointer to 32-bit words.
        for (krel::uint32 index = 0; held->firmware_image_info (index, reinterpret_cast<krel::uint32*> (&image)); ++index) {
            size_t length = 0;
            // The name may fill its array with no terminator, so the length is counted only up to
            // the array's size.
            while (length < sizeof (image.name) && image.name[length] != '\0')
                ++length;
            sectors.push_back ({ std::string (image.name, length), (int) image.flash_address, (int) image.memory_address,
                                 (int) image.length, (int) image.entry_point });
            ++rowCount;
        }
    }
    // At least 6 rows are shown: 3 sectors give 6 rows, 3 of them blank; exactly 6 keeps the
    // column width, and 7 or more narrows Name to 120.
    if (rowCount <= 5)
        rowCount = 6;
    else if (rowCount >= 7)
        table.getHeader().setColumnWidth (1, 120);
    table.updateContent();
    // Clearing the selection and the editor leaves no name from the old list ready for the next
    // upload or delete.
    table.deselectAllRows();
    sectorName.clear();
}

//==============================================================================
void DeviceFirmwareComponent::paintRowBackground (juce::Graphics& g, int row, int, int, bool selected)
{
    // White when selected, otherwise two light greys alternating by row parity.
    g.fillAll (selected ? juce::Colour (0xFFFFFFFF) : juce::Colour ((row & 1) ? 0xFFDCDCDC : 0xFFC0C0C0));
}

void DeviceFirmwareComponent::paintCell (juce::Graphics& g, int row, int column, int width, int height, bool)
{
    // The blank padding rows past the sector list draw only the column divider.
    if (device() && row >= 0 && row < (int) sectors.size()) {
        const auto& sector = sectors[(size_t) row];
        juce::String text;
        switch (column) {
        case 1: text = juce::String (juce::CharPointer_UTF8 (sector.name.c_str())); break;
        // Example: a flash address of 0x20000 shows as 0x00020000.
        case 2: text = juce::String::formatted ("0x%08X", (unsigned) sector.flash); break;
        case 3: text = juce::String::formatted ("0x%08X", (unsigned) sector.mem); break;
        case 4: text = juce::String::formatted ("0x%08X", (unsigned) sector.length); break;
        case 5: text = juce::String::formatted ("0x%08X", (unsigned) sector.entry); break;
        default: break;
        }
        g.setColour (juce::Colours::black);
        g.drawFittedText (text, 2, 0, width - 4, height, juce::Justification::centredLeft, 1, 0.7f);
    }
    // A one-pixel divider at the cell's right edge, drawn on every row.
    g.setColour (juce::Colours::black.withAlpha (0.2f));
    g.fillRect (width - 1, 0, 1, height);
}

void DeviceFirmwareComponent::selectedRowsChanged (int row)
{
    // The editor takes the chosen row's name when the choice changes (not at every repaint, so a
    // name typed afterwards stays), and only for rows that hold a sector.
    if (row < 0 || row >= (int) sectors.size())
        return;
    const auto name = juce::String (juce::CharPointer_UTF8 (sectors[(size_t) row].name.c_str()));
    // Choosing one of the two configuration rows empties the editor, so a click cannot hand their
    // names to upload or delete.
    if (isReserved (name, "redboot config") || isReserved (name, "fis directory"))
        sectorName.clear();
    else
        sectorName.setText (name, false);
}

//==============================================================================
void DeviceFirmwareComponent::filenameComponentChanged (juce::FilenameComponent*)
{
    fileToUpload = uploadFile.getCurrentFile();
    // Only the label changes here; vendor, product and version keep the values of the last file
    // read.
    if (! fileToUpload.existsAsFile()) {
        fileLabel.setText ("File info: n/a", juce::dontSendNotification);
        return;
    }
    // Without a device the file is not read and the label keeps its text.
    if (! device())
        return;
    const auto image = FirmwareVersion::readImageFile (fileToUpload, ", ");
    fileVendor = image.vendor;
    fileProduct = image.product;
    fileVersion = image.version;
    fileLabel.setText (image.text, juce::dontSendNotification);
}

void DeviceFirmwareComponent::buttonClicked (juce::Button* button)
{
    if (button == &readButton) {
        readDevice();
    } else if (button == &resetButton) {
        resetAndWatch ("Reset Device");
    } else if (button == &uploadButton) {
        upload();
    } else if (button == &deleteButton) {
        deleteSelected();
    } else if (button == &downloadButton) {
        downloadAll();
    }
}

bool DeviceFirmwareComponent::runOperation (int operation, const juce::String& path, const juce::String& name, int size, bool executable)
{
    auto held = device();
    if (! held)
        return false;
    // Only succeeded counts as true; any other outcome gives false.
    return FWProgressBackgroundThread::perform (operation, path, name, size, held, executable)
        == FWProgressBackgroundThread::Outcome::succeeded;
}

void DeviceFirmwareComponent::upload()
{
    auto& dialogs = PanelDialogs::get();
    // Checked again here, since the file may have gone since it was chosen.
    if (! fileToUpload.existsAsFile()) {
        warn (uploadTitle, "File not found.\n\nPlease choose a file to upload to flash.\n");
        return;
    }
    const auto target = sectorName.getText();
    if (target.isEmpty()) {
        warn (uploadTitle, "Please select a sector or enter a sector name.\n");
        return;
    }
    bool sectorExists = false;
    // redboot may be written after a confirmation and the two configuration areas never; any other
    // name is looked up in the sector list so that overwriting asks first.
    if (isReserved (target, "redboot")) {
        if (! dialogs.confirm (uploadTitle, "Confirm overwriting the boot sector with a new (ROM-able) RedBoot image.\n\n"
                                            "Using an incorrect file here will make your device inoperable."))
            return;
    } else if (isReserved (target, "redboot config")) {
        warn (uploadTitle, "Overwriting of Redboot config area not allowed.");
        return;
    } else if (isReserved (target, "fis directory")) {
        warn (uploadTitle, "Overwriting of FIS directory not allowed.");
        return;
    } else {
        if (! device())
            return;
        const auto name = target.toStdString();
        // An exact, case-sensitive match against the names readDevice found; a name not in that
        // list counts as a new sector.
        for (const auto& sector : sectors)
            sectorExists = sectorExists || sector.name == name;
        if (sectorExists && ! dialogs.confirm (uploadTitle, "Confirm overwriting sector: " + target))
            return;
    }

    const auto size = fileToUpload.getSize();
    // Example: a 200000-byte file exceeds 131072 and goes through every check below; each No
    // returns before anything is written.
    if (size > uncheckedFileSize) {
        // 0 is the vendor when the file gave no manufacturer information.
        if (fileVendor == 0) {
            if (! dialogs.confirm (uploadTitle, "Cannot determine manufacturer information from selected file.\n\n"
                                                "Compatibility with this firmware file cannot be guaranteed.\n\nContinue?"))
                return;
        } else if (fileVendor != deviceVendor) {
            if (! dialogs.confirm (uploadTitle, "Manufacturer information from selected file does not match the device.\n\n"
                                                "Compatibility with this firmware file cannot be guaranteed.\n\nContinue?"))
                return;
        }
        // The product is checked even after the vendor check matched or the user chose to
        // continue.
        if (fileProduct != deviceProduct
            && ! dialogs.confirm (uploadTitle, "Product ID information from selected file does not match the device.\n\n"
                                               "Compatibility with this firmware file cannot be guaranteed.\n\nContinue?"))
            return;
        // Compared with deviceVersion from the last readDevice.
        if (FirmwareVersion::isOlder (fileVersion, deviceVersion)
            && ! dialogs.confirm (uploadTitle, "Firmware is older than the current running version.\n\nContinue?"))
            return;
    }

    auto held = device();
    if (! held)
        return;
    // The session lives until the function returns, spanning every step below and the re-read.
    FlashSession session;
    // Each step only after the one before it succeeded: a failed upload creates nothing, and a
    // failed delete leaves the old image in place.
    if (! runOperation (FWProgressBackgroundThread::uploadFile, fileToUpload.getFullPathName(), target, 0, false))
        return;
    bool ready = true;
    // With loader_caps bit 0 set, an existing sector is not deleted before the image is created;
    // otherwise it is deleted first.
    if (sectorExists && (held->loader_caps() & 1) == 0)
        ready = runOperation (FWProgressBackgroundThread::deleteImage, {}, target, 0, false);
    // create takes the file size read before the upload and marks the image executable.
    if (ready)
        runOperation (FWProgressBackgroundThread::createImage, {}, target, (int) size, true);
    // Reached whenever the upload succeeded, so the table shows what the device now holds.
    readDevice();
}

void DeviceFirmwareComponent::deleteSelected()
{
    const auto target = sectorName.getText();
    if (target.isEmpty()) {
        warn (uploadTitle, "Please select a sector or enter a sector name.\n");
        return;
    }
    if (isReserved (target, "redboot")) {
        warn (uploadTitle, "Deletion of this sector is prohibited.\n\nIf you want to replace the RedBoot flash sector file, use the\n"
                           "upload feature and provide a (ROM-able) RedBoot image.");
        return;
    }
    if (isReserved (target, "redboot config") || isReserved (target, "fis directory")) {
        warn ("Delete Sector", "Deletion of this sector is prohibited.");
        return;
    }
    // The confirmation comes before the device check, so it can be asked while no device is
    // followed.
    if (! PanelDialogs::get().confirm ("Delete Sector", "Confirm deleting sector: " + target + "\n"))
        return;
    if (! device())
        return;
    FlashSession session;
    runOperation (FWProgressBackgroundThread::deleteImage, {}, target, 0, false);
    readDevice();
}

void DeviceFirmwareComponent::downloadAll()
{
    const auto chosen = PanelDialogs::get().chooseFileToSave ("Save Entire flash to local file...", juce::File::getCurrentWorkingDirectory(),
                                                               "*.bin", true);
    // An empty File result ends here without changing the working directory.
    if (chosen == juce::File())
        return;
    // The chosen folder becomes the working directory, where the next save dialog opens.
    chosen.getParentDirectory().setAsCurrentWorkingDirectory();
    if (chosen.getFullPathName().isEmpty() || ! device())
        return;
    FlashSession session;
    runOperation (FWProgressBackgroundThread::downloadFlash, chosen.getFullPathName(), {}, 0, false);
}

//==============================================================================
void DeviceFirmwareComponent::refreshDisplay()
{
    // A GUID of 0 (nothing selected) empties the page and disables it with all its controls.
    if (getSelectedGuid() != 0) {
        setEnabled (true);
        infoLabel.setText (identity (",  "), juce::dontSendNotification);
    } else {
        infoLabel.setText ("Device not selected.", juce::dontSendNotification);
        runningLabel.setText ("Running info: n/a", juce::dontSendNotification);
        sectorName.clear();
        sectors.clear();
        rowCount = 0;
        table.updateContent();
        setEnabled (false);
    }
    sectorName.repaint();
}

void DeviceFirmwareComponent::lookAndFeelChanged()
{
    const auto page = findColour (KRELLookAndFeel::DeviceTabArea);
    const auto text = ColourArithmetic::contrasting (page);
    for (auto* label : { &runningLabel, &uploadFileLabel, &fileLabel, &sectorNameLabel, &infoLabel }) {
        label->setColour (juce::Label::backgroundColourId, page);
        label->setColour (juce::Label::textColourId, text);
    }
    // The hint is drawn in the page colour, the same colour the label backgrounds get.
    sectorName.setTextToShowWhenEmpty ("(enter a sector name)", page);
    repaint();
}

void DeviceFirmwareComponent::resized()
{
    const int w = getWidth();
    runningLabel.setBounds (10, 10, w - 20, 24);
    uploadFileLabel.setBounds (10, 35, 112, 24);
    // The file chooser runs from x 123 to 30 short of the right edge.
    uploadFile.setBounds (123, 35, w - 153, 24);
    fileLabel.setBounds (10, 63, w - 20, 24);
    sectorNameLabel.setBounds (10, 88, 190, 24);
    sectorName.setBounds (200, 88, 165, 24);
    uploadButton.setBounds (376, 88, 90, 24);
    readButton.setBounds (10, 123, 90, 24);
    resetButton.setBounds (110, 123, 90, 24);
    deleteButton.setBounds (212, 123, 152, 24);
    downloadButton.setBounds (376, 123, 90, 24);
    infoLabel.setBounds (10, 149, w - 20, 24);
    // The table fills the rest: 8 pixels in at the sides and bottom, starting where the info label
    // ends (149 + 24 = 173).
    table.setBounds (getLocalBounds().withTrimmedLeft (8).withTrimmedRight (8).withTrimmedBottom (8).withTrimmedTop (173));
    // The label colours are applied again after every layout.
    lookAndFeelChanged();
}
