#pragma once
// BusGeneralComponent: the "Bus" tab of the bus window. Four combo boxes show and change the
// driver's bus-wide settings (sample rate, sync source, operation mode, master device) through
// the followed bus's cached getters and setters, the clock-lock indicator follows the master,
// and the event log hears when a setting becomes changeable or not.
//
// Threads: the bus_listener handlers run on the notification thread with base_lock held (and on
// the message thread from mount and handleAsyncUpdate); they copy bus values into this panel and
// mark them pending under the panel's own mutex, then post an asynchronous update. All widget
// work runs on the message thread, in the order of the pending flags.

#include "LockStatusComponent.h"
#include "SettingBox.h"
#include "bus_listener.h"
#include "event_bus.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <mutex>
#include <vector>

class BusGeneralComponent : public juce::Component,
                            public juce::ComboBox::Listener,
                            public juce::ActionBroadcaster,
                            public juce::ActionListener,
                            public bus_listener,
                            private juce::AsyncUpdater {
public:
    // Pending-update flags, one per kind of change still to be shown.
    enum Pending : juce::uint32 {
        mountPending = 0x1,
        unmountPending = 0x2,
        clockPending = 0x4,
        rateListPending = 0x8,
        syncPending = 0x10,
        syncListPending = 0x20,
        syncVisibilityPending = 0x40,
        deviceListPending = 0x80,
        masterPending = 0x400,
        opModePending = 0x800,
        rateReadonlyPending = 0x40000,
        syncReadonlyPending = 0x80000,
        masterReadonlyPending = 0x100000,
        opModeReadonlyPending = 0x400000,
        nicknameReadonlyPending = 0x800000,
    };

    BusGeneralComponent();
    ~BusGeneralComponent() override;

    void comboBoxChanged (juce::ComboBox*) override;
    void actionListenerCallback (const juce::String& message) override;

    void mount (krel::sorn::reference<event_bus> bus) override;
    void unmount() override;
    void update_clock() override;
    void update_clock_caps() override;
    void update_sync() override;
    void update_sync_names() override;
    void update_sync_caps() override;
    void update_devicelist() override;
    void update_devices() override;
    void update_master() override;
    void update_op_mode() override;
    void update_rate_readonly() override;
    void update_sync_readonly() override;
    void update_master_readonly() override;
    void update_op_mode_readonly() override;
    void update_nickname_readonly() override;

    void lookAndFeelChanged() override;
    void paint (juce::Graphics&) override;
    void resized() override;
    void broughtToFront() override { lookAndFeelChanged(); }

    juce::ComboBox& getRateBox() { return rateBox; }
    juce::ComboBox& getSyncBox() { return syncBox; }
    juce::ComboBox& getOpModeBox() { return opModeBox; }
    juce::ComboBox& getMasterBox() { return masterBox; }
    LockStatusComponent& getLockStatus() { return lockStatus; }

    static const char* const readonlyTip;

private:
    void handleAsyncUpdate() override;

    // Marks `flags` pending and posts an update.
    void markPending (juce::uint32 flags);
    juce::uint32 takePending();

    // When values were read from the bus's copy: the read's place among the reads, and whether
    // the bus was ready. Taken before the values are read.
    struct ReadStamp {
        juce::uint64 order = 0;
        bool ready = false;
    };
    ReadStamp beginRead (event_bus& held);
    // Called after a setter sent a pick: the reads begun before then may hold the value of before.
    void changeSent();
    // Whether values read at `stamp` show what the driver holds since the last change this page
    // sent: read while the bus was ready, after that change went out (and cleared the ready flag).
    bool settledAt (const ReadStamp& stamp) const { return stamp.ready && stamp.order > lastChangeRead; }

    // The setting box of one of the four boxes (null for another).
    SettingBox* settingOf (juce::ComboBox* box);
    void applyVisibility (juce::ComboBox& box, juce::Label& label, bool hideIfSingle);
    void applyReadonly (juce::ComboBox& box, bool readonly, const juce::String& logWord);
    void resetBoxes();
    // Tells the event log that a pick of a setting was not taken (`logWord` as applyReadonly's).
    static void logNotTaken (const juce::String& logWord, const juce::String& pick);
    // Whether the sync sources in the box are those of the master the bus is going to: the one
    // picked in the master box while that change is on its way, else `reportedMaster`.
    bool syncListIsCurrent (juce::uint64 reportedMaster) const;
    // The sync pick held for the master's own list, now that the box has it: handed on if an
    // item still names it (the fill dropped it otherwise, and said so).
    void sendHeldSyncPick();

    juce::ComboBox rateBox { "rate cb" }, syncBox { "sync cb" }, opModeBox { "OpModeComboBox" }, masterBox { "selected master device" };
    // Every selection of the four boxes goes through these (message thread only).
    // A sync source's index names another source under another master: its box tracks a pick by
    // the index and the name together.
    SettingBox rateSetting { rateBox }, syncSetting { syncBox, SettingBox::Identity::valueAndText }, opModeSetting { opModeBox },
        masterSetting { masterBox };
    // The master whose sync sources the sync box holds, and whether a sync pick came while they
    // were another master's (message thread).
    juce::uint64 syncBoxMaster = 0;
    bool syncPickHeld = false;
    juce::Label rateLabel, syncLabel, opModeLabel, masterLabel;
    LockStatusComponent lockStatus;
    std::unique_ptr<juce::Drawable> clockIcon;

    const bool hideRatesIfSingle;
    const bool hideSyncsIfSingle;

    // Copied on the notification thread, shown on the message thread.
    std::mutex mutex;
    int clock = -1;
    juce::uint32 clockCaps = 0;
    int sync = -1;
    juce::uint64 masterGuid = 0;
    int opMode = -1;
    juce::StringPairArray rateTable { true };
    juce::StringPairArray syncTable { true };
    juce::uint64 syncTableMaster = 0; // the master the sync table was read under
    std::vector<juce::uint64> deviceGuids;
    juce::StringArray deviceNames;
    juce::uint32 pending = 0;
    // The reads begun so far, and the stamp of each value above.
    juce::uint64 reads = 0;
    ReadStamp clockRead, syncRead, masterRead, opModeRead, deviceListRead;
    // The reads begun when this page's last change went out (message thread).
    juce::uint64 lastChangeRead = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BusGeneralComponent)
};
