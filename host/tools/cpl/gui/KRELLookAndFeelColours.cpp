// The colour scheme of KRELLookAndFeel: three ways of computing the 31 scheme colours from the
// defaults, their mapping onto the framework's widget colours, and the colour dump.

#include "KRELLookAndFeel.h"

#include "ColourArithmetic.h"
#include "DefaultsProperties.h"
#include "EventLog.h"


// The table's order matters. applyExplicitColours walks it, colourDumpLines writes its lines in
// this order, and the dump picks DeviceAreaBackground out by its index 9.
const KRELLookAndFeel::SchemeEntry KRELLookAndFeel::scheme[31] = {
    { TitleBar, "TitleBar" },
    { TitleBarButton, "TitleBarButton" },
    { WindowBackground, "WindowBackground" },
    { PopupTitleBar, "PopupTitleBar" },
    { PopupWindowBackground, "PopupWindowBackground" },
    { GlobalAreaBackground, "GlobalAreaBackground" },
    { GlobalHeading, "GlobalHeading" },
    { GlobalTabArea, "GlobalTabArea" },
    { GlobalTabButton, "GlobalTabButton" },
    { DeviceAreaBackground, "DeviceAreaBackground" },
    { DeviceHeading, "DeviceHeading" },
    { DevicesHeading, "DevicesHeading" },
    { DeviceTabArea, "DeviceTabArea" },
    { DeviceTabButton, "DeviceTabButton" },
    { DeviceBackground, "DeviceBackground" },
    { DeviceOutline, "DeviceOutline" },
    { PopupMenuBackground, "PopupMenuBackground" },
    { TextboxBackground, "TextboxBackground" },
    { TextboxOutline, "TextboxOutline" },
    { ComboBackground, "ComboBackground" },
    { ComboOutline, "ComboOutline" },
    { TextButton, "TextButton" },
    { ToggleButton, "ToggleButton" },
    { ListboxBackground, "ListboxBackground" },
    { ListboxOutline, "ListboxOutline" },
    { GroupOutline, "GroupOutline" },
    { ToolTipBackground, "ToolTipBackground" },
    { ToolTipOutline, "ToolTipOutline" },
    { ToolTipText, "ToolTipText" },
    { ProgressBarBackground, "ProgressBarBackground" },
    { ProgressBarForeground, "ProgressBarForeground" },
};

JUCE_IMPLEMENT_SINGLETON (KRELLookAndFeel)

KRELLookAndFeel::KRELLookAndFeel()
{
    // Computing the scheme here means the first findColour on the singleton already returns scheme
    // colours.
    refreshColours();
}

KRELLookAndFeel::~KRELLookAndFeel()
{
    // Clearing the singleton pointer makes a later getInstance build a fresh look-and-feel instead
    // of returning this deleted one.
    clearSingletonInstance();
}

juce::Colour KRELLookAndFeel::colourFromDefaults (const juce::String& key)
{
    // Digits are shifted in one hex digit at a time and everything else is skipped. "#1a2B3c"
    // gives 0x1A2B3C, returned as 0xFF1A2B3C. With more than eight digits, only the last eight
    // survive the 32-bit shifts, and the top byte is then forced to opaque. Text with no hex
    // digits gives opaque black.
    juce::uint32 value = 0;
    for (auto character : defaultsText (key)) {
        const int digit = juce::CharacterFunctions::getHexDigitValue (character);
        if (digit >= 0)
            value = (value << 4) | (juce::uint32) digit;
    }
    return juce::Colour (value | 0xFF000000u);
}

void KRELLookAndFeel::setColours (std::initializer_list<int> ids, juce::Colour colour)
{
    for (int id : ids)
        setColour (id, colour);
}

void KRELLookAndFeel::refreshColours()
{
    // Blended takes priority over generated when both switches are on; the explicit per-key
    // colours are used only when neither is on.
    if (defaultsSwitch ("UseBlendedColours"))
        applyBlendedColours();
    else if (defaultsSwitch ("UseGeneratedColourShades"))
        applyGeneratedColours();
    else
        applyExplicitColours();

    // The mapping reads the scheme back through findColour, so it must follow the apply step. The
    // title-bar line after it overrides whatever TitleBar colour the mode set.
    mapFrameworkColours();
    // The main window's title bar always has the first blend colour, whatever the mode.
    setColour (TitleBar, colourFromDefaults ("BlendColour1"));
}

void KRELLookAndFeel::applyExplicitColours()
{
    for (const auto& entry : scheme)
        setColour (entry.id, colourFromDefaults (entry.key));
}

