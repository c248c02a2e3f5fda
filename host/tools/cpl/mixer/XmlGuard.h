#pragma once
// The one way the control panel turns XML text into elements. Every XML text the program reads
// (its settings, its defaults, stored and flashed device descriptions, its own icons) passes
// this guard before the framework's parser sees it: the parser hangs, recurses without bound or
// reads past its text on some inputs, so those are refused here, with a reason. No other source
// of the program calls the framework's parser (a test checks the sources for it).
//
// Refused: an element depth beyond kMaxXmlDepth, a processing instruction after the leading
// declaration, any markup declaration ("<!DOCTYPE", "<!ENTITY"...; comments and character data
// sections are taken), and any '&' that does not begin one of the five predefined references or
// a numeric reference to a character.
//
// Threads: any.

#include <juce_core/juce_core.h>

#include <memory>

namespace mixer {

constexpr int kMaxXmlDepth = 64;

// Why the framework's parser must not be given `text`; empty when it may.
juce::String xmlRefusal (const juce::String& text);

// Parses `text` after the guard: null when it is refused or does not parse, with the reason in
// `error`.
std::unique_ptr<juce::XmlElement> parseXmlBounded (const juce::String& text, juce::String& error);
std::unique_ptr<juce::XmlElement> parseXmlBounded (const juce::String& text);

} // namespace mixer
