#include "BusGeneralComponent.h"

#include "ColourArithmetic.h"
#include "DefaultsProperties.h"
#include "EmbeddedResources.h"
#include "EventLog.h"
#include "FirmwareVersion.h"
#include "KRELLookAndFeel.h"

#include <krel_exception.h>

#include <algorithm>
#include <optional>
#include <vector>

const char* const BusGeneralComponent::readonlyTip = "This setting is disabled while there are open Audio Applications using the device.";

namespace {

const char* const opModeNames[] = { "Lowest Latency", "Normal Mode", "Safe Mode Level 1", "Safe Mode Level 2" };

// The text of a device in the master list: its nickname, or its GUID while it has none (a box
// item needs a text to be choosable).
juce::String masterItemText (const juce::String& nickname, juce::uint64 guid)
{
    return nickname.isNotEmpty() ? nickname : FirmwareVersion::guidText (guid);
}

// A value the bus reported as a setting's value (a negative one is none).
std::optional<juce::uint64> reportedIndex (int index)
{
    return index >= 0 ? std::optional<juce::uint64> ((juce::uint64) index) : std::nullopt;
}

// The items of a name-to-index table: the index + 1 is the id, the index the value.
std::vector<SettingBox::Item> tableItems (const juce::StringPairArray& table)
{
    std::vector<SettingBox::Item> items;
    for (int i = 0; i < table.size(); ++i) {
        const int index = table.getAllValues()[i].getIntValue();
        items.push_back ({ table.getAllKeys()[i], index + 1, (juce::uint64) index });
    }
    return items;
}

// The entries a capability mask offers that have a name: name to index, for a box's items.
template <typename NameOf>
juce::StringPairArray offeredNames (krel::uint32 caps, int count, NameOf nameOf)
{
    juce::StringPairArray table (true);
    for (int i = 0; i < count; ++i) {
        if ((caps & (1u << i)) == 0)
            continue;
        const auto name = nameOf (i);
        if (! name.empty())
            table.set (juce::String (name), juce::String (i));
    }
    return table;
}

} // namespace

BusGeneralComponent::BusGeneralComponent()
    : clockIcon (EmbeddedResources::createIcon (EmbeddedResources::Icon::clockMaster)),
      hideRatesIfSingle (defaultsSwitch ("hideRatesIfSingle", false)),
      hideSyncsIfSingle (defaultsSwitch ("hideSyncsIfSingle", false))
{
    setName ("Bus General");

    struct Row {
        juce::ComboBox& box;
        juce::Label& label;
        const char* text;
    };
    for (auto row : { Row { rateBox, rateLabel, "Sample Rate:" }, Row { syncBox, syncLabel, "Sync Source:" },
                      Row { opModeBox, opModeLabel, "Operation Mode:" }, Row { masterBox, masterLabel, "Master:" } }) {
        row.box.setEditableText (false);
        row.box.setJustificationType (juce::Justification::centred);
        row.box.addListener (this);
        addAndMakeVisible (row.box);
        row.label.setText (row.text, juce::dontSendNotification);
        addAndMakeVisible (row.label);
        row.label.attachToComponent (&row.box, true);
    }
    syncBox.setVisible (false);
    syncLabel.setVisible (false);
    addAndMakeVisible (lockStatus);
    lookAndFeelChanged();
}

BusGeneralComponent::~BusGeneralComponent()
{
    // First, so that no notification reaches the parts of this object already destroyed.
    if (auto followed = bus())
        followed->detach (this);
    cancelPendingUpdate();
    for (auto* box : { &rateBox, &syncBox, &opModeBox, &masterBox })
        box->removeListener (this);
}

//==============================================================================
void BusGeneralComponent::markPending (juce::uint32 flags)
{
    {
        std::lock_guard<std::mutex> guard (mutex);
        pending |= flags;
    }
    triggerAsyncUpdate();
}

juce::uint32 BusGeneralComponent::takePending()
{
    std::lock_guard<std::mutex> guard (mutex);
    return std::exchange (pending, 0u);
}

