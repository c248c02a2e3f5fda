// The drawing of KRELLookAndFeel: buttons, tick boxes, scroll bars, text editor outlines,
// bubbles, menus, combo boxes, sliders, pan knobs, tooltips and tabs. Controls take their colours
// from the scheme colour TextButton and the framework colours the scheme fills, not from the
// colours their callers pass.

#include "KRELLookAndFeel.h"

#include "ClosedMenuRepainter.h"
#include "ColourArithmetic.h"

#include <cmath>

using namespace juce;

//==============================================================================
Colour KRELLookAndFeel::buttonBaseColour (Colour colour, bool flag, bool over, bool down)
{
    // The flag raises saturation by a factor of 1.3, or lowers it to 0.9 when false. Down is
    // checked first and contrasts 0.4, so it wins over hover, which contrasts only 0.2.
    auto base = colour.withMultipliedSaturation (flag ? 1.3f : 0.9f);
    if (down)
        return base.contrasting (0.4f);
    if (over)
        return base.contrasting (0.2f);
    return base;
}

Path KRELLookAndFeel::roundedLozengePath (float x, float y, float w, float h, float cs,
                                          bool topLeft, bool topRight, bool bottomLeft, bool bottomRight)
{
    Path path;
    // The same corner size is used on both axes; each flag rounds or squares one corner.
    path.addRoundedRectangle (x, y, w, h, cs, cs, topLeft, topRight, bottomLeft, bottomRight);
    return path;
}

void KRELLookAndFeel::drawFlatLozenge (Graphics& g, Colour colour, bool flatLeft, bool flatRight, bool flatTop, bool flatBottom,
                                       float x, float y, float w, float h, float thickness, float cornerSize,
                                       bool flag, bool over, bool down)
{
    // When the stroke is as thick as the shape's width or height, nothing is drawn at all.
    if (w <= thickness || h <= thickness)
        return;
    // A negative corner size rounds the ends fully: a 40×20 lozenge gets corners of 10.
    const float cs = cornerSize < 0.0f ? jmin (w / 2.0f, h / 2.0f) : cornerSize;
    // A corner is rounded only when neither side meeting there is flat, so flatLeft squares both
    // left corners.
    auto path = roundedLozengePath (x, y, w, h, cs, ! (flatLeft || flatTop), ! (flatRight || flatTop),
                                    ! (flatLeft || flatBottom), ! (flatRight || flatBottom));
    // With the flag off (callers pass their enabled state), both fill and outline are drawn at
    // half alpha.
    const float alpha = flag ? 1.0f : 0.5f;
    g.setColour (buttonBaseColour (colour.withMultipliedAlpha (alpha), flag, over, down));
    g.fillPath (path);
    // The outline is the same colour darkened and passed through the same state, so it follows
    // hover and press along with the fill.
    g.setColour (buttonBaseColour (colour.darker (2.0f).withMultipliedAlpha (alpha), flag, over, down));
    g.strokePath (path, PathStrokeType (thickness));
}

void KRELLookAndFeel::drawShadedLozenge (Graphics& g, Colour colour, bool flatLeft, bool flatRight, bool flatTop, bool flatBottom,
                                         float x, float y, float w, float h, float cornerSize, float thickness)
{
    // The margin is a tenth larger than in drawFlatLozenge, so this shape gives up slightly
    // sooner.
    if (w <= thickness * 1.1f || h <= thickness * 1.1f)
        return;
    // The corner size is capped at half of each side, so an oversized request still gives a valid
    // rounded shape.
    const float cs = jmin (cornerSize, w / 2.0f, h / 2.0f);
    auto path = roundedLozengePath (x, y, w, h, cs, ! (flatLeft || flatTop), ! (flatRight || flatTop),
                                    ! (flatLeft || flatBottom), ! (flatRight || flatBottom));
    // The fill runs from the plain colour at the top through a whitened band at the middle,
    // changes sharply at 0.51 to a faint blue tint, and ends lightly blue at the bottom.
    ColourGradient gradient (colour, 0.0f, y, colour.overlaidWith (Colours::blue.withAlpha (0.03f)), 0.0f, y + h, false);
    gradient.addColour (0.5, colour.overlaidWith (Colours::white.withAlpha (0.2f)));
    gradient.addColour (0.51, colour.overlaidWith (Colours::blue.withAlpha (0.07f)));
    g.setGradientFill (gradient);
    g.fillPath (path);
    g.setColour (Colours::black.withAlpha (0.5f));
    g.strokePath (path, PathStrokeType (thickness));
}