void KRELLookAndFeel::applyBlendedColours()
{
    const auto c1 = colourFromDefaults ("BlendColour1");
    const auto c2 = colourFromDefaults ("BlendColour2");
    // Integer division truncating towards zero, per channel.
    const int dr = ((int) c1.getRed() - (int) c2.getRed()) / 19;
    const int dg = ((int) c1.getGreen() - (int) c2.getGreen()) / 19;
    const int db = ((int) c1.getBlue() - (int) c2.getBlue()) / 19;

    // Each step also stores its result in shadeColour, so after this method shadeColour holds step
    // 19.
    auto step = [&] (int k) {
        // Each channel is clamped to 0..255 before narrowing, so a sum outside that range
        // saturates instead of wrapping in the 8-bit cast.
        auto channel = [] (int base, int delta, int k) { return (juce::uint8) juce::jlimit (0, 255, base + k * delta); };
        shadeColour = juce::Colour (channel (c2.getRed(), dr, k), channel (c2.getGreen(), dg, k), channel (c2.getBlue(), db, k));
        return shadeColour;
    };

    // Lower steps sit nearer BlendColour2 and higher ones nearer BlendColour1. The TitleBar set
    // here is replaced in refreshColours.
    setColours ({ TitleBar, GlobalAreaBackground, DeviceAreaBackground, ListboxOutline, TitleBarButton, ToolTipText }, step (0));
    setColours ({ WindowBackground, ToolTipOutline, ComboOutline, TextboxOutline }, step (3));
    setColours ({ GlobalHeading, DeviceHeading, GlobalTabArea, DeviceTabArea }, step (6));
    setColours ({ DevicesHeading, GlobalTabButton, DeviceTabButton, PopupTitleBar, PopupWindowBackground }, step (8));
    setColours ({ PopupMenuBackground, TextButton, TextboxBackground, ComboBackground, ListboxBackground }, step (10));
    setColours ({ DeviceOutline, ToggleButton }, step (12));
    setColours ({ GroupOutline, ProgressBarBackground, ProgressBarForeground }, step (14));
    setColours ({ ToolTipBackground, DeviceBackground }, step (19));
}

void KRELLookAndFeel::applyGeneratedColours()
{
    auto* defaults = DefaultsProperties::getInstance() != nullptr ? DefaultsProperties::getInstance()->getDefaults() : nullptr;
    auto number = [defaults] (const char* key) { return defaults != nullptr ? defaults->getIntValue (key, 0) : 0; };
    const int hue = number ("BaseColourHue");
    const int saturation = number ("BaseColourSaturation");
    const int value = number ("BaseColourValue");

    // The flag persists in the member and decides which branch stepShade takes. A hue outside
    // 0..360 gives a grey ramp, and isGreyShades exposes the flag.
    greyShades = hue < 0 || hue > 360;
    // Above 255 is full; below, the value wraps at 256 (a negative one stays negative: dark).
    auto unit = [] (int n) { return n > 255 ? 1.0f : (float) (n % 256) / 255.0f; };
    const float v = unit (value);
    const float s = unit (saturation);

    // The hue is passed as a fraction of a turn, so 180 becomes 0.5. The grey case drops both hue
    // and saturation.
    shadeColour = greyShades ? ColourArithmetic::fromHSB (0.0f, 0.0f, v)
                             : ColourArithmetic::fromHSB ((float) hue / 360.0f, s, v);

    // Each stepShade starts from the shade left by the one before it, so the order of these groups
    // matters. Counted from the base shade, the groups sit at net steps 0, 3, -1, 1, 3, 5, 7, 9
    // and 12.
    setColours ({ TitleBarButton, ToolTipText }, shadeColour);
    stepShade (3);
    setColours ({ WindowBackground, ToolTipOutline, ComboOutline, TextboxOutline }, shadeColour);
    stepShade (-4);
    setColours ({ TitleBar, GlobalAreaBackground, DeviceAreaBackground, ListboxOutline }, shadeColour);
    stepShade (2);
    setColours ({ GlobalHeading, DeviceHeading, GlobalTabArea, DeviceTabArea, DeviceBackground }, shadeColour);
    stepShade (2);
    setColours ({ DevicesHeading, GlobalTabButton, DeviceTabButton, PopupTitleBar, PopupWindowBackground }, shadeColour);
    stepShade (2);
    setColours ({ PopupMenuBackground, TextButton, TextboxBackground, ComboBackground }, shadeColour);
    stepShade (2);
    setColours ({ DeviceOutline, ToggleButton, ListboxBackground }, shadeColour);
    stepShade (2);
    setColours ({ GroupOutline, ProgressBarBackground, ProgressBarForeground }, shadeColour);
    stepShade (3);
    setColours ({ ToolTipBackground }, shadeColour);
}

