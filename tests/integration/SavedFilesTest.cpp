// Every program over each file it saves, as a user meets them: the file's folder is full, a FIFO
// or a folder stands at the path, the path is a link to a file or to a file not made yet, the
// folder is read-only, the file is read-only. Each time the old file stays whole (or goes aside as
// ".damaged" when it was never a file), what the program says names the file, it ends with the
// status it should, and no temporary file is left.
//
// A full or read-only folder is a small tmpfs of the test's own, which only root can mount (the
// test machine and CI run as root). Elsewhere a file-size limit stands for the full disk
// (`prlimit --fsize`, its signal at its default, as a user's shell leaves it), and a folder
// without write permission for the read-only one. A read-only file is read-only to its user, not
// to root: where the test runs as root, the programs (the kernel host too) run as an ordinary
// user for it, the test's folders theirs.

#include "ChildProcess.h"
#include "UserFolders.h"
#include "WindowSearch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sys/inotify.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::run_program;

std::string tool(const std::string& name) { return testing_support::program_on_path(name); }

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_fifo(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

bool is_folder(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool is_link(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Every name under `folder` that a temporary file of the writer (or of anyone else) would have.
std::vector<std::string> temporaries_under(const std::string& folder)
{
    std::vector<std::string> found;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            if (name.find(".tmp") != std::string::npos || name.find("temp") != std::string::npos)
                found.push_back(folder + "/" + name);
            if (entry->d_type == DT_DIR)
                for (const std::string& inner : temporaries_under(folder + "/" + name))
                    found.push_back(inner);
        }
        ::closedir(dir);
    }
    return found;
}

// Hears each file renamed into a folder: a save's last step.
class RenamesInto {
public:
    explicit RenamesInto(const std::string& folder)
        : m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        if (m_fd >= 0)
            ::inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_TO);
    }
    ~RenamesInto()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RenamesInto(const RenamesInto&) = delete;
    RenamesInto& operator=(const RenamesInto&) = delete;

    // True once a file was renamed to `name` in the folder, within `limit`.
    bool wait_for(const std::string& name, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            alignas(inotify_event) char buffer[4096];
            for (ssize_t got; (got = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    if (event->len > 0 && name == event->name)
                        return true;
                    at += ssize_t(sizeof(inotify_event) + event->len);
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready { m_fd, POLLIN, 0 };
            if (left.count() <= 0 || ::poll(&ready, 1, int(left.count())) <= 0)
                return false;
        }
    }

private:
    int m_fd;
};

std::string settings_xml(const std::string& name, const std::string& value)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n  <VALUE name=\"" + name + "\" val=\"" + value
        + "\"/>\n</PROPERTIES>\n";
}

//==== What stands at the path

enum class Kind { full, fifo, folder, link, read_only, link_to_nothing, read_only_file };

const char* name_of(Kind kind)
{
    switch (kind) {
    case Kind::full: return "FullDisk";
    case Kind::fifo: return "FIFO";
    case Kind::folder: return "Folder";
    case Kind::link: return "LinkToAFile";
    case Kind::read_only: return "ReadOnlyFolder";
    case Kind::link_to_nothing: return "LinkToAFileNotMadeYet";
    case Kind::read_only_file: return "ReadOnlyFile";
    }
    return "";
}

//==== The table: each program and each file it saves

enum class Program { panel, midiserver };

struct Row {
    const char* name;
    Program program;
    const char* folder; // the file's folder, under the test's folder; the small file system when there is one
    const char* file;   // the file, in that folder
    std::string old;    // what the file holds before, and what it holds whenever a save failed
    std::vector<std::string> args; // after the program's path; "@" stands for the file's path
    bool needs_host;
    int failed_status;  // when the file could not be saved
    int refused_status; // when a FIFO stands at the path
    int folder_status;  // when a folder does
};