void KRELLookAndFeel::drawFaderCap (Graphics& g, Slider& slider, int x, int y, int w, int h, bool enabled)
{
    // The cap takes the scheme colour TextButton looked up through the slider, not the slider's
    // thumb colour.
    const auto c = slider.findColour (TextButton);
    const float alpha = enabled ? 1.0f : 0.5f;
    // The cap sits 2 left and 2 down of the given box and is 4 smaller. For x = 10 and w = 18, it
    // spans 8..22.
    const Rectangle<float> cap ((float) x - 2.0f, (float) y + 2.0f, (float) w - 4.0f, (float) h - 4.0f);
    g.setColour (buttonBaseColour (c.withMultipliedAlpha (alpha), enabled, false, false));
    g.fillRoundedRectangle (cap, 3.0f);
    g.setColour (buttonBaseColour (c.darker (2.0f).withMultipliedAlpha (alpha), enabled, false, false));
    g.drawRoundedRectangle (cap, 3.0f, 2.0f);
}

TextLayout KRELLookAndFeel::layoutTooltipText (const String& text, Colour colour)
{
    AttributedString s;
    s.setJustification (Justification::centred);
    s.append (text, Font (14.0f, Font::bold), colour);
    TextLayout layout;
    layout.createLayoutWithBalancedLineLengths (s, 1000.0f);
    return layout;
}

//==============================================================================
void KRELLookAndFeel::drawButtonBackground (Graphics& g, Button& button, const Colour&, bool, bool)
{
    const bool enabled = button.isEnabled();
    const bool over = button.isOver();
    const bool down = button.isDown();
    // The stroke is 2.2 when hovered or pressed, 1.7 when idle and 1.4 when disabled.
    const float thickness = enabled ? ((over || down) ? 2.2f : 1.7f) : 1.4f;
    const float half = thickness / 2.0f;
    // Unconnected sides are inset half the stroke so the outline stays inside the bounds.
    // Connected sides reach nearly to the edge to meet the neighbour. For a 60-wide unconnected
    // idle button, left is 0.85 and the width is 58.3.
    const float left = button.isConnectedOnLeft() ? 0.1f : half;
    const float right = button.isConnectedOnRight() ? 0.1f : half;
    const float top = button.isConnectedOnTop() ? 0.1f : half;
    const float bottom = button.isConnectedOnBottom() ? 0.1f : half;
    const float alpha = enabled ? 1.0f : 0.5f;

    // For a disabled button, 0.5 alpha is applied before and after buttonBaseColour, and
    // drawFlatLozenge halves it again because the flag is false. The fill therefore ends at an
    // eighth of the colour's alpha.
    const auto colour = buttonBaseColour (button.findColour (TextButton).withMultipliedAlpha (alpha), enabled, over, down)
                            .withMultipliedAlpha (alpha);
    drawFlatLozenge (g, colour, button.isConnectedOnLeft(), button.isConnectedOnRight(), button.isConnectedOnTop(),
                     button.isConnectedOnBottom(), left, top, (float) button.getWidth() - left - right,
                     (float) button.getHeight() - top - bottom, thickness, -1.0f, enabled, over, down);
}

void KRELLookAndFeel::drawTickBox (Graphics& g, Component& component, float x, float y, float w, float h,
                                   bool ticked, bool enabled, bool over, bool down)
{
    const auto name = component.getName();
    const auto c = component.findColour (TextButton);
    const float alpha = enabled ? 1.0f : 0.5f;
    // A "~" in the component name marks a lettered box, whose letter is the name without the
    // tildes: "~M" shows "M".
    const bool lettered = name.contains ("~");
    const auto letter = name.removeCharacters ("~");
    const Rectangle<float> box (x - 1.0f, y + 1.0f, w - 2.0f, h - 2.0f);

    Colour fill = buttonBaseColour (c.withMultipliedAlpha (alpha), enabled, over, down);
    // A ticked "M" or "S" box is filled with a fixed colour instead of the scheme colour;
    // unticked, it uses the scheme fill like any other box.
    if (ticked && lettered && letter == "M")
        fill = Colour (0xFF3CB371);
    else if (ticked && lettered && letter == "S")
        fill = Colour (0xFF4682B4);
    g.setColour (fill);
    g.fillRoundedRectangle (box, 3.0f);

    const auto stroke = buttonBaseColour (c.darker (2.0f).withMultipliedAlpha (alpha), enabled, over, down);
    g.setColour (stroke);
    g.drawRoundedRectangle (box, 3.0f, 2.0f);

    if (lettered) {
        // The letter is drawn in the outline colour set just above. A ticked box's letter sits one
        // pixel higher than an unticked one's.
        g.drawText (letter, Rectangle<float> (x - 1.0f, ticked ? y : y + 1.0f, w - 1.0f, h - 1.0f), Justification::centred, true);
    } else if (ticked) {
        Path cross;
        cross.addLineSegment (Line<float> (x + 4.0f, y + 6.0f, w - 4.0f, h - 2.0f), 0.0f);
        cross.addLineSegment (Line<float> (w - 4.0f, y + 6.0f, x + 4.0f, h - 2.0f), 0.0f);
        // The cross uses the outline colour computed without hover or press, so it does not change
        // with the mouse.
        g.setColour (buttonBaseColour (c.darker (2.0f).withMultipliedAlpha (alpha), enabled, false, false));
        g.strokePath (cross, PathStrokeType (2.0f, PathStrokeType::mitered, PathStrokeType::rounded));
    }
}