BusGeneralComponent::ReadStamp BusGeneralComponent::beginRead (event_bus& held)
{
    ReadStamp stamp;
    {
        std::lock_guard<std::mutex> guard (mutex);
        stamp.order = ++reads;
    }
    // After the order: a read ordered after a change sees the ready flag that change cleared.
    stamp.ready = held.is_ready();
    return stamp;
}

void BusGeneralComponent::changeSent()
{
    std::lock_guard<std::mutex> guard (mutex);
    lastChangeRead = reads;
}

void BusGeneralComponent::mount (krel::sorn::reference<event_bus> bus)
{
    bus_listener::mount (bus);
    if (! this->bus())
        return;
    markPending (mountPending);
    update_devicelist();
}

void BusGeneralComponent::unmount()
{
    bus_listener::unmount();
    markPending (unmountPending);
}

void BusGeneralComponent::update_clock()
{
    auto held = bus();
    if (! held)
        return;
    const auto stamp = beginRead (*held);
    const int value = (int) held->clock();
    {
        std::lock_guard<std::mutex> guard (mutex);
        clockRead = stamp;
        clock = value;
    }
    markPending (clockPending);
}

void BusGeneralComponent::update_clock_caps()
{
    auto held = bus();
    if (! held)
        return;
    const auto stamp = beginRead (*held);
    const int value = (int) held->clock();
    const auto caps = held->clock_caps();
    const auto table = offeredNames (caps, (int) krel::sorn::kClockCount,
                                     [&] (int i) { return held->clock_name ((krel::sorn::CLOCK) i); });
    {
        std::lock_guard<std::mutex> guard (mutex);
        clockRead = stamp;
        clock = value;
        clockCaps = caps;
        rateTable = table;
    }
    markPending (rateListPending);
}

void BusGeneralComponent::update_sync()
{
    auto held = bus();
    if (! held)
        return;
    const auto stamp = beginRead (*held);
    const int value = (int) held->sync();
    {
        std::lock_guard<std::mutex> guard (mutex);
        syncRead = stamp;
        sync = value;
    }
    markPending (syncPending);
}

void BusGeneralComponent::update_sync_names()
{
    auto held = bus();
    if (! held)
        return;
    const auto stamp = beginRead (*held);
    const int value = (int) held->sync();
    const auto caps = held->sync_caps();
    const auto table = offeredNames (caps, (int) krel::sorn::kSyncCount,
                                     [&] (int i) { return held->sync_name ((krel::sorn::SYNC) i); });
    const auto master = held->master();
    {
        std::lock_guard<std::mutex> guard (mutex);
        syncRead = stamp;
        sync = value;
        syncTable = table;
        syncTableMaster = master;
    }
    markPending (syncPending | syncListPending);
}

void BusGeneralComponent::update_sync_caps()
{
    auto held = bus();
    if (! held)
        return;
    const auto stamp = beginRead (*held);
    const int value = (int) held->sync();
    {
        std::lock_guard<std::mutex> guard (mutex);
        syncRead = stamp;
        sync = value;
    }
    markPending (syncVisibilityPending);
}

void BusGeneralComponent::update_devicelist()
{
    auto held = bus();
    if (! held)
        return;
    const auto stamp = beginRead (*held);
    std::vector<juce::uint64> guids;
    juce::StringArray names;
    for (const auto& device : held->devices()) {
        guids.push_back (device->guid());
        names.add (juce::String (juce::CharPointer_UTF8 (device->nickname().c_str())));
    }
    const auto master = held->master();
    {
        std::lock_guard<std::mutex> guard (mutex);
        deviceListRead = stamp;
        masterRead = stamp;
        deviceGuids = std::move (guids);
        deviceNames = names;
        masterGuid = master;
    }
    markPending (deviceListPending | masterPending);
}