// The stored place lies off the screen: the window is centred, and its place differs when it is
// stored at the end.
const Row kRows[] = {
    { "PanelWindowSettings", Program::panel, "config", "ZelkFireWire.settings", settings_xml("mainWindowPos", "5000 5000 700 640"), {}, false,
      0, 0, 0 },
    { "PanelMixerSettings", Program::panel, "config/Preferences/ZelkFireWire", "ZelkFireWire.eap.settings",
      settings_xml("0002C3A100000001.name", "A"), {}, true, 0, 0, 0 },
    // The server saves its setup as it ends (standard input is empty: it ends at once).
    { "MidiServerRun", Program::midiserver, "midi", "setup", "zelk-midi-setup 1\nnext-id 5\n", { "--setup", "@", "--no-bundle", "run" },
      false, 1, 1, 1 },
    // A command that only reads says that the setup is not kept, and does not fail.
    { "MidiServerList", Program::midiserver, "midi", "setup", "zelk-midi-setup 1\nnext-id 5\n", { "--setup", "@", "list" }, true, 0, 1, 1 },
};

struct Param {
    size_t row;
    Kind kind;
};

void PrintTo(const Param& param, std::ostream* os) { *os << kRows[param.row].name << name_of(param.kind); }

std::string ParamName(const testing::TestParamInfo<Param>& info)
{
    return std::string(kRows[info.param.row].name) + name_of(info.param.kind);
}

std::vector<Param> all_params()
{
    std::vector<Param> params;
    for (size_t row = 0; row < std::size(kRows); ++row)
        for (Kind kind : { Kind::full, Kind::fifo, Kind::folder, Kind::link, Kind::read_only, Kind::link_to_nothing, Kind::read_only_file })
            params.push_back({ row, kind });
    return params;
}

class SavedFilesTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zelk-saved-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_TRUE(testing_support::make_user_folders(dir));
        env = testing_support::user_env(dir);
    }

    void TearDown() override
    {
        program.reset();
        kernel.reset();
        if (xserver)
            xserver->stop(SIGTERM, 5s);
        if (!mounted.empty())
            ::umount2(mounted.c_str(), MNT_DETACH);
        if (!unwritable.empty())
            ::chmod(unwritable.c_str(), 0700);
        run_program({ tool("rm"), "-rf", dir }, 10s);
    }

    // The file's folder on a small file system of its own (root only); false where it cannot be.
    bool mount_small(const std::string& folder)
    {
        if (::mount("zelk-saved-files", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
            return false;
        mounted = folder;
        return true;
    }

    // Fills the file system of `folder` to its last byte.
    void fill(const std::string& folder)
    {
        const int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) { }
        while (::write(fd, block.data(), 1) > 0) { }
        ::close(fd);
    }

    void start_display()
    {
        xserver = std::make_unique<ChildProcess>(
            std::vector<std::string> { tool("Xvfb"), "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset" });
        ASSERT_TRUE(xserver->wait_for_stdout_until([](const std::string& out) { return out.find('\n') != std::string::npos; }, 20s))
            << xserver->err();
        env.push_back("DISPLAY=:" + xserver->out().substr(0, xserver->out().find('\n')));
    }

    std::string dir;
    std::vector<std::string> env;
    std::string mounted;
    std::string unwritable;
    std::unique_ptr<ChildProcess> xserver, kernel, program;
};