void KRELLookAndFeel::drawScrollbarButton (Graphics& g, ScrollBar& bar, int width, int height, int direction, bool,
                                           bool, bool down)
{
    const float w = (float) width, h = (float) height;
    Path p;
    // Directions 0 to 3 give a triangle pointing up, right, down and left in turn; any other value
    // is drawn pointing left.
    if (direction == 0)
        p.addTriangle (w * 0.5f, h * 0.2f, w * 0.1f, h * 0.7f, w * 0.9f, h * 0.7f);
    else if (direction == 1)
        p.addTriangle (w * 0.8f, h * 0.5f, w * 0.3f, h * 0.1f, w * 0.3f, h * 0.9f);
    else if (direction == 2)
        p.addTriangle (w * 0.5f, h * 0.8f, w * 0.1f, h * 0.3f, w * 0.9f, h * 0.3f);
    else
        p.addTriangle (w * 0.2f, h * 0.5f, w * 0.7f, h * 0.1f, w * 0.7f, h * 0.9f);

    const auto thumb = bar.findColour (ScrollBar::thumbColourId);
    // Only the pressed state changes the arrow colour, by contrasting the thumb colour; hover has
    // no effect.
    g.setColour (down ? thumb.contrasting (0.2f) : thumb);
    g.fillPath (p);
    g.setColour (Colours::black.withAlpha (0.5f));
    g.strokePath (p, PathStrokeType (0.5f));
}

void KRELLookAndFeel::drawScrollbar (Graphics& g, ScrollBar& bar, int x, int y, int width, int height, bool vertical,
                                     int thumbStart, int thumbSize, bool, bool)
{
    g.fillAll (bar.findColour (ScrollBar::backgroundColourId));

    Path slotPath, thumbPath;
    // The slot is indented 1 only when both sides exceed 15. Narrower bars use the full width.
    const float slotIndent = jmin (width, height) > 15 ? 1.0f : 0.0f;
    const float slotIndentx2 = slotIndent * 2.0f;
    // The thumb sits one pixel further in than the slot, and both have a radius of half their
    // thickness, giving pill ends. A 16-wide vertical bar has a 14-wide slot with radius 7 and a
    // 12-wide thumb with radius 6.
    const float thumbIndent = slotIndent + 1.0f;
    const float thumbIndentx2 = thumbIndent * 2.0f;
    float gx1 = 0.0f, gy1 = 0.0f, gx2 = 0.0f, gy2 = 0.0f;

    if (vertical) {
        slotPath.addRoundedRectangle ((float) x + slotIndent, (float) y + slotIndent, (float) width - slotIndentx2,
                                      (float) height - slotIndentx2, ((float) width - slotIndentx2) * 0.5f);
        // A zero or negative thumb size leaves the thumb path empty, so the thumb fills and stroke
        // below draw nothing.
        if (thumbSize > 0)
            thumbPath.addRoundedRectangle ((float) x + thumbIndent, (float) thumbStart + thumbIndent, (float) width - thumbIndentx2,
                                           (float) thumbSize - thumbIndentx2, ((float) width - thumbIndentx2) * 0.5f);
        // The first gradient runs across the bar, from its near edge to 70% of its thickness.
        gx1 = (float) x;
        gx2 = (float) x + (float) width * 0.7f;
    } else {
        slotPath.addRoundedRectangle ((float) x + slotIndent, (float) y + slotIndent, (float) width - slotIndentx2,
                                      (float) height - slotIndentx2, ((float) height - slotIndentx2) * 0.5f);
        if (thumbSize > 0)
            thumbPath.addRoundedRectangle ((float) thumbStart + thumbIndent, (float) y + thumbIndent, (float) thumbSize - thumbIndentx2,
                                           (float) height - thumbIndentx2, ((float) height - thumbIndentx2) * 0.5f);
        gy1 = (float) y;
        gy2 = (float) y + (float) height * 0.7f;
    }

    const auto thumbColour = bar.findColour (ScrollBar::thumbColourId);
    // The slot always shades from the thumb colour, whatever track colour is set.
    g.setGradientFill (ColourGradient (thumbColour.overlaidWith (Colour (0x44000000)), gx1, gy1,
                                       thumbColour.overlaidWith (Colour (0x19000000)), gx2, gy2, false));
    g.fillPath (slotPath);

    // The gradient is moved to run from 60% of the thickness to the far edge. It is used for the
    // slot's second shading and again for the thumb's shading below.
    if (vertical) {
        gx1 = (float) x + (float) width * 0.6f;
        gx2 = (float) x + (float) width;
    } else {
        gy1 = (float) y + (float) height * 0.6f;
        gy2 = (float) y + (float) height;
    }
    g.setGradientFill (ColourGradient (Colours::transparentBlack, gx1, gy1, Colour (0x19000000), gx2, gy2, false));
    g.fillPath (slotPath);

    g.setColour (thumbColour);
    g.fillPath (thumbPath);

    g.setGradientFill (ColourGradient (Colour (0x10000000), gx1, gy1, Colours::transparentBlack, gx2, gy2, false));
    {
        // The clip to the bar's far half keeps the thumb's shading off its near half; the saved
        // state is restored before the outline stroke.
        Graphics::ScopedSaveState state (g);
        if (vertical)
            g.reduceClipRegion (x + width / 2, y, width, height);
        else
            g.reduceClipRegion (x, y + height / 2, width, height);
        g.fillPath (thumbPath);
    }
    g.setColour (Colour (0x4c000000));
    g.strokePath (thumbPath, PathStrokeType (0.4f));
}