void BusGeneralComponent::update_devices()
{
    // Comes when the driver has settled after a change (and when a device changed): the boxes
    // show what it holds, also when a pick it did not take changed nothing it reports anew.
    auto held = bus();
    if (! held)
        return;
    const auto stamp = beginRead (*held);
    const int clockValue = (int) held->clock();
    const int syncValue = (int) held->sync();
    const auto master = held->master();
    const int mode = (int) held->op_mode();
    {
        std::lock_guard<std::mutex> guard (mutex);
        clockRead = stamp;
        syncRead = stamp;
        masterRead = stamp;
        opModeRead = stamp;
        clock = clockValue;
        sync = syncValue;
        masterGuid = master;
        opMode = mode;
    }
    markPending (clockPending | syncPending | masterPending | opModePending);
}

void BusGeneralComponent::update_master()
{
    auto held = bus();
    if (! held)
        return;
    const auto stamp = beginRead (*held);
    lockStatus.attachToMaster (held);
    const auto master = held->master();
    {
        std::lock_guard<std::mutex> guard (mutex);
        masterRead = stamp;
        masterGuid = master;
    }
    markPending (masterPending);
}

void BusGeneralComponent::update_op_mode()
{
    auto held = bus();
    if (! held)
        return;
    const auto stamp = beginRead (*held);
    const int value = (int) held->op_mode();
    {
        std::lock_guard<std::mutex> guard (mutex);
        opModeRead = stamp;
        opMode = value;
    }
    markPending (opModePending);
}

void BusGeneralComponent::update_rate_readonly()
{
    if (bus())
        markPending (rateReadonlyPending);
}
void BusGeneralComponent::update_sync_readonly()
{
    if (bus())
        markPending (syncReadonlyPending);
}
void BusGeneralComponent::update_master_readonly()
{
    if (bus())
        markPending (masterReadonlyPending);
}
void BusGeneralComponent::update_op_mode_readonly()
{
    if (bus())
        markPending (opModeReadonlyPending);
}
void BusGeneralComponent::update_nickname_readonly()
{
    if (bus())
        markPending (nicknameReadonlyPending);
}

//==============================================================================
SettingBox* BusGeneralComponent::settingOf (juce::ComboBox* box)
{
    for (auto* setting : { &rateSetting, &syncSetting, &opModeSetting, &masterSetting })
        if (&setting->comboBox() == box)
            return setting;
    return nullptr;
}

void BusGeneralComponent::applyVisibility (juce::ComboBox& box, juce::Label& label, bool hideIfSingle)
{
    const bool visible = box.getNumItems() >= 2 || ! hideIfSingle;
    box.setVisible (visible);
    label.setVisible (visible);
}

void BusGeneralComponent::applyReadonly (juce::ComboBox& box, bool readonly, const juce::String& logWord)
{
    box.setEnabled (! readonly);
    box.setTooltip (readonly ? juce::String (readonlyTip) : juce::String());
    EventLogger::logText (logWord + "changes are " + (readonly ? "not " : "") + "allowed.");
}

void BusGeneralComponent::logNotTaken (const juce::String& logWord, const juce::String& pick)
{
    EventLogger::logText (logWord + pick + " was not taken.");
}

bool BusGeneralComponent::syncListIsCurrent (juce::uint64 reportedMaster) const
{
    return syncBoxMaster == masterSetting.valueComing().value_or (reportedMaster);
}

void BusGeneralComponent::sendHeldSyncPick()
{
    syncPickHeld = false;
    if (syncSetting.hasPick())
        comboBoxChanged (&syncBox);
}

void BusGeneralComponent::resetBoxes()
{
    for (auto* setting : { &rateSetting, &syncSetting, &masterSetting, &opModeSetting })
        setting->reset();
    masterBox.setTooltip ("When a Master is selected, hover here to see its bus id.");
}

