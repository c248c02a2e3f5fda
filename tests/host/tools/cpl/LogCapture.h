#pragma once
// The framework's log lines written while one of these lives, for tests that expect a refusal to
// be logged.

#include <juce_core/juce_core.h>

namespace cpl_test {

class LogCapture : public juce::Logger {
public:
    LogCapture() { juce::Logger::setCurrentLogger (this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger (nullptr); }
    void logMessage (const juce::String& message) override { lines.add (message); }
    juce::StringArray lines;
};

} // namespace cpl_test
