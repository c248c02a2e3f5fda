#pragma once
// SettingBox: a combo box of the bus page seen as one driver setting. Each item carries a value
// of the setting (a CLOCK or SYNC index, an operation mode, a master GUID). The driver's reports
// select a value without a change message; the box's change message hands on the value of the
// item picked.
//
// A pick's change message is posted behind the reports already on their way: a report shown in
// between would select the driver's value again, and the message would hand that value on in
// place of the pick. So a pick whose message has not come yet stays selected through a report,
// and through a refill of the items while its value is still one of them; the driver's next
// report shows what the driver then holds. A pick handed on stays shown the same way while the
// bus is not settled (the driver restarts the mixers for a change): a report read before the
// driver took the pick would show the value of before, and picking that value again would then
// send nothing.
//
// Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>
#include <utility>
#include <vector>

class SettingBox {
public:
    struct Item {
        juce::String text;
        int id;
        juce::uint64 value;
    };

    explicit SettingBox (juce::ComboBox& box) : box (box) {}

    // Replaces the items (without a change message) and shows `reported`.
    void fill (const std::vector<Item>& items, std::optional<juce::uint64> reported, bool settled);
    // Selects the item of `reported` (none, or a value no item has: no selection) without a
    // change message. `settled`: the bus has read the driver since the last change went out.
    void show (std::optional<juce::uint64> reported, bool settled);
    // Clears the selection and the text without a change message.
    void clearSelection();
    // Removes every item allowing a change message, and clears the text.
    void reset();
    // For the box's change message: the value of the selected item (none without one), which
    // counts as shown from then on.
    std::optional<juce::uint64> handOn();
    // The value handed on was refused: the next report shows the driver's value.
    void refused() { handed = false; }

    juce::ComboBox& comboBox() { return box; }

private:
    // The value of a pick whose change message has not come yet, if there is one.
    std::optional<juce::uint64> pickOnItsWay() const;
    // The id of the item with `value` (0 for none), and the value of the item `id` (none).
    int idOf (std::optional<juce::uint64> value) const;
    std::optional<juce::uint64> valueOf (int id) const;
    void showSelection (std::optional<juce::uint64> pick, std::optional<juce::uint64> reported, bool settled);

    juce::ComboBox& box;
    std::vector<std::pair<int, juce::uint64>> values; // id and value of every item
    // The id this panel last selected from a report or handed on; another id selected is a pick.
    int shownId = 0;
    // The shown id is a pick handed on that no settled report has shown since.
    bool handed = false;
};