void BusGeneralComponent::handleAsyncUpdate()
{
    auto flags = takePending();
    if (flags == 0)
        return;

    if (flags & unmountPending) {
        resetBoxes();
        syncBoxMaster = 0;
        syncPickHeld = false;
        setEnabled (false);
        return;
    }

    auto held = bus();
    if (! held) {
        // Shown once a bus is held again.
        std::lock_guard<std::mutex> guard (mutex);
        pending |= flags;
        return;
    }

    if (flags & mountPending) {
        setEnabled (true);
        update_clock();
        update_clock_caps();
        update_sync_names();
        update_sync_caps();
        update_sync();
        update_devicelist();
        update_master();
        update_op_mode();
        update_rate_readonly();
        update_sync_readonly();
        update_master_readonly();
        update_io_size_readonly();
        update_op_mode_readonly();
        update_nickname_readonly();
        flags |= takePending();
    }

    // One consistent copy of what the notification thread stored.
    int clockNow, syncNow, opModeNow;
    juce::uint64 master, syncsMaster;
    juce::StringPairArray rates (true), syncs (true);
    std::vector<juce::uint64> guids;
    juce::StringArray names;
    ReadStamp clockStamp, syncStamp, masterStamp, opModeStamp, deviceListStamp;
    {
        std::lock_guard<std::mutex> guard (mutex);
        clockStamp = clockRead;
        syncStamp = syncRead;
        masterStamp = masterRead;
        opModeStamp = opModeRead;
        deviceListStamp = deviceListRead;
        clockNow = clock;
        syncNow = sync;
        opModeNow = opMode;
        master = masterGuid;
        rates = rateTable;
        syncs = syncTable;
        syncsMaster = syncTableMaster;
        guids = deviceGuids;
        names = deviceNames;
    }

    // Whether each value was read from the driver since this page's last change went out (see
    // SettingBox): by when it was read, not by the bus's state now. A value read before the bus
    // read the driver's answer, shown just after, would otherwise count as that answer.
    const bool clockSettled = settledAt (clockStamp), syncSettled = settledAt (syncStamp),
               masterSettled = settledAt (masterStamp), opModeSettled = settledAt (opModeStamp),
               deviceListSettled = settledAt (deviceListStamp);
    if (flags & syncListPending) {
        if (const auto dropped = syncSetting.fill (tableItems (syncs), reportedIndex (syncNow), syncSettled))
            logNotTaken ("sync source ", *dropped);
        syncBoxMaster = syncsMaster;
        applyVisibility (syncBox, syncLabel, hideSyncsIfSingle);
    }
    if (flags & syncPending)
        syncSetting.show (reportedIndex (syncNow), syncSettled);
    if (flags & syncVisibilityPending)
        applyVisibility (syncBox, syncLabel, hideSyncsIfSingle);
    if (flags & rateListPending) {
        if (const auto dropped = rateSetting.fill (tableItems (rates), reportedIndex (clockNow), clockSettled))
            logNotTaken ("sample rate ", *dropped);
        applyVisibility (rateBox, rateLabel, hideRatesIfSingle);
    }
    if (flags & clockPending)
        rateSetting.show (reportedIndex (clockNow), clockSettled);

    if (flags & deviceListPending) {
        std::vector<SettingBox::Item> devices;
        for (size_t i = 0; i < guids.size(); ++i)
            devices.push_back ({ masterItemText (names[(int) i], guids[i]), (int) i + 1, guids[i] });
        // Selected in the master step below.
        if (const auto dropped = masterSetting.fill (devices, std::nullopt, deviceListSettled))
            logNotTaken ("master device ", *dropped);
        if (guids.empty()) {
            for (auto* setting : { &rateSetting, &syncSetting, &opModeSetting })
                setting->clearSelection();
        } else {
            // Shown in the next pass.
            update_clock();
            update_clock_caps();
            update_sync_names();
            update_sync_caps();
            update_sync();
            update_master();
            update_op_mode();
        }
    }

    if (flags & masterPending) {
        // Without a change message: the message would hand the reported master back to the
        // driver, and a report from before the last pick's change would undo that pick.
        masterSetting.show (master, masterSettled);
        // The tooltip names the device the box shows (a pick on its way, or the reported one).
        const auto shown = masterSetting.shownValue();
        masterBox.setTooltip (shown ? "Unique Id: " + FirmwareVersion::guidText (*shown) : juce::String ("Unknown."));
        // The sync sources are the master's own: read again for a master they were not read under.
        if (master != syncBoxMaster && ! guids.empty())
            update_sync_names();
    }

    if (flags & opModePending) {
        std::vector<SettingBox::Item> modes;
        for (int i = 0; i < 4; ++i)
            modes.push_back ({ opModeNames[i], i + 1, (juce::uint64) i });
        if (const auto dropped = opModeSetting.fill (modes, guids.empty() ? std::nullopt : reportedIndex (opModeNow), opModeSettled))
            logNotTaken ("operation mode ", *dropped);
    }

    if (syncPickHeld && syncListIsCurrent (master))
        sendHeldSyncPick();

    if (flags & rateReadonlyPending)
        applyReadonly (rateBox, held->rate_readonly(), "sample rate ");
    if (flags & syncReadonlyPending)
        applyReadonly (syncBox, held->sync_readonly(), "sync source ");
    if (flags & masterReadonlyPending)
        applyReadonly (masterBox, held->master_readonly(), "master device ");
    if (flags & opModeReadonlyPending)
        applyReadonly (opModeBox, held->op_mode_readonly(), "operation mode ");
    if (flags & nicknameReadonlyPending) {
        const bool readonly = held->nickname_readonly();
        EventLogger::logText (juce::String ("nickname changes are ") + (readonly ? "not " : "") + "allowed.");
        sendActionMessage (readonly ? "clients open" : "clients closed");
    }
}