void KRELLookAndFeel::drawTextEditorOutline (Graphics& g, int width, int height, TextEditor& editor)
{
    // A disabled editor gets no outline at all.
    if (! editor.isEnabled())
        return;
    // Only a focused, editable editor gets the 2-pixel focused outline, which the scheme maps to
    // TextboxOutline darkened by 0.4.
    if (editor.hasKeyboardFocus (true) && ! editor.isReadOnly()) {
        g.setColour (editor.findColour (TextEditor::focusedOutlineColourId));
        g.drawRect (0, 0, width, height, 2);
    } else {
        g.setColour (editor.findColour (TextEditor::outlineColourId));
        g.drawRect (0, 0, width, height, 1);
    }
}

void KRELLookAndFeel::drawBubble (Graphics& g, BubbleComponent& bubble, const Point<float>& tip, const Rectangle<float>& body)
{
    // The arrow sits on the side of the box that faces the tip, halfway along it.
    const auto box = body.reduced (2.0f);
    // The arrow's base is the smallest of 15, 30% of the width and 30% of the height. A 100×40
    // body gives 12.
    const float arrow = jmin (15.0f, body.getWidth() * 0.3f, body.getHeight() * 0.3f);
    Path p;
    p.addRoundedRectangle (box, 5.0f);
    Path arrowPath;
    // The sides are tested as left, right, then below. A tip above the body, or inside it, falls
    // through to the top side.
    if (tip.x < body.getX())
        arrowPath.addTriangle (box.getX(), box.getCentreY() - arrow / 2, box.getX(), box.getCentreY() + arrow / 2, tip.x, tip.y);
    else if (tip.x > body.getRight())
        arrowPath.addTriangle (box.getRight(), box.getCentreY() - arrow / 2, box.getRight(), box.getCentreY() + arrow / 2, tip.x, tip.y);
    else if (tip.y > body.getBottom())
        arrowPath.addTriangle (box.getCentreX() - arrow / 2, box.getBottom(), box.getCentreX() + arrow / 2, box.getBottom(), tip.x, tip.y);
    else
        arrowPath.addTriangle (box.getCentreX() - arrow / 2, box.getY(), box.getCentreX() + arrow / 2, box.getY(), tip.x, tip.y);
    p.addPath (arrowPath);
    // Non-zero winding fills the overlap of box and arrow as one area, so the arrow joins the box
    // without a gap.
    p.setUsingNonZeroWinding (true);

    g.setColour (bubble.findColour (TooltipWindow::backgroundColourId).withAlpha (0.9f));
    g.fillPath (p);
    g.setColour (bubble.findColour (TooltipWindow::textColourId).withAlpha (0.4f));
    g.strokePath (p, PathStrokeType (1.33f));
}