// All three components are read before any change, so each update works from the shade as it was
// before this step.
void KRELLookAndFeel::stepShade (int n)
{
    const float h = shadeColour.getHue();
    const float sat = shadeColour.getSaturation();
    const float b = shadeColour.getBrightness();

    if (greyShades) {
        // In the grey ramp each step moves brightness by 0.05. From a brightness of 0.5, a step of
        // 3 gives 0.65 and a following step of -4 gives 0.45.
        shadeColour = ColourArithmetic::greyLevel (b + 0.05f * (float) n);
        return;
    }
    auto limited = [] (float x) { return juce::jlimit (0.0f, 1.0f, x); };
    // Brightness moves 0.1 and saturation 0.01 per step, both clamped to 0..1. From a brightness
    // of 0.3, a step of -4 gives 0, and the next step of 2 starts from 0 and gives 0.2.
    shadeColour = ColourArithmetic::withBrightness (shadeColour, limited (b + 0.1f * (float) n));
    shadeColour = ColourArithmetic::withSaturation (shadeColour, limited (sat + 0.01f * (float) n));
    // The hue read before the brightness and saturation changes is written back last.
    shadeColour = ColourArithmetic::withHue (shadeColour, limited (h));
}

void KRELLookAndFeel::mapFrameworkColours()
{
    using namespace juce;
    namespace A = ColourArithmetic;
    // findColour returns the scheme colours the apply step has just set, which is why
    // refreshColours calls this only after one of them.
    const auto colour = [this] (int id) { return findColour (id); };

    setColour (PopupMenu::backgroundColourId, colour (PopupMenuBackground));
    setColour (PopupMenu::highlightedTextColourId, A::contrasting (colour (PopupMenuBackground)));
    setColour (PopupMenu::highlightedBackgroundColourId, A::darker (colour (PopupMenuBackground), 0.4f));
    setColour (TextEditor::backgroundColourId, colour (TextboxBackground));
    setColour (TextEditor::outlineColourId, colour (TextboxOutline));
    setColour (TextEditor::focusedOutlineColourId, A::darker (colour (TextboxOutline), 0.4f));
    setColour (ComboBox::buttonColourId, colour (ComboBackground));
    setColour (ComboBox::backgroundColourId, colour (ComboBackground));
    setColour (ComboBox::outlineColourId, colour (ComboOutline));
    setColour (TextButton::buttonColourId, colour (TextButton));
    setColour (GroupComponent::outlineColourId, colour (GroupOutline));
    setColour (TooltipWindow::backgroundColourId, colour (ToolTipBackground));
    setColour (TooltipWindow::outlineColourId, colour (ToolTipOutline));
    setColour (TooltipWindow::textColourId, colour (ToolTipText));
    setColour (ProgressBar::backgroundColourId, colour (ProgressBarBackground));
    setColour (ProgressBar::foregroundColourId, colour (ProgressBarForeground));
    // Scroll bars and sliders take no scheme colour of their own: both are derived from
    // TextButton, with the thumb or track 0.4 brighter.
    setColour (ScrollBar::backgroundColourId, colour (TextButton));
    setColour (ScrollBar::thumbColourId, A::brighter (colour (TextButton), 0.4f));
    setColour (Slider::thumbColourId, colour (TextButton));
    setColour (Slider::trackColourId, A::brighter (colour (TextButton), 0.4f));
    setColour (ListBox::outlineColourId, colour (TextboxOutline));
    // List boxes take their background from DeviceTabArea, not from the ListboxBackground entry.
    setColour (ListBox::backgroundColourId, colour (DeviceTabArea));
    setColour (AlertWindow::backgroundColourId, colour (PopupWindowBackground));
    setColour (AlertWindow::textColourId, A::contrasting (colour (PopupWindowBackground)));
    setColour (AlertWindow::outlineColourId, A::contrasting (colour (PopupWindowBackground)));
}

juce::StringArray KRELLookAndFeel::colourDumpLines() const
{
    juce::StringArray lines;
    auto add = [this, &lines] (const SchemeEntry& entry) {
        // Alpha is masked off, so only RGB is written. 0xFF1A2B3C is written as "1A2B3C", and a
        // green of 0x00FF00 keeps its leading zeros through the padding to six digits.
        const auto rgb = findColour (entry.id).getARGB() & 0xFFFFFFu;
        lines.add ("<VALUE name=\"" + juce::String (entry.key) + "\" val=\"" + juce::String::toHexString ((int) rgb).paddedLeft ('0', 6).toUpperCase() + "\"/>");
    };
    // Because of the repeated entry below, the 31 scheme entries give 32 lines.
    for (const auto& entry : scheme) {
        add (entry);
        // The device area background is written a second time after the device tab button.
        if (entry.id == DeviceTabButton)
            add (scheme[9]);
    }
    return lines;
}

void KRELLookAndFeel::dumpColours()
{
    // The heading goes to the log first, then one line per dumped entry.
    EventLogger::logText ("Dumping current color settings:");
    for (const auto& line : colourDumpLines())
        EventLogger::logText (line);
}
