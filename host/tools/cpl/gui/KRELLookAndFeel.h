#pragma once
// KRELLookAndFeel: the control panel's look-and-feel singleton. It holds the panel's 31 scheme
// colours (ColourIds), computed from the defaults in one of three modes, maps them onto the
// framework's own widget colours, and draws buttons, tick boxes, sliders, pan knobs, combo boxes,
// scroll bars, tabs, menus, tooltips, bubbles and the window frames in the panel's own style.
//
// Components never keep a scheme colour: they look each one up with findColour (id) and read it
// again in lookAndFeelChanged.
//
// Threads: message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

class KRELLookAndFeel : public juce::LookAndFeel_V2, public juce::DeletedAtShutdown {
public:
    // The hexadecimal digits of each id spell its decimal number; the names are the defaults keys.
    enum ColourIds {
        TitleBar = 0x3000001,
        TitleBarButton = 0x3000002,
        WindowBackground = 0x3000003,
        PopupTitleBar = 0x3000004,
        PopupWindowBackground = 0x3000005,
        GlobalAreaBackground = 0x3000006,
        GlobalHeading = 0x3000007,
        GlobalTabArea = 0x3000008,
        GlobalTabButton = 0x3000009,
        DeviceAreaBackground = 0x3000010,
        DeviceHeading = 0x3000011,
        DevicesHeading = 0x3000012,
        DeviceTabArea = 0x3000013,
        DeviceTabButton = 0x3000014,
        DeviceBackground = 0x3000015,
        DeviceOutline = 0x3000016,
        PopupMenuBackground = 0x3000017,
        TextboxBackground = 0x3000018,
        TextboxOutline = 0x3000019,
        ComboBackground = 0x3000020,
        ComboOutline = 0x3000021,
        TextButton = 0x3000022,
        ToggleButton = 0x3000023,
        ListboxBackground = 0x3000024,
        ListboxOutline = 0x3000025,
        GroupOutline = 0x3000026,
        ToolTipBackground = 0x3000027,
        ToolTipOutline = 0x3000028,
        ToolTipText = 0x3000029,
        ProgressBarBackground = 0x3000030,
        ProgressBarForeground = 0x3000031,
    };

    // The 31 ids in id order with their defaults keys.
    struct SchemeEntry {
        int id;
        const char* key;
    };
    static const SchemeEntry scheme[31];

    KRELLookAndFeel();
    ~KRELLookAndFeel() override;

    JUCE_DECLARE_SINGLETON (KRELLookAndFeel, true)

    // Computes the whole scheme from the defaults and maps it onto the framework colours.
    void refreshColours();
    // Logs the scheme to the event log in the defaults file's own form.
    void dumpColours();
    // The defaults text of `key` read as hexadecimal RRGGBB (other characters skipped), opaque.
    static juce::Colour colourFromDefaults (const juce::String& key);

    // The dump's lines (heading excluded), as dumpColours logs them.
    juce::StringArray colourDumpLines() const;

    //==============================================================================
    // Shared drawing operations.
    static juce::Colour buttonBaseColour (juce::Colour colour, bool flag, bool over, bool down);
    static juce::Path roundedLozengePath (float x, float y, float w, float h, float cs,
                                          bool topLeft, bool topRight, bool bottomLeft, bool bottomRight);
    static void drawFlatLozenge (juce::Graphics&, juce::Colour colour, bool flatLeft, bool flatRight, bool flatTop, bool flatBottom,
                                 float x, float y, float w, float h, float thickness, float cornerSize, bool flag, bool over, bool down);
    static void drawShadedLozenge (juce::Graphics&, juce::Colour colour, bool flatLeft, bool flatRight, bool flatTop, bool flatBottom,
                                   float x, float y, float w, float h, float cornerSize, float thickness);
    void drawFaderCap (juce::Graphics&, juce::Slider&, int x, int y, int w, int h, bool enabled);
    static juce::TextLayout layoutTooltipText (const juce::String& text, juce::Colour colour);