void KRELLookAndFeel::drawPopupMenuBackground (Graphics& g, int width, int height)
{
    const auto background = findColour (PopupMenu::backgroundColourId);
    g.fillAll (background);
    // Every third row gets a one-pixel tinted stripe over the plain background.
    g.setColour (background.overlaidWith (Colour (0xFFADD8E6).withAlpha (0.17f)));
    for (int i = 0; i < height; i += 3)
        g.fillRect (0, i, width, 1);
    g.setColour (findColour (PopupMenu::textColourId).withAlpha (0.6f));
    g.drawRect (0, 0, width, height);
}

void KRELLookAndFeel::preparePopupMenuWindow (Component& menu)
{
    ClosedMenuRepainter::follow (menu);
}

void KRELLookAndFeel::drawMenuBarBackground (Graphics& g, int width, int height, bool, MenuBarComponent& menuBar)
{
    const auto colour = buttonBaseColour (menuBar.findColour (PopupMenu::backgroundColourId), false, false, false);
    // The lozenge starts 4 left of the bar and is 8 wider, so its left and right strokes fall
    // outside. Only the top and bottom lines show.
    if (menuBar.isEnabled())
        drawShadedLozenge (g, colour, true, true, true, true, -4.0f, 0.0f, (float) width + 8.0f, (float) height, 0.0f, 0.4f);
    else
        g.fillAll (colour);
}

void KRELLookAndFeel::drawComboBox (Graphics& g, int width, int height, bool, int bx, int by, int bw, int bh, ComboBox& box)
{
    g.fillAll (box.findColour (ComboBox::backgroundColourId));
    const bool enabled = box.isEnabled();

    // A focused box gets a 2-pixel outline in the mapped text-button colour; otherwise it gets a
    // 1-pixel outline in the combo outline colour.
    if (enabled && box.hasKeyboardFocus (false)) {
        g.setColour (box.findColour (TextButton::buttonColourId));
        g.drawRect (0, 0, width, height, 2);
    } else {
        g.setColour (box.findColour (ComboBox::outlineColourId));
        g.drawRect (0, 0, width, height);
    }

    // t serves as both inset and stroke width: 1 when enabled, 0.3 when disabled.
    const float t = enabled ? 1.0f : 0.3f;
    // The flag is the focus state, so an unfocused but enabled box's button is drawn by
    // drawFlatLozenge at half alpha with lower saturation.
    const auto colour = buttonBaseColour (box.findColour (ComboBox::buttonColourId), box.hasKeyboardFocus (true), false, false)
                            .darker (0.4f)
                            .withMultipliedAlpha (enabled ? 1.0f : 0.5f);
    drawFlatLozenge (g, colour, true, true, true, true, (float) bx + t, (float) by + t, (float) bw - t, (float) bh - 2.0f * t, t,
                     -1.0f, enabled, box.isMouseOver (true), false);

    if (enabled) {
        const float x = (float) bx, y = (float) by, w = (float) bw, h = (float) bh;
        Path arrows;
        // Both arrows are drawn: one pointing up in the upper part of the button and one pointing
        // down below it.
        arrows.addTriangle (x + w * 0.5f, y + h * 0.25f, x + w * 0.7f, y + h * 0.45f, x + w * 0.3f, y + h * 0.45f);
        arrows.addTriangle (x + w * 0.5f, y + h * 0.75f, x + w * 0.7f, y + h * 0.55f, x + w * 0.3f, y + h * 0.55f);
        g.setColour (Colours::black.withAlpha (0.6f));
        g.fillPath (arrows);
    }
}

Font KRELLookAndFeel::getComboBoxFont (ComboBox& box)
{
    // The font is capped at 15 and otherwise takes 85% of the box height: a 14-pixel box gets
    // 11.9.
    return Font (jmin (15.0f, (float) box.getHeight() * 0.85f));
}

