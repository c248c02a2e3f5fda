#include "SettingBox.h"

void SettingBox::fill (const std::vector<Item>& items, std::optional<juce::uint64> reported)
{
    const auto pick = pickOnItsWay();
    box.clear (juce::dontSendNotification);
    values.clear();
    for (const auto& item : items) {
        box.addItem (item.text, item.id);
        values.emplace_back (item.id, item.value);
    }
    shownId = 0;
    select (pick, reported);
}

void SettingBox::show (std::optional<juce::uint64> reported) { select (pickOnItsWay(), reported); }

void SettingBox::select (std::optional<juce::uint64> pick, std::optional<juce::uint64> reported)
{
    if (const int pickId = idOf (pick); pickId > 0) {
        // Still a pick: its change message finds it and hands it on.
        box.setSelectedId (pickId, juce::dontSendNotification);
        return;
    }
    shownId = idOf (reported);
    box.setSelectedId (shownId, juce::dontSendNotification);
}

void SettingBox::clearSelection()
{
    box.setText ({}, juce::dontSendNotification);
    shownId = 0;
}

void SettingBox::reset()
{
    box.clear (juce::sendNotification);
    box.setText ({}, juce::dontSendNotification);
    values.clear();
    shownId = 0;
}

std::optional<juce::uint64> SettingBox::handOn()
{
    shownId = box.getSelectedId();
    return valueOf (shownId);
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
