// The window frames of KRELLookAndFeel: title bar, title-bar buttons and their placement, and the
// corner resizer. The main window's title bar has its own colour; every other window's has the
// pop-up title bar colour.

#include "KRELLookAndFeel.h"

#include "ColourArithmetic.h"
#include "GlassWindowButton.h"

using namespace juce;

void KRELLookAndFeel::drawCornerResizer (Graphics& g, int w, int h, bool, bool)
{
    const float fw = (float) w, fh = (float) h;
    // Each stroke is 7.5% of the smaller side, so a 20 by 20 resizer gets 1.5-pixel lines.
    const float t = jmin (fw, fh) * 0.075f;
    // The variable i takes the values 0, 0.3, 0.6 and 0.9, which gives four grooves. Each groove
    // is a light line with a dark line offset by t beside it, which makes it look bevelled.
    for (float i = 0.0f; i < 1.0f; i += 0.3f) {
        g.setColour (Colour (0xFFD3D3D3));
        // Every line runs from just below the bottom edge to just past the right edge, so the
        // grooves are parallel diagonals across the bottom-right corner.
        g.drawLine (fw * i, fh + 1.0f, fw + 1.0f, fh * i, t);
        g.setColour (Colour (0xFF555555));
        g.drawLine (fw * i + t, fh + 1.0f, fw + 1.0f, fh * i + t, t);
    }
}

void KRELLookAndFeel::drawDocumentWindowTitleBar (DocumentWindow& window, Graphics& g, int w, int h, int titleSpaceX,
                                                  int titleSpaceW, const Image* icon, bool drawTitleTextOnLeft)
{
    // Only a window whose name matches this exact string gets the TitleBar colour.
    const auto c = window.findColour (window.getName() == "Zelk-i Control" ? TitleBar : PopupTitleBar);
    g.setColour (c);
    g.fillAll();

    // The font height is 65% of the bar height, so a 20-pixel bar gets 13-pixel text.
    Font font ((float) h * 0.65f, Font::bold);
    g.setFont (font);

    int textW = font.getStringWidth (window.getName());
    int iconW = 0, iconH = 0;
    // The zero-height check prevents a division by zero. The icon is scaled to the font height
    // with its aspect ratio kept, plus a 4-pixel gap. For example, a 32 by 16 icon with 13-pixel
    // text becomes 26 + 4 = 30.
    if (icon != nullptr && icon->getHeight() > 0) {
        iconH = (int) font.getHeight();
        iconW = icon->getWidth() * iconH / icon->getHeight() + 4;
    }

    // The icon and text are clamped to the title space. When not drawn on the left, they are
    // centred in the whole bar but never start left of titleSpaceX. They are then pulled left so
    // they end inside the space. For example, with w=400, titleSpaceX=10, titleSpaceW=200 and a
    // width of 180, the centred x is 110, which ends past 210, so it moves to 30.
    textW = jmin (titleSpaceW, textW + iconW);
    int textX = drawTitleTextOnLeft ? titleSpaceX : jmax (titleSpaceX, (w - textW) / 2);
    if (textX + textW > titleSpaceX + titleSpaceW)
        textX = titleSpaceX + titleSpaceW - textW;

    if (icon != nullptr && iconW > 0) {
        // The icon is dimmed to 60% while the window is inactive.
        g.setOpacity (window.isActiveWindow() ? 1.0f : 0.6f);
        g.drawImageWithin (*icon, textX, (h - iconH) / 2, iconW, iconH, RectanglePlacement::centred, false);
        textX += iconW;
        textW -= iconW;
    }

    g.setColour (ColourArithmetic::contrasting (c));
    // The final true lets an over-long title be shortened with an ellipsis inside textW.
    g.drawText (window.getName(), textX, 0, textW, h, Justification::centredLeft, true);
}

Button* KRELLookAndFeel::createDocumentWindowButton (int buttonType)
{
    Path shape;
    if (buttonType == DocumentWindow::closeButton) {
        // The close glyph is two crossed diagonals of thickness 0.35 in a unit square.
        shape.addLineSegment (Line<float> (0.0f, 0.0f, 1.0f, 1.0f), 0.35f);
        shape.addLineSegment (Line<float> (1.0f, 0.0f, 0.0f, 1.0f), 0.35f);
        return new ::GlassWindowButton ("close", Colour (0xFFDD1100), shape, shape);
    }
    if (buttonType == DocumentWindow::minimiseButton) {
        shape.addLineSegment (Line<float> (0.0f, 0.5f, 1.0f, 0.5f), 0.25f);
        return new ::GlassWindowButton ("minimise", Colour (0xFFAA8811), shape, shape);
    }
    if (buttonType == DocumentWindow::maximiseButton) {
        shape.addLineSegment (Line<float> (0.5f, 0.0f, 0.5f, 1.0f), 0.25f);
        shape.addLineSegment (Line<float> (0.0f, 0.5f, 1.0f, 0.5f), 0.25f);

        // The second shape is drawn on a 100-unit grid as a corner bracket with an overlapping
        // square. It is then replaced by its own 30-wide stroke outline, so it is drawn as a
        // filled shape.
        Path fullScreen;
        fullScreen.startNewSubPath (45.0f, 100.0f);
        fullScreen.lineTo (0.0f, 100.0f);
        fullScreen.lineTo (0.0f, 0.0f);
        fullScreen.lineTo (100.0f, 0.0f);
        fullScreen.lineTo (100.0f, 45.0f);
        fullScreen.addRectangle (45.0f, 45.0f, 100.0f, 100.0f);
        PathStrokeType (30.0f).createStrokedPath (fullScreen, fullScreen);
        return new ::GlassWindowButton ("maximise", Colour (0xFF119911), shape, fullScreen);
    }
    // Any other button type gets no button.
    return nullptr;
}

void KRELLookAndFeel::positionDocumentWindowButtons (DocumentWindow&, int x, int y, int w, int h, Button* minimiseButton,
                                                     Button* maximiseButton, Button* closeButton, bool onLeft)
{
    // Buttons are three-quarters as wide as they are tall, so h=24 gives bw=18.
    const int bw = h - h / 4;
    int bx = onLeft ? x + 4 : x + w - bw - bw / 4;
    // Only on the right does close get an extra quarter-width gap. With x=0, w=400 and bw=18,
    // close sits at 378, the next button at 356 and the last at 338.
    const int stepAfterClose = onLeft ? bw : -(bw + bw / 4);
    const int step = onLeft ? bw : -bw;

    if (closeButton != nullptr) {
        closeButton->setBounds (bx, y, bw, h);
        bx += stepAfterClose;
    }
    // On the left the order is close, minimise, maximise. On the right it is close outermost, then
    // maximise, then minimise. A null button gives up its slot to the next one.
    if (auto* second = onLeft ? minimiseButton : maximiseButton) {
        second->setBounds (bx, y, bw, h);
        bx += step;
    }
    if (auto* third = onLeft ? maximiseButton : minimiseButton)
        third->setBounds (bx, y, bw, h);
}
