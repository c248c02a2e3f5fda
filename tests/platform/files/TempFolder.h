/*
 * Makes a private folder under /tmp with mkdtemp and removes it with rm -rf when the object ends.
 * write_file puts bytes at a path, replacing anything already there.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace files_test {

// A folder of the test's own, removed with what it holds.
class TempFolder {
public:
    TempFolder()
    {
        char pattern[] = "/tmp/zelk-files-XXXXXX";
        // If mkdtemp fails, m_path stays empty: the destructor then removes nothing, and at()
        // gives paths under the root.
        if (::mkdtemp(pattern))
            m_path = pattern;
    }
    ~TempFolder()
    {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& path() const { return m_path; }
    std::string at(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

} // namespace files_test
