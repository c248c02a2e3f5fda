#pragma once
// A user's folders inside a test's own temporary folder, for the tests that run the programs
// over files of their own: a home, a configuration folder with the panel's preferences folder, a
// runtime folder holding the sockets, the panel's resources and a MIDI folder; and the
// environment that points the programs at them.

#include <string>
#include <sys/stat.h>
#include <vector>

namespace testing_support {

// Makes the folders under `dir`; false when one cannot be made.
inline bool make_user_folders(const std::string& dir)
{
    for (const char* sub : { "/home", "/config", "/runtime", "/resources", "/midi", "/config/Preferences",
                             "/config/Preferences/ZelkFireWire" }) {
        if (::mkdir((dir + sub).c_str(), 0700) != 0)
            return false;
    }
    return true;
}

// The environment of a program that lives in the folders under `dir`.
inline std::vector<std::string> user_env(const std::string& dir)
{
    return { "HOME=" + dir + "/home", "XDG_CONFIG_HOME=" + dir + "/config", "XDG_RUNTIME_DIR=" + dir + "/runtime",
             "ZELKFW_KERNEL_SOCKET=" + dir + "/runtime/kernel.sock", "ZELKFW_SETTINGSD_SOCKET=" + dir + "/runtime/settingsd.sock",
             "ZELK_CPL_RESOURCES=" + dir + "/resources" };
}

} // namespace testing_support
