#pragma once
// DeviceFirmwareComponent: the "Firmware Utils" page of the device window: lists the flash images
// (sectors) of the selected device, shows the versions of the running firmware and of a chosen
// file, and uploads a file into a named sector (creating or replacing it), deletes a sector,
// downloads the whole flash into a file and resets the device. Flash operations run in a
// FWProgressBackgroundThread; a step that fails stops the steps after it.
//
// Threads: see FollowedDevicePage; everything else on the message thread.

#include "FWProgressBackgroundThread.h"
#include "FollowedDevicePage.h"
#include "FirmwareVersion.h"

#include <string>
#include <vector>

class DeviceFirmwareComponent : public FollowedDevicePage,
                                public juce::TableListBoxModel,
                                public juce::Button::Listener,
                                public juce::FilenameComponentListener,
                                public juce::TextEditor::Listener {
public:
    struct sector_rec {
        std::string name;
        int flash, mem, length, entry;
    };

    DeviceFirmwareComponent();
    ~DeviceFirmwareComponent() override;

    // Reads the image list and the running version of the followed device.
    void readDevice();

    int getNumRows() override { return rowCount; }
    void paintRowBackground (juce::Graphics&, int row, int width, int height, bool selected) override;
    void paintCell (juce::Graphics&, int row, int column, int width, int height, bool selected) override;
    void selectedRowsChanged (int lastRowSelected) override;
    void buttonClicked (juce::Button*) override;
    void filenameComponentChanged (juce::FilenameComponent*) override;

    void lookAndFeelChanged() override;
    void resized() override;
    void paint (juce::Graphics&) override {}
    void broughtToFront() override { lookAndFeelChanged(); }

    // Reserved names: "redboot", "redboot config", "fis directory", in any case.
    static bool isReserved (const juce::String& name, const char* reserved);

    const std::vector<sector_rec>& getSectors() const { return sectors; }
    juce::TableListBox& getTable() { return table; }
    juce::TextEditor& getSectorNameEditor() { return sectorName; }
    juce::FilenameComponent& getFileField() { return uploadFile; }
    juce::Button& getButton (const juce::String& componentName);
    juce::String getInfoText() const { return infoLabel.getText(); }
    juce::String getRunningText() const { return runningLabel.getText(); }
    juce::String getFileText() const { return fileLabel.getText(); }

private:
    void refreshDisplay() override;
    void deviceSelected() override { readDevice(); }
    void upload();
    void deleteSelected();
    void downloadAll();
    // Runs one flash operation on the followed device; true when it succeeded.
    bool runOperation (int operation, const juce::String& path, const juce::String& name, int size, bool executable);

    juce::Label runningLabel { "runningVersionInfoLabel", "Current running firmware version: n/a" };
    juce::Label uploadFileLabel { "uploadFileLabel", "Local upload file:" };
    juce::FilenameComponent uploadFile { "uploadfile", {}, true, false, false, "*.bin;*.xml", {}, "(choose a file for upload to flash)" };
    juce::Label fileLabel { "fileVersionInfoLabel", "File info: n/a" };
    juce::Label sectorNameLabel { "sectorNameLabel", "Create/Replace Sector name:" };
    juce::TextEditor sectorName { "sectorName" };
    juce::TextButton uploadButton { "upload" }, readButton { "read device" }, resetButton { "reset device" },
        deleteButton { "delete selected sector" }, downloadButton { "download all" };
    juce::Label infoLabel { "infoLabel" };
    juce::TableListBox table { "firmware files", this };

    int rowCount = 0;
    std::vector<sector_rec> sectors;
    juce::File fileToUpload;
    juce::uint32 fileVendor = 0, fileProduct = 0;
    FirmwareVersion::Parts fileVersion, deviceVersion;
    juce::uint32 deviceVendor = 0, deviceProduct = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceFirmwareComponent)
};