void KRELLookAndFeel::drawLinearSlider (Graphics& g, int x, int y, int width, int height, float pos, float minPos, float maxPos,
                                        const Slider::SliderStyle style, Slider& slider)
{
    g.fillAll (slider.findColour (Slider::backgroundColourId));
    const bool enabled = slider.isEnabled();
    const bool over = (slider.isMouseOverOrDragging() && enabled);
    const bool buttonDown = slider.isMouseButtonDown();

    // A bar-style slider is only a filled rectangle from x to pos. It shows the pressed look
    // whenever the mouse is over or dragging, because over also counts as down here.
    if (style == Slider::LinearBar) {
        const auto colour = buttonBaseColour (slider.findColour (Slider::thumbColourId).withMultipliedSaturation (enabled ? 1.0f : 0.5f),
                                              false, over, over || buttonDown);
        g.setColour (colour);
        g.fillRect ((float) x, (float) y, pos - (float) x, (float) height);
        return;
    }

    // The radius is never more than 7 and never more than half the slider's smaller side.
    const int r = getSliderThumbRadius (slider);
    const float rf = (float) r;
    const auto c = slider.findColour (TextButton);
    const auto c1 = c.overlaidWith (Colours::black.withAlpha (enabled ? 0.25f : 0.13f));
    const auto c2 = c.overlaidWith (Colours::black.withAlpha (0.08f));

    Path groove;
    if (slider.isHorizontal()) {
        // The groove is r thick, centred on the track, and runs r/2 past each end.
        const float gy = (float) y + (float) height / 2.0f - rf / 2.0f;
        groove.addRoundedRectangle ((float) x - rf / 2.0f, gy, (float) width + rf, rf, 5.0f);
        g.setGradientFill (ColourGradient (c1, 0.0f, gy, c2, 0.0f, gy + rf, false));
    } else {
        const float m = 0.26f * (float) height;
        // For vertical sliders, a small two-segment mark is stroked at the left edge, 26% down the
        // component.
        Path mark;
        mark.startNewSubPath (0.0f, 2.0f + m);
        mark.lineTo (5.0f, m);
        mark.lineTo (0.0f, m - 2.0f);
        g.setColour (buttonBaseColour (c.darker (2.0f).withMultipliedAlpha (enabled ? 1.0f : 0.5f), enabled, false, false));
        g.strokePath (mark, PathStrokeType (1.5f));
        const float gx = (float) x + (float) width / 2.0f - rf / 2.0f;
        groove.addRoundedRectangle (gx, (float) y - rf / 2.0f, rf, (float) height + rf, 5.0f);
        g.setGradientFill (ColourGradient (c1, gx, 0.0f, c2, gx + rf, 0.0f, false));
    }
    g.fillPath (groove);
    g.setColour (Colours::black.withAlpha (0.3f));
    g.strokePath (groove, PathStrokeType (0.5f));

    // k is used only for the glass spheres and pointers of the two- and three-value styles; the
    // fader caps colour themselves.
    const auto k = buttonBaseColour (slider.findColour (Slider::thumbColourId), slider.hasKeyboardFocus (false) && enabled, over,
                                     buttonDown && enabled);

    if (style == Slider::LinearVertical) {
        // With r = 7, the vertical cap is 18 wide and 16 high, since 2.4 × 7 = 16.8 is truncated.
        // It starts 8 above pos.
        drawFaderCap (g, slider, width / 2 - 2 - (int) (rf / 2.0f), (int) (pos - 1.0f - rf), (int) (2.0f * rf) + 4, (int) (2.4f * rf), enabled);
    } else if (style == Slider::LinearHorizontal) {
        drawFaderCap (g, slider, (int) (pos + 3.0f - rf), (int) ((float) height / 2.0f - rf) + y, (int) (2.4f * rf), (int) (2.0f * rf), enabled);
    } else {
        const float outline = enabled ? 0.8f : 0.3f;
        const float d = 2.0f * rf;
        // Only the three-value styles draw a sphere for the middle value; both two- and
        // three-value styles draw the min and max pointers below.
        if (style == Slider::ThreeValueHorizontal)
            drawGlassSphere (g, pos - rf, (float) y + (float) height * 0.5f - rf, d, k, outline);
        else if (style == Slider::ThreeValueVertical)
            drawGlassSphere (g, (float) x + (float) width * 0.5f - rf, pos - rf, d, k, outline);

        if (slider.isHorizontal()) {
            drawGlassPointer (g, minPos - jmin ((float) height * 0.4f, rf), jmax (0.0f, (float) y + (float) height * 0.5f - 2.0f * rf), d, k,
                              outline, 2);
            drawGlassPointer (g, maxPos - rf, jmin ((float) y + (float) height * 0.5f, (float) y + (float) height - 2.0f * rf), d, k,
                              outline, 4);
        } else {
            drawGlassPointer (g, jmax (0.0f, (float) x + (float) width * 0.5f - 2.0f * rf), minPos - rf, d, k, outline, 1);
            drawGlassPointer (g, jmin ((float) x + (float) width * 0.5f, (float) x + (float) width - 2.0f * rf),
                              maxPos - jmin ((float) width * 0.4f, rf), d, k, outline, 3);
        }
    }
}

int KRELLookAndFeel::getSliderThumbRadius (Slider& slider)
{
    // A 20-pixel-high slider gets 7, and a 10-pixel-high one gets 5.
    return jmin (7, slider.getHeight() / 2, slider.getWidth() / 2);
}

