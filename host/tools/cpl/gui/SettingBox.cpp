#include "SettingBox.h"

void SettingBox::fill (const std::vector<Item>& items, std::optional<juce::uint64> reported, bool settled)
{
    auto pick = pickOnItsWay();
    if (! pick && handed && ! settled)
        pick = valueOf (shownId);
    box.clear (juce::dontSendNotification);
    values.clear();
    for (const auto& item : items) {
        box.addItem (item.text, item.id);
        values.emplace_back (item.id, item.value);
    }
    const bool wasHanded = handed && pick && pick == valueOf (shownId);
    shownId = 0;
    showSelection (pick, reported, settled);
    if (wasHanded)
        shownId = box.getSelectedId();
}

void SettingBox::show (std::optional<juce::uint64> reported, bool settled) { showSelection (pickOnItsWay(), reported, settled); }

void SettingBox::showSelection (std::optional<juce::uint64> pick, std::optional<juce::uint64> reported, bool settled)
{
    if (const int pickId = idOf (pick); pickId > 0) {
        // Still a pick: its change message finds it and hands it on.
        box.setSelectedId (pickId, juce::dontSendNotification);
        return;
    }
    // A pick handed on, and a report that may have been read before the driver took it.
    if (handed && ! settled && box.getSelectedId() == shownId && shownId > 0)
        return;
    handed = false;
    shownId = idOf (reported);
    box.setSelectedId (shownId, juce::dontSendNotification);
}

void SettingBox::clearSelection()
{
    box.setText ({}, juce::dontSendNotification);
    shownId = 0;
    handed = false;
}

void SettingBox::reset()
{
    box.clear (juce::sendNotification);
    box.setText ({}, juce::dontSendNotification);
    values.clear();
    shownId = 0;
    handed = false;
}

std::optional<juce::uint64> SettingBox::handOn()
{
    shownId = box.getSelectedId();
    const auto value = valueOf (shownId);
    handed = value.has_value();
    return value;
}

std::optional<juce::uint64> SettingBox::pickOnItsWay() const
{
    const int selected = box.getSelectedId();
    return selected == shownId ? std::nullopt : valueOf (selected);
}

std::optional<juce::uint64> SettingBox::valueOf (int id) const
{
    for (const auto& [itemId, value] : values)
        if (itemId == id && id > 0)
            return value;
    return std::nullopt;
}

int SettingBox::idOf (std::optional<juce::uint64> value) const
{
    if (value)
        for (const auto& [id, itemValue] : values)
            if (itemValue == *value)
                return id;
    return 0;
}