TEST_P(SavedFilesTest, TheOldFileStaysWholeAndTheProgramSaysSo)
{
    const Row& row = kRows[GetParam().row];
    const Kind kind = GetParam().kind;
    const std::string folder = dir + "/" + row.folder;
    const std::string file = folder + "/" + row.file;
    const bool root = ::geteuid() == 0;
    std::vector<std::string> argv;
    std::vector<std::string> as_user; // what runs a program as the ordinary user, when it must

    switch (kind) {
    case Kind::full:
    case Kind::read_only:
        if (root) {
            ASSERT_TRUE(mount_small(folder)) << folder;
        }
        write_file(file, row.old);
        if (root && kind == Kind::full) {
            ASSERT_NO_FATAL_FAILURE(fill(folder));
        }
        if (root && kind == Kind::read_only) {
            ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        }
        if (!root && kind == Kind::full)
            argv = { tool("prlimit"), "--fsize=16" };
        if (!root && kind == Kind::read_only) {
            ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
            unwritable = folder;
        }
        break;
    case Kind::fifo:
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        break;
    case Kind::folder:
        ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
        break;
    case Kind::link:
        write_file(dir + "/kept-elsewhere", row.old);
        ASSERT_EQ(::symlink((dir + "/kept-elsewhere").c_str(), file.c_str()), 0);
        break;
    case Kind::link_to_nothing:
        ASSERT_EQ(::symlink((dir + "/made-elsewhere").c_str(), file.c_str()), 0);
        break;
    case Kind::read_only_file:
        write_file(file, row.old);
        ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
        if (root) {
            const auto given = run_program({ tool("chown"), "-R", "65534:65534", dir }, 10s);
            ASSERT_EQ(given.status, 0) << given.err;
            as_user = { tool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups", "--" };
        }
        break;
    }
    argv.insert(argv.begin(), as_user.begin(), as_user.end());

    if (row.program == Program::panel) {
        ASSERT_NO_FATAL_FAILURE(start_display());
    }
    if (row.needs_host) {
        std::vector<std::string> host = as_user;
        host.insert(host.end(), { ZELKFW_KERNELD, "--mixers", "zelk-i" });
        kernel = std::make_unique<ChildProcess>(host, env);
        ASSERT_TRUE(kernel->wait_for_stdout("ready", 20s)) << kernel->err();
    }
    argv.push_back(row.program == Program::panel ? ZELK_CPL : ZELKFW_MIDISERVER);
    for (const std::string& arg : row.args)
        argv.push_back(arg == "@" ? file : arg);
    const bool through_link = kind == Kind::link || kind == Kind::link_to_nothing;
    const std::string saved_into = through_link ? dir : folder;
    const std::string saved_name = kind == Kind::link ? "kept-elsewhere" : kind == Kind::link_to_nothing ? "made-elsewhere" : row.file;
    RenamesInto renames(saved_into);
    program = std::make_unique<ChildProcess>(argv, env);

    int status = -1;
    bool replaced = false;
    if (row.program == Program::panel) {
        const auto shown = testing_support::wait_for_windows("Zelk-i Control", env, 20s);
        ASSERT_TRUE(shown.ok) << shown.why << "\nexit " << program->stop(SIGKILL, 5s) << "\n" << program->err();
        // The mixer's settings are saved once its device is found; the window's as the panel ends.
        if (row.needs_host && (kind == Kind::full || kind == Kind::read_only || kind == Kind::read_only_file)) {
            EXPECT_TRUE(program->wait_for_stderr(file + " not saved (", 20s)) << program->err();
        } else if (row.needs_host) {
            EXPECT_TRUE(replaced = renames.wait_for(saved_name, 20s)) << program->err();
        }
        status = program->stop(SIGTERM, 10s);
    } else {
        status = program->wait(30s);
        if (status == -1) {
            EXPECT_NE(program->stop(SIGTERM, 5s), -1) << "SIGTERM does not end it either";
        }
    }
    const std::string& said = program->err();

    switch (kind) {
    case Kind::full:
    case Kind::read_only:
    case Kind::read_only_file:
        EXPECT_EQ(status, row.failed_status) << said;
        EXPECT_NE(said.find(file + (kind == Kind::read_only_file ? " not saved (it is read-only)" : " not saved (")), std::string::npos) << said;
        EXPECT_EQ(read_file(file), row.old) << "the old file is whole";
        break;
    case Kind::fifo:
    case Kind::folder:
        EXPECT_EQ(status, kind == Kind::fifo ? row.refused_status : row.folder_status) << said;
        EXPECT_NE(said.find(file), std::string::npos) << said;
        // Never opened for writing nor replaced: where the program went on, kept aside as it was.
        EXPECT_TRUE(kind == Kind::fifo ? is_fifo(file) || is_fifo(file + ".damaged") : is_folder(file) || is_folder(file + ".damaged"));
        break;
    case Kind::link:
    case Kind::link_to_nothing:
        EXPECT_EQ(status, 0) << said;
        EXPECT_TRUE(is_link(file)) << "the link stays a link";
        EXPECT_TRUE((replaced || renames.wait_for(saved_name, 0ms))) << "the file it points at is replaced, or made";
        EXPECT_EQ(said.find("not saved"), std::string::npos) << said;
        EXPECT_EQ(said.find("refused"), std::string::npos) << said;
        EXPECT_FALSE(is_link(file + ".damaged")) << "nothing is kept aside";
        break;
    }
    EXPECT_EQ(temporaries_under(dir), std::vector<std::string> {}) << "no temporary file is left behind";
}

INSTANTIATE_TEST_SUITE_P(EveryProgramEverySavedFile, SavedFilesTest, ::testing::ValuesIn(all_params()), ParamName);

} // namespace