void KRELLookAndFeel::drawRotarySlider (Graphics& g, int x, int y, int width, int height, float pos, float startAngle,
                                        float endAngle, Slider& slider)
{
    // The radius is 2 less than half the smaller side, so a 40×40 knob has r = 18.
    const float r = (float) (jmin (width / 2, height / 2) - 2);
    const float cx = (float) x + (float) width * 0.5f;
    const float cy = (float) y + (float) height * 0.5f;
    const float rw = 2.0f * r;
    const float angle = startAngle + pos * (endAngle - startAngle);
    const bool enabled = slider.isEnabled();
    const bool over = slider.isMouseOverOrDragging() && enabled;
    const auto colour = buttonBaseColour (slider.findColour (TextButton).darker (2.0f).withMultipliedAlpha (enabled ? 1.0f : 0.5f),
                                          enabled, false, false);
    g.setColour (colour);
    // 2π is the twelve o'clock position, so the filled arc runs between the pointer and the top,
    // on whichever side the pointer lies.
    const float top = MathConstants<float>::twoPi;

    // Only a knob with a radius above 12 gets the arc, pointer and outline; smaller knobs get a
    // simple ring with a line.
    if (r > 12.0f) {
        Path arc;
        if (pos <= 0.5f)
            arc.addPieSegment (cx - r, cy - r, rw, rw, angle, top, 0.7f);
        else
            arc.addPieSegment (cx - r, cy - r, rw, rw, top, angle, 0.7f);
        g.fillPath (arc);

        Path pointer;
        // The pointer is built pointing up from the origin, then rotated by the angle and moved to
        // the centre.
        pointer.addTriangle (-r * 0.2f, 0.0f, 0.0f, -r * 0.77f, r * 0.2f, 0.0f);
        pointer.addEllipse (-r * 0.2f, -r * 0.2f, r * 0.4f, r * 0.4f);
        g.fillPath (pointer, AffineTransform::rotation (angle).translated (cx, cy));

        Path outline;
        outline.addPieSegment (cx - r, cy - r, rw, rw, startAngle, endAngle, 0.7f);
        outline.closeSubPath();
        g.strokePath (outline, PathStrokeType (over ? 2.0f : (enabled ? 1.2f : 0.3f)));
    } else {
        Path knob;
        knob.addEllipse (-0.4f * rw, -0.4f * rw, 0.8f * rw, 0.8f * rw);
        // Stroking the ellipse into its own path turns it into a ring 0.1 of the diameter wide,
        // onto which the indicator line is added.
        PathStrokeType (0.1f * rw).createStrokedPath (knob, knob);
        knob.addLineSegment (Line<float> (0.0f, 0.0f, 0.0f, -r), 0.2f * rw);
        g.fillPath (knob, AffineTransform::rotation (angle).translated (cx, cy));
    }
}

Button* KRELLookAndFeel::createSliderButton (Slider&, bool isIncrement)
{
    // The increment and decrement buttons are text buttons labelled "+" and "-".
    return new juce::TextButton (isIncrement ? "+" : "-", String());
}

Label* KRELLookAndFeel::createSliderTextBox (Slider& slider)
{
    auto* label = new Label ("n", String());
    // The text box uses three quarters of the label's default font height.
    label->setFont (Font (label->getFont().getHeight() * 0.75f, Font::plain));
    label->setJustificationType (Justification::centred);
    // For bar-style sliders, the label background is transparent and the editor background is
    // drawn at 70% alpha, so the bar shows through.
    const bool bar = slider.getSliderStyle() == Slider::LinearBar;
    label->setColour (Label::textColourId, slider.findColour (Slider::textBoxTextColourId));
    label->setColour (Label::backgroundColourId, bar ? Colours::transparentBlack : slider.findColour (Slider::textBoxBackgroundColourId));
    label->setColour (Label::outlineColourId, slider.findColour (Slider::textBoxOutlineColourId));
    label->setColour (TextEditor::textColourId, slider.findColour (Slider::textBoxTextColourId));
    label->setColour (TextEditor::backgroundColourId,
                      slider.findColour (Slider::textBoxBackgroundColourId).withMultipliedAlpha (bar ? 0.7f : 1.0f));
    label->setColour (TextEditor::outlineColourId, slider.findColour (Slider::textBoxOutlineColourId));
    return label;
}

Rectangle<int> KRELLookAndFeel::getTooltipBounds (const String& text, Point<int> screenPos, Rectangle<int> parentArea)
{
    // The colour does not affect the size, so black is used to measure. The text gets 14 of width
    // and 6 of height as padding.
    const auto layout = layoutTooltipText (text, Colours::black);
    const int w = (int) (layout.getWidth() + 14.0f);
    const int h = (int) (layout.getHeight() + 6.0f);
    // Below and to the right of the pointer, or to its left or above it past the area's centre.
    return Rectangle<int> (screenPos.x > parentArea.getCentreX() ? screenPos.x - (w + 12) : screenPos.x + 24,
                           screenPos.y > parentArea.getCentreY() ? screenPos.y - (h + 6) : screenPos.y + 6, w, h)
        .constrainedWithin (parentArea);
}

