#pragma once
// SettingBox: a combo box of the bus page seen as one driver setting. Each item carries a value
// of the setting (a CLOCK or SYNC index, an operation mode, a master GUID). The driver's reports
// select a value without a change message; the box's change message hands on the value of the
// item picked.
//
// A pick's change message is posted behind the reports already on their way: a report shown in
// between would select the driver's value again, and the message would hand that value on in
// place of the pick. So a pick whose message has not come yet stays selected through a report,
// and through a refill of the items while an item still names what it named; the driver's next
// report shows what the driver then holds. A pick handed on stays shown the same way while the
// bus is not settled (the driver restarts the mixers for a change): a report read before the
// driver took the pick would show the value of before, and picking that value again would then
// send nothing.
//
// Picks are tracked by what they name, never by their place in the list: a refill that moves an
// item (a device ahead of it left) keeps the pick on that item, and one whose items name other
// things (the sync sources of another master) drops a pick that no item names any more and says
// so. A refill that changes the items closes the box's open menu, so no pick is made from a list
// no longer shown.
//
// Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>
#include <vector>

class SettingBox {
public:
    struct Item {
        juce::String text;
        int id;
        juce::uint64 value;
    };

    // What an item names: its value alone (a device's GUID, whatever its nickname), or its value
    // under its text (a sync source's index names another source under another master).
    enum class Identity { value, valueAndText };

    explicit SettingBox (juce::ComboBox& box, Identity identity = Identity::value) : box (box), identity (identity) {}

    // Replaces the items (without a change message) and shows `reported`. A pick on its way, or
    // one handed on that the driver has not shown yet, that no new item names is dropped: its
    // text is returned (the setting was not taken).
    std::optional<juce::String> fill (const std::vector<Item>& items, std::optional<juce::uint64> reported, bool settled);
    // Selects the item of `reported` (none, or a value no item has: no selection) without a
    // change message. `settled`: the bus has read the driver since the last change went out.
    void show (std::optional<juce::uint64> reported, bool settled);
    // Clears the selection and the text without a change message.
    void clearSelection();
    // Removes every item allowing a change message, and clears the text.
    void reset();
    // For the box's change message: the value of the pick, which counts as shown from then on;
    // none when the box shows no pick (one a refill dropped before its message came).
    std::optional<juce::uint64> handOn();
    // The value handed on was refused: the next report shows the driver's value.
    void refused() { handed = false; }

    // Whether a pick is selected that has not been handed on.
    bool hasPick() const { return pickOnItsWay().has_value(); }
    // The value the setting is being changed to by this box: a pick not yet handed on, or one
    // handed on that no settled report has shown since; none otherwise.
    std::optional<juce::uint64> valueComing() const;
    // The value and the text of the item the box shows (none without one).
    std::optional<juce::uint64> shownValue() const;
    juce::String shownText() const { return box.getText(); }

    juce::ComboBox& comboBox() { return box; }

private:
    struct Entry {
        int id;
        juce::uint64 value;
        juce::String text;
    };

    // A pick whose change message has not handed it on yet, if there is one.
    std::optional<Entry> pickOnItsWay() const;
    // The item with `id`, and the item that names what `named` names (null for none).
    const Entry* entryOf (int id) const;
    const Entry* entryNaming (const Entry& named) const;
    bool sameName (const Entry& a, const Entry& b) const;
    void showSelection (std::optional<Entry> pick, std::optional<juce::uint64> reported, bool settled);

    juce::ComboBox& box;
    const Identity identity;
    std::vector<Entry> entries;
    // The item this panel last selected from a report or handed on; another item selected is a pick.
    std::optional<Entry> shown;
    // The shown item is a pick handed on that no settled report has shown since.
    bool handed = false;
};
