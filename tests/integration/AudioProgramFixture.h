#pragma once
// A test's world for running zelkfw-audio as a user does: its own sandbox (folders, environment)
// and, when asked for, a kernel host with a loopback mixer in it.

#include "ProgramSandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace testing_support {

class AudioProgramFixture : public ::testing::Test {
protected:
    explicit AudioProgramFixture(const std::string& sandbox_prefix)
        : m_sandbox(sandbox_prefix)
    {
    }

    void SetUp() override
    {
        ASSERT_TRUE(m_sandbox.ok());
    }

    // The kernel host with a loopback mixer, or with the mixers of `mixers` (a mixer that does not
    // loop back records a sine of its own on each input), in place of one started before.
    void start_host(const std::string& mixers = "zelk-i+loopback")
    {
        std::string why;
        ASSERT_TRUE(m_sandbox.start_host(mixers, &why)) << why;
    }

    RunResult audio(std::vector<std::string> args)
    {
        args.insert(args.begin(), ZELKFW_AUDIO);
        return m_sandbox.run(args);
    }

    std::string path(const std::string& name) const { return m_sandbox.path(name); }

    ProgramSandbox m_sandbox;
};

} // namespace testing_support