void KRELLookAndFeel::drawTooltip (Graphics& g, const String& text, int width, int height)
{
    g.fillAll (findColour (TooltipWindow::backgroundColourId));
    // The same layout as in getTooltipBounds is used, so the text fits the bounds measured there.
    layoutTooltipText (text, findColour (TooltipWindow::textColourId)).draw (g, Rectangle<float> ((float) width, (float) height));
}

//==============================================================================
void KRELLookAndFeel::createTabButtonShape (TabBarButton& button, Path& path, bool, bool)
{
    const auto area = button.getActiveArea();
    // Only tabs at the top get a shape; in other orientations the path stays empty and nothing is
    // filled or outlined.
    if (button.getTabbedButtonBar().getOrientation() == TabbedButtonBar::TabsAtTop)
        path.addRoundedRectangle (6.0f, 0.0f, (float) area.getWidth() - 6.0f, (float) area.getHeight() - 6.0f, 3.0f);
}

void KRELLookAndFeel::fillTabButtonShape (TabBarButton& button, Graphics& g, const Path& path, bool over, bool down)
{
    const bool enabled = button.isEnabled();
    const auto colour = buttonBaseColour (button.findColour (DeviceTabButton), enabled, over, down).withMultipliedAlpha (enabled ? 1.0f : 0.5f);
    // The front tab is drawn 0.4 brighter than the others.
    g.setColour (button.isFrontTab() ? ColourArithmetic::brighter (colour, 0.4f) : colour);
    g.fillPath (path);
    // The outline is the fill colour darkened by 1.0, or by only 0.25 when disabled.
    g.setColour (colour.darker (enabled ? 1.0f : 0.25f));
    g.strokePath (path, PathStrokeType (2.0f));
}

GlyphArrangement KRELLookAndFeel::layOutTabText (TabBarButton& button)
{
    const auto area = button.getActiveArea();
    const float w = (float) area.getWidth(), h = (float) area.getHeight();
    Font font (h * 0.5f, Font::plain);
    font.setUnderline (button.hasKeyboardFocus (false));

    // Centred on the shape (which starts 6 in) and fitted between the insides of its 2-pixel
    // outline, so that a tab squeezed by a full bar squeezes its text rather than cutting it.
    constexpr float shapeLeft = 6.0f, outline = 2.0f;
    GlyphArrangement text;
    // At most h / 12 lines are used, and at least one, with glyphs squeezed to no less than 0.7 of
    // their width. A 30-high tab gets a 15-point font on up to 2 lines.
    text.addFittedText (font, button.getButtonText().trim(), 0.0f, 0.0f, w - shapeLeft - 2.0f * outline, h, Justification::centred,
                        jmax (1, (int) (h / 12.0f)), 0.7f);
    // The glyphs move to the active area's origin plus 8 across and are raised 4.
    text.moveRangeOfGlyphs (0, -1, (float) area.getX() + shapeLeft + outline, (float) area.getY() - 4.0f);
    return text;
}

void KRELLookAndFeel::drawTabButtonText (TabBarButton& button, Graphics& g, bool over, bool down)
{
    // Text is fully opaque when hovered or pressed and 0.8 otherwise; disabled text is 0.3
    // whatever the mouse does.
    float opacity = (over || down) ? 1.0f : 0.8f;
    if (! button.isEnabled())
        opacity = 0.3f;
    // The text contrasts with the tab's own background colour, not with the scheme colour
    // fillTabButtonShape paints.
    g.setColour (button.getTabBackgroundColour().contrasting (1.0f).withMultipliedAlpha (opacity));
    layOutTabText (button).draw (g);
}

void KRELLookAndFeel::drawTabButton (TabBarButton& button, Graphics& g, bool over, bool down)
{
    // Shape, fill and text, without the framework's drop shadow.
    Path shape;
    createTabButtonShape (button, shape, over, down);
    const auto area = button.getActiveArea();
    // The shape is built at the origin and must be moved onto the active area before filling;
    // layOutTabText applies the same offset to the text itself.
    shape.applyTransform (AffineTransform::translation ((float) area.getX(), (float) area.getY()));
    fillTabButtonShape (button, g, shape, over, down);
    drawTabButtonText (button, g, over, down);
}