    //==============================================================================
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour, bool over, bool down) override;
    void drawTickBox (juce::Graphics&, juce::Component&, float x, float y, float w, float h, bool ticked, bool enabled,
                      bool over, bool down) override;
    void drawScrollbarButton (juce::Graphics&, juce::ScrollBar&, int width, int height, int buttonDirection, bool vertical,
                              bool over, bool down) override;
    void drawScrollbar (juce::Graphics&, juce::ScrollBar&, int x, int y, int width, int height, bool vertical,
                        int thumbStart, int thumbSize, bool over, bool down) override;
    juce::ImageEffectFilter* getScrollbarEffect() override { return nullptr; }
    void drawTextEditorOutline (juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawBubble (juce::Graphics&, juce::BubbleComponent&, const juce::Point<float>& tip, const juce::Rectangle<float>& body) override;
    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    // What a menu covered is repainted as soon as it closes (ClosedMenuRepainter).
    void preparePopupMenuWindow (juce::Component& menu) override;
    juce::Font getPopupMenuFont() override { return juce::Font (14.0f); }
    void drawMenuBarBackground (juce::Graphics&, int width, int height, bool over, juce::MenuBarComponent&) override;
    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown, int bx, int by, int bw, int bh, juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height, float pos, float minPos, float maxPos,
                           const juce::Slider::SliderStyle, juce::Slider&) override;
    int getSliderThumbRadius (juce::Slider&) override;
    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float pos, float startAngle, float endAngle,
                           juce::Slider&) override;
    juce::Button* createSliderButton (juce::Slider&, bool isIncrement) override;
    juce::Label* createSliderTextBox (juce::Slider&) override;
    juce::ImageEffectFilter* getSliderEffect (juce::Slider&) override { return nullptr; }
    juce::Rectangle<int> getTooltipBounds (const juce::String& text, juce::Point<int> screenPos, juce::Rectangle<int> parentArea) override;
    void drawTooltip (juce::Graphics&, const juce::String& text, int width, int height) override;

    // Window frames.
    void drawCornerResizer (juce::Graphics&, int w, int h, bool over, bool dragging) override;
    void drawDocumentWindowTitleBar (juce::DocumentWindow&, juce::Graphics&, int w, int h, int titleSpaceX, int titleSpaceW,
                                     const juce::Image* icon, bool drawTitleTextOnLeft) override;
    juce::Button* createDocumentWindowButton (int buttonType) override;
    void positionDocumentWindowButtons (juce::DocumentWindow&, int x, int y, int w, int h, juce::Button* minimiseButton,
                                        juce::Button* maximiseButton, juce::Button* closeButton, bool onLeft) override;

    // Tabs: no overlap, no shadow, nothing behind the front tab.
    void createTabButtonShape (juce::TabBarButton&, juce::Path&, bool over, bool down) override;
    void fillTabButtonShape (juce::TabBarButton&, juce::Graphics&, const juce::Path&, bool over, bool down) override;
    void drawTabButtonText (juce::TabBarButton&, juce::Graphics&, bool over, bool down) override;
    void drawTabButton (juce::TabBarButton&, juce::Graphics&, bool over, bool down) override;
    int getTabButtonOverlap (int) override { return 0; }
    void drawTabAreaBehindFrontButton (juce::TabbedButtonBar&, juce::Graphics&, int, int) override {}
    // The tab's label laid out where drawTabButtonText draws it, in the button's coordinates:
    // centred on the button's shape and fitted inside its outline.
    static juce::GlyphArrangement layOutTabText (juce::TabBarButton&);

    // The shade computation's state (tests).
    bool isGreyShades() const { return greyShades; }

private:
    void applyExplicitColours();
    void applyBlendedColours();
    void applyGeneratedColours();
    void stepShade (int steps);
    void mapFrameworkColours();
    void setColours (std::initializer_list<int> ids, juce::Colour colour);

    bool greyShades = true;
    juce::Colour shadeColour;

    JUCE_DECLARE_NON_COPYABLE (KRELLookAndFeel)
};
