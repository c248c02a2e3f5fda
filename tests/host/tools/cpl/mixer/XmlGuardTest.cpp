// The XML guard every text goes through before the framework parses it: what it refuses (with a
// reason) and what ordinary settings, descriptions and icons need it to take.

#include "../HostileXml.h"

#include <XmlGuard.h>

#include <gtest/gtest.h>

namespace {

using mixer::parseXmlBounded;

TEST (XmlGuard, RefusesWhatTheParserCannotTakeWithAReason)
{
    std::vector<cpl_test::HostileXml> texts = cpl_test::hostileXml();
    texts.push_back ({ "just too deep", cpl_test::nestedElements (mixer::kMaxXmlDepth) });
    texts.push_back ({ "system entity", "<!DOCTYPE a SYSTEM \"/etc/passwd\"><a>&x;</a>" });
    texts.push_back ({ "unknown entity", "<a>&x;</a>" });
    texts.push_back ({ "reference cut short", "<a b=\"&#x" });
    texts.push_back ({ "reference to no character", "<a b=\"&#xD800;\"/>" });
    texts.push_back ({ "reference past the last character", "<a b=\"&#1114112;\"/>" });
    texts.push_back ({ "reference to zero", "<a b=\"&#0;\"/>" });
    // Found by fuzzing: the parser takes a processing instruction inside a tag as one.
    texts.push_back ({ "processing instruction inside a tag", "<a><b<?x y=\"0\"?>text</a>" });
    texts.push_back ({ "'<' in an attribute value", "<a b=\"<\"/>" });
    for (const auto& text : texts) {
        juce::String error;
        EXPECT_EQ (parseXmlBounded (juce::String::fromUTF8 (text.text.data(), int (text.text.size())), error), nullptr) << text.what;
        EXPECT_TRUE (error.startsWith ("it ")) << text.what << ": " << error;
    }
}

TEST (XmlGuard, TakesOrdinaryDocuments)
{
    const char* texts[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a comment <!x --><PROPERTIES><VALUE name=\"a&amp;b\" val=\"&lt;&gt;&quot;&apos;\"/></PROPERTIES>",
        "<EAP_DESC><MIXERS><MIXER NAME=\"Line&#10;In\" DESCRIPTION=\"&#x1;\"/></MIXERS></EAP_DESC>",
        "<a><![CDATA[ <b> & ]]></a>",
    };
    for (const char* text : texts) {
        juce::String error;
        EXPECT_NE (parseXmlBounded (text, error), nullptr) << text << ": " << error;
    }
    juce::String error;
    const auto deepest = juce::String::repeatedString ("<a>", mixer::kMaxXmlDepth) + juce::String::repeatedString ("</a>", mixer::kMaxXmlDepth);
    EXPECT_NE (parseXmlBounded (deepest, error), nullptr) << error;
    EXPECT_EQ (parseXmlBounded ("<a><b></a>", error), nullptr);
    EXPECT_EQ (error, "it is not well-formed XML");
}

} // namespace
