#include "JuceTestEnvironment.h"

#include <EapProperties.h>
#include <KRELLookAndFeel.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace cpl_test {

namespace {

class JuceEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // With DISPLAY unset the framework falls back to ":0", which may be the short-lived X
        // server of another test running beside this one; a test without a server of its own
        // runs without any.
        if (const char* display = std::getenv ("DISPLAY"); display == nullptr || *display == '\0')
            ::setenv ("DISPLAY", ":-1", 1);
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        // The mixer's settings of every panel in the program go to a folder of the program's own.
        settings.getFile().createDirectory();
        mixer::EapProperties::getInstance()->setBaseFolder (settings.getFile());
    }
    void TearDown() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
        initialiser.reset();
        settings.getFile().deleteRecursively();
    }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;

public:
    juce::TemporaryFile settings { ".mixer-settings" };
};

JuceEnvironment* theEnvironment = nullptr;

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (theEnvironment = new JuceEnvironment);

} // namespace

juce::File mixerSettingsFolder()
{
    return theEnvironment->settings.getFile();
}

bool pumpUntil (const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (! done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

void pumpFor (std::chrono::milliseconds time)
{
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

ScopedDefaults::ScopedDefaults (const juce::File& folder)
{
    if (const char* previous = std::getenv ("ZELK_CPL_RESOURCES"))
        previousFolder = previous;
    // An empty folder name reads the built-ins only: point at a folder without a defaults file.
    const auto path = folder == juce::File() ? juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("zelk-cpl-no-defaults")
                                             : folder;
    ::setenv ("ZELK_CPL_RESOURCES", path.getFullPathName().toRawUTF8(), 1);
    defaults.setFileName ("cpl", "defs");
    defaults.registerBuiltInDefaults();
    DefaultsProperties::setInstance (&defaults);
    auto* lookAndFeel = KRELLookAndFeel::getInstance();
    lookAndFeel->refreshColours();
    juce::LookAndFeel::setDefaultLookAndFeel (lookAndFeel);
}

ScopedDefaults::~ScopedDefaults()
{
    DefaultsProperties::setInstance (nullptr);
    if (previousFolder.isNotEmpty())
        ::setenv ("ZELK_CPL_RESOURCES", previousFolder.toRawUTF8(), 1);
    else
        ::unsetenv ("ZELK_CPL_RESOURCES");
}

} // namespace cpl_test