//==============================================================================
void BusGeneralComponent::comboBoxChanged (juce::ComboBox* box)
{
    auto* setting = settingOf (box);
    if (setting == nullptr)
        return;
    auto held = bus();
    // A sync source picked from the sources of a master the bus is leaving would reach the driver
    // as the index of another source, or one the new master lacks: the pick waits in the box for
    // the new master's sources, and goes on if one of them has its name.
    if (box == &syncBox && held && ! syncListIsCurrent (held->master())) {
        syncPickHeld = true;
        return;
    }
    // The value of the item picked, carried by the item itself.
    const auto value = setting->handOn();
    if (! held || ! value)
        return;

    // Every pick goes to the bus's setter, which alone knows whether its copy of the driver's
    // settings is current: a pick made while an earlier change is restarting the mixers may
    // equal a value the driver no longer holds.
    try {
        if (box == &rateBox) {
            held->clock ((krel::sorn::CLOCK) *value);
        } else if (box == &syncBox) {
            held->sync ((krel::sorn::SYNC) *value);
        } else if (box == &masterBox) {
            if (held->find (*value)) {
                held->master (*value);
            } else {
                // The device left before its pick was handed on.
                logNotTaken ("master device ", masterSetting.shownText());
                setting->refused();
                markPending (masterPending);
            }
        } else if (box == &opModeBox) {
            held->op_mode ((juce::uint32) *value);
        }
        changeSent();
    } catch (const krel::exception::base& error) {
        // The driver refused or failed: the box goes back to the driver's value and the log says why.
        EventLogger::logText ("Setting " + box->getName() + " failed: " + juce::String (error.description));
        setting->refused();
        markPending (clockPending | syncPending | masterPending | opModePending);
    }
}

void BusGeneralComponent::actionListenerCallback (const juce::String& message)
{
    if (message == "nickname changed" && bus())
        update_devicelist();
}

//==============================================================================
void BusGeneralComponent::lookAndFeelChanged()
{
    const auto colour = findColour (KRELLookAndFeel::GlobalTabArea);
    repaint();
    for (auto* label : { &rateLabel, &syncLabel, &opModeLabel, &masterLabel }) {
        label->setColour (juce::Label::backgroundColourId, colour);
        label->setColour (juce::Label::textColourId, ColourArithmetic::contrasting (colour));
    }
}

void BusGeneralComponent::paint (juce::Graphics& g)
{
    g.fillAll (findColour (KRELLookAndFeel::GlobalTabArea));
    clockIcon->drawWithin (g, { 14.0f, 8.0f, 25.0f, 25.0f }, juce::RectanglePlacement::centred, 1.0f);
}

void BusGeneralComponent::resized()
{
    masterBox.setBounds (100, 8, 280, 24);
    rateBox.setBounds (100, 36, 120, 24);
    syncBox.setBounds (100, 64, 120, 24);
    opModeBox.setBounds (515, 36, 145, 24);
    lockStatus.setBounds (230, 45, 150, 40);
}
