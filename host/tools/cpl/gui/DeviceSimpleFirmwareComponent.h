#pragma once
// DeviceSimpleFirmwareComponent: the "Firmware Loader" page of the device window, the end user's
// way to update a device: one firmware application file goes into the product's application
// sector (named by the defaults per product) after it was checked against the device; then the
// sector is made anew for the image and the device restarts with it. A step that fails stops
// the steps after it, so a device is never reset after a failed delete or create.
//
// Threads: see FollowedDevicePage; everything else on the message thread.

#include "FWProgressBackgroundThread.h"
#include "FollowedDevicePage.h"
#include "FirmwareVersion.h"

#include <string>
#include <vector>

class DeviceSimpleFirmwareComponent : public FollowedDevicePage,
                                      public juce::Button::Listener,
                                      public juce::FilenameComponentListener,
                                      public juce::TextEditor::Listener {
public:
    struct sector_rec {
        std::string name;
        int flash, mem, length, entry;
    };

    DeviceSimpleFirmwareComponent();
    ~DeviceSimpleFirmwareComponent() override;

    // Reads the sector name, the running version and the image list of the followed device.
    void refresh();

    void buttonClicked (juce::Button*) override;
    void filenameComponentChanged (juce::FilenameComponent*) override;

    void lookAndFeelChanged() override;
    void resized() override;
    void paint (juce::Graphics&) override {}
    void broughtToFront() override { lookAndFeelChanged(); }

    juce::String getSectorName() const { return sectorName; }
    const std::vector<sector_rec>& getImages() const { return images; }
    juce::FilenameComponent& getFileField() { return uploadFile; }
    juce::Button& getUploadButton() { return uploadButton; }
    juce::Button& getDetailsButton() { return detailsButton; }
    juce::String getInfoText() const { return infoLabel.getText(); }
    juce::String getRunningText() const { return runningLabel.getText(); }
    juce::String getFileText() const { return fileLabel.getText(); }
    juce::String getSectorText() const { return sectorLabel.getText(); }
    bool areDetailsShown() const { return detailsGroup.isVisible(); }

private:
    void refreshDisplay() override;
    void deviceSelected() override { refresh(); }
    void upload();
    bool runOperation (int operation, const juce::String& path, const juce::String& name, int size, bool executable);
    void showDetails (bool shown);

    juce::Label instrLabel { "instrLabel", "Choose a local firmware application file, then click Upload." };
    juce::Label infoLabel { "infoLabel" };
    juce::Label uploadFileLabel { "uploadFileLabel", "Local upload file:" };
    juce::FilenameComponent uploadFile { "uploadfile", {}, true, false, false, "*.bin", {}, "(choose a file for upload to flash)" };
    juce::TextButton uploadButton { "upload" };
    juce::ToggleButton detailsButton { "Show details" };
    juce::GroupComponent detailsGroup { "detailsGroup", "Details" };
    juce::Label sectorLabel { "sectorNameLabel" };
    juce::Label runningLabel { "runningVersionInfoLabel", "Current running firmware version: n/a" };
    juce::Label fileLabel { "fileVersionInfoLabel", "File info: file not selected." };

    juce::String sectorName;
    const bool allowLoadAfterWarning;
    std::vector<sector_rec> images;
    juce::File fileToUpload;
    juce::uint32 fileVendor = 0, fileProduct = 0;
    FirmwareVersion::Parts fileVersion, deviceVersion;
    juce::uint32 deviceVendor = 0, deviceProduct = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceSimpleFirmwareComponent)
};
