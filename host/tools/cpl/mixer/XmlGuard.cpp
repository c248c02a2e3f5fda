#include "XmlGuard.h"

#include <cstring>

namespace mixer {

namespace {

using Char = juce::String::CharPointerType;

// A code point the framework's strings can hold: not zero (which ends them), no surrogate, not
// past U+10FFFF. Control characters stay: the framework's writer itself writes them as references.
bool isCharacter (juce::int64 value)
{
    return value > 0 && value <= 0x10FFFF && ! (value >= 0xD800 && value <= 0xDFFF);
}

bool startsWith (Char p, const char* text)
{
    return juce::CharacterFunctions::compareUpTo (p, juce::CharPointer_ASCII (text), int (std::strlen (text))) == 0;
}

// Checks the reference that `p` (at its '&') begins and moves past it: one of the five predefined
// ones or a numeric one to a character. The framework's parser reads past the end of its text on
// a reference cut short at the end, looks any other name up in a document type, and makes
// strings of code points that are no characters.
bool skipReference (Char& p)
{
    static const char* const predefined[] = { "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" };
    for (const char* name : predefined) {
        if (startsWith (p, name)) {
            p += int (std::strlen (name));
            return true;
        }
    }
    if (! startsWith (p, "&#"))
        return false;
    p += 2;
    const bool hex = *p == 'x';
    if (hex)
        ++p;
    juce::int64 value = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        const int digit = hex ? juce::CharacterFunctions::getHexDigitValue (*p)
                              : (juce::CharacterFunctions::isDigit (*p) ? int (*p - '0') : -1);
        if (digit < 0)
            break;
        value = value * (hex ? 16 : 10) + digit;
        if (value > 0x10FFFF)
            return false;
    }
    if (digits == 0 || *p != ';' || ! isCharacter (value))
        return false;
    ++p;
    return true;
}

// Moves `p` past the next `end`; false when the text ends first.
bool skipPast (Char& p, const char* end)
{
    for (; ! p.isEmpty(); ++p) {
        if (startsWith (p, end)) {
            p += int (std::strlen (end));
            return true;
        }
    }
    return false;
}

} // namespace

juce::String xmlRefusal (const juce::String& text)
{
    int depth = 0;
    auto p = text.getCharPointer();
    const auto first = text.getCharPointer().findEndOfWhitespace();
    while (! p.isEmpty()) {
        if (*p == '&') {
            if (! skipReference (p))
                return "it holds an '&' that begins no complete character reference";
            continue;
        }
        if (*p != '<') {
            ++p;
            continue;
        }
        if (startsWith (p, "<!--")) {
            if (! skipPast (p, "-->"))
                return "it holds a comment that is not closed";
        } else if (startsWith (p, "<![CDATA[")) {
            if (! skipPast (p, "]]>"))
                return "it holds a character data section that is not closed";
        } else if (startsWith (p, "<!")) {
            // The framework's parser expands entities a document type declares without bound
            // and, for a file, reads the files it names.
            return "it holds a markup declaration";
        } else if (startsWith (p, "<?")) {
            // The framework's parser never returns from a processing instruction followed by
            // text inside an element; only the leading declaration is taken.
            if (p != first || ! skipPast (p, "?>"))
                return "it holds a processing instruction after its declaration";
        } else if (startsWith (p, "</")) {
            if (depth > 0)
                --depth;
            if (! skipPast (p, ">"))
                return "it ends inside a tag";
        } else {
            // A start tag: one level deeper (the parser recurses once per level) until its end,
            // quoted attribute values skipped; "/>" closes it at once.
            if (++depth > kMaxXmlDepth)
                return "it nests deeper than " + juce::String (kMaxXmlDepth) + " elements";
            juce::juce_wchar quote = 0, previous = 0;
            for (++p;; ++p) {
                if (p.isEmpty())
                    return "it ends inside a tag";
                const auto c = *p;
                // Never in a well-formed tag, quoted or not; the parser would take what follows
                // as markup of its own.
                if (c == '<')
                    return "it holds a '<' inside a tag";
                if (quote != 0) {
                    if (c == quote)
                        quote = 0;
                    else if (c == '&') {
                        if (! skipReference (p))
                            return "it holds an '&' that begins no complete character reference";
                        --p;
                        continue;
                    }
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    if (previous == '/')
                        --depth;
                    ++p;
                    break;
                }
                previous = c;
            }
        }
    }
    return {};
}

std::unique_ptr<juce::XmlElement> parseXmlBounded (const juce::String& text, juce::String& error)
{
    error = xmlRefusal (text);
    if (error.isNotEmpty())
        return nullptr;
    auto element = juce::parseXML (text);
    if (element == nullptr)
        error = "it is not well-formed XML";
    return element;
}

std::unique_ptr<juce::XmlElement> parseXmlBounded (const juce::String& text)
{
    juce::String error;
    return parseXmlBounded (text, error);
}

} // namespace mixer
