/*
 * Keeps a combo box in step with the driver's reports while following the user's pick by what it
 * names. Three pieces of state work together: `entries` mirrors the box's items, `shown` is the
 * item last selected from a report or handed on, and `handed` marks a handed-on pick that no
 * settled report has confirmed yet. Any selected item that does not name the same thing as `shown`
 * counts as a pick. `fill` and `show` both go through showSelection, which keeps the pick, keeps
 * the handed-on item, or selects the reported value, in that order of precedence.
 */
#include "SettingBox.h"

std::optional<juce::String> SettingBox::fill (const std::vector<Item>& items, std::optional<juce::uint64> reported, bool settled)
{
    // Both are read before the items are cleared, because pickOnItsWay looks up the selected id
    // among the old entries.
    const auto pick = pickOnItsWay();
    const auto handedOn = handed ? shown : std::nullopt;

    // Ids, values and texts are compared in list order; only an identical list leaves an open menu
    // open.
    bool same = items.size() == entries.size();
    for (size_t i = 0; same && i < items.size(); ++i)
        same = items[i].id == entries[i].id && items[i].value == entries[i].value && items[i].text == entries[i].text;
    // A menu open on the items of before would pick by a place in a list no longer shown.
    if (! same)
        box.hidePopup();

    box.clear (juce::dontSendNotification);
    entries.clear();
    for (const auto& item : items) {
        box.addItem (item.text, item.id);
        entries.push_back ({ item.id, item.value, item.text });
    }

    std::optional<juce::String> dropped;
    // No new item names the pick, so showSelection will select no pick for it and its text is
    // returned.
    if (pick && entryNaming (*pick) == nullptr)
        dropped = pick->text;
    // What was shown keeps its place under its new id, or goes with its item.
    const auto* stillShown = shown ? entryNaming (*shown) : nullptr;
    shown = stillShown != nullptr ? std::optional<Entry> (*stillShown) : std::nullopt;
    // When both a pick and a handed-on value lose their items, the pick's text is the one
    // returned.
    if (handedOn && stillShown == nullptr) {
        handed = false;
        if (! dropped)
            dropped = handedOn->text;
    }
    showSelection (pick, reported, settled);
    return dropped;
}

void SettingBox::show (std::optional<juce::uint64> reported, bool settled) { showSelection (pickOnItsWay(), reported, settled); }

void SettingBox::showSelection (std::optional<Entry> pick, std::optional<juce::uint64> reported, bool settled)
{
    // The pick is looked up again by name, so an item that moved is selected under its new id.
    if (const auto* picked = pick ? entryNaming (*pick) : nullptr) {
        // Still a pick: its change message finds it and hands it on.
        box.setSelectedId (picked->id, juce::dontSendNotification);
        return;
    }
    // A pick handed on, and a report that may have been read before the driver took it.
    if (handed && ! settled && shown) {
        box.setSelectedId (shown->id, juce::dontSendNotification);
        return;
    }
    // Reaching here ends any handed-on state, whether the bus settled or nothing was shown.
    handed = false;
    shown.reset();
    // The first entry holding the reported value wins; with none, id 0 leaves the box without a
    // selection.
    if (reported)
        for (const auto& entry : entries)
            if (entry.value == *reported) {
                shown = entry;
                break;
            }
    box.setSelectedId (shown ? shown->id : 0, juce::dontSendNotification);
}

void SettingBox::clearSelection()
{
    box.setText ({}, juce::dontSendNotification);
    shown.reset();
    handed = false;
}

void SettingBox::reset()
{
    box.clear (juce::sendNotification);
    box.setText ({}, juce::dontSendNotification);
    entries.clear();
    shown.reset();
    handed = false;
}

std::optional<juce::uint64> SettingBox::handOn()
{
    const auto pick = pickOnItsWay();
    if (! pick)
        return std::nullopt;
    shown = pick;
    handed = true;
    return pick->value;
}

std::optional<juce::uint64> SettingBox::valueComing() const
{
    if (const auto pick = pickOnItsWay())
        return pick->value;
    if (handed && shown)
        return shown->value;
    return std::nullopt;
}

std::optional<juce::uint64> SettingBox::shownValue() const
{
    if (const auto* selected = entryOf (box.getSelectedId()))
        return selected->value;
    return std::nullopt;
}

std::optional<SettingBox::Entry> SettingBox::pickOnItsWay() const
{
    const auto* selected = entryOf (box.getSelectedId());
    // Id 0 means nothing is selected, because entryOf never matches it; an item naming what
    // `shown` names is not a pick.
    if (selected == nullptr || (shown && sameName (*selected, *shown)))
        return std::nullopt;
    return *selected;
}

const SettingBox::Entry* SettingBox::entryOf (int id) const
{
    for (const auto& entry : entries)
        if (entry.id == id && id > 0)
            return &entry;
    return nullptr;
}

const SettingBox::Entry* SettingBox::entryNaming (const Entry& named) const
{
    for (const auto& entry : entries)
        if (sameName (entry, named))
            return &entry;
    return nullptr;
}

bool SettingBox::sameName (const Entry& a, const Entry& b) const
{
    // Under Identity::value two entries with one value and different texts name the same thing.
    return a.value == b.value && (identity == Identity::value || a.text == b.text);
}
