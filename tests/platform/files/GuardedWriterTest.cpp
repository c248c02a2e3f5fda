// The guarded writer over each kind of thing that can stand at a path and each way a write can
// fail: a file is replaced whole or left whole, nothing it is given can block it, and no
// temporary file is left behind.

#include "TempFolder.h"

#include <zelk/files/GuardedFile.h>
#include <zelk/files/GuardedWriter.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace zelk::files;
using files_test::TempFolder;

std::vector<std::string> names_in(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

constexpr const char* kOld = "the old content\n";
const std::string kNew(8192, 'n'); // larger than the 4 KiB file-size limit below

// The ids of an ordinary user, for a test run as root: a file read-only to its user is writable
// to root, so the writer runs as this user where the test runs as root (the test machine and CI).
constexpr uid_t kOrdinaryUser = 65534;
constexpr gid_t kOrdinaryGroup = 65534;

// What a forked child wrote on its end of a pipe, to its end; the read end is closed.
std::string read_report(int fd)
{
    std::string said;
    char buffer[256];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        said.append(buffer, size_t(got));
    ::close(fd);
    return said;
}

// Runs `as_user` in a child, as the ordinary user when the test runs as root (with the folder
// given to that user, after `as_root` ran), and gives back what it returned, or why it could not
// run.
std::string in_child_as_user(const std::string& folder, const std::function<void()>& as_root,
                             const std::function<std::string()>& as_user)
{
    int report[2];
    if (::pipe(report) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child < 0)
        return "no child";
    if (child == 0) {
        ::close(report[0]);
        std::string said = "the ordinary user's ids cannot be taken";
        if (::geteuid() == 0) {
            as_root();
            if (::chown(folder.c_str(), kOrdinaryUser, kOrdinaryGroup) != 0 || ::setgroups(0, nullptr) != 0
                || ::setgid(kOrdinaryGroup) != 0 || ::setuid(kOrdinaryUser) != 0) {
                (void)!::write(report[1], said.data(), said.size());
                ::_exit(1);
            }
        }
        said = as_user();
        (void)!::write(report[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string said = read_report(report[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        said += " (the child did not end well)";
    return said;
}

struct Case {
    const char* what;
    std::function<void(const std::string& folder, const std::string& path)> make;
    const char* error;                 // "" when the write succeeds
    const char* written_at;            // where the new content lands, relative to the folder
    std::vector<std::string> names;    // what the folder holds afterwards
    bool made_by_root = false;         // `make` runs as root (only where the test runs as root)
};

const Case kCases[] = {
    { "nothing", [](const std::string&, const std::string&) { }, "", "file", { "file" } },
    { "a regular file", [](const std::string&, const std::string& p) { files_test::write_file(p, kOld); }, "", "file", { "file" } },
    { "a link to a file: written through, the link kept",
      [](const std::string& f, const std::string& p) { files_test::write_file(f + "/target", kOld); (void)::symlink("target", p.c_str()); },
      "", "target", { "file", "target" } },
    { "a link to a link to nothing: the file it names is made",
      [](const std::string& f, const std::string& p) { (void)::symlink("middle", p.c_str()); (void)::symlink((f + "/target").c_str(), (f + "/middle").c_str()); },
      "", "target", { "file", "middle", "target" } },
    { "a link to a file not made yet, in a folder of its own: made there, the link kept",
      [](const std::string& f, const std::string& p) { ::mkdir((f + "/kept").c_str(), 0700); (void)::symlink("kept/target", p.c_str()); },
      "", "kept/target", { "file", "kept" } },
    { "a file of mode 0444: read-only to its user, kept",
      [](const std::string&, const std::string& p) { files_test::write_file(p, kOld); ::chmod(p.c_str(), 0444); }, "it is read-only", "",
      { "file" } },
    { "a link to a file of mode 0444: kept",
      [](const std::string& f, const std::string& p) { files_test::write_file(f + "/target", kOld); ::chmod((f + "/target").c_str(), 0444); (void)::symlink("target", p.c_str()); },
      "it is read-only", "", { "file", "target" } },
    { "another user's file of mode 0644 in the user's folder: kept, still theirs",
      [](const std::string&, const std::string& p) { files_test::write_file(p, kOld); ::chmod(p.c_str(), 0644); }, "it is read-only", "",
      { "file" }, true },
    { "a FIFO: refused without blocking", [](const std::string&, const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "it is a FIFO", "",
      { "file" } },
    { "a folder", [](const std::string&, const std::string& p) { ::mkdir(p.c_str(), 0700); }, "it is a folder", "", { "file" } },
    { "a link to a device", [](const std::string&, const std::string& p) { (void)::symlink("/dev/null", p.c_str()); }, "it is a device", "",
      { "file" } },
    { "a folder that does not exist", [](const std::string& f, const std::string&) { ::rmdir(f.c_str()); },
      "a temporary file cannot be made beside it (No such file or directory)", "", {} },
};

// Each case as an ordinary user would meet it (see in_child_as_user).
TEST(GuardedWriterTest, ReplacesARegularFileWholeAndRefusesAnythingElse)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.made_by_root && ::geteuid() != 0)
            continue; // another user's file needs root to make
        TempFolder folder;
        const std::string path = folder.at("file");
        const auto no_make = [](const std::string&, const std::string&) { };
        const auto& make_as_root = c.made_by_root ? c.make : no_make;
        const auto& make_as_user = c.made_by_root ? no_make : c.make;
        const std::string error = in_child_as_user(
            folder.path(), [&] { make_as_root(folder.path(), path); },
            [&] {
                make_as_user(folder.path(), path);
                return write_file(path, kNew);
            });
        EXPECT_EQ(error, c.error);
        if (*c.written_at != '\0') {
            EXPECT_EQ(read_file(folder.at(c.written_at), kNew.size()).bytes, kNew);
        }
        struct stat status {};
        if (*c.error != '\0' && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            EXPECT_EQ(read_file(path, 1024).bytes, kOld) << "the file is kept as it was";
            EXPECT_EQ(status.st_uid, c.made_by_root ? 0u : ::geteuid() == 0 ? kOrdinaryUser : ::geteuid());
        }
        EXPECT_EQ(names_in(folder.path()), c.names) << "no temporary file is left behind";
    }
}

// A save cut short (kill -9, a power cut) leaves its temporary: the next save of that file removes
// it when the process that made it is gone, and leaves one of a live process (a save going on;
// here the test's own process, another user's too where the test runs as root) and another
// file's alone.
TEST(GuardedWriterTest, ASaveRemovesItsFilesTemporariesWhoseMakerIsGone)
{
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string live = std::to_string(::getpid());
    const std::string dead = std::to_string(gone);
    const std::vector<std::string> temporaries = {
        ".file." + dead + "-0-123456.tmp",  // a save cut short: removed
        ".file." + dead + "-7-1.tmp",       // another: removed
        ".file." + live + "-0-42.tmp",      // a save going on
        ".other." + dead + "-0-1.tmp",      // another file's
        ".file." + dead + "-x-1.tmp",       // no temporary's name
        ".file." + dead + ".tmp",           // nor this
    };
    TempFolder folder;
    const std::string path = folder.at("file");
    const std::string error = in_child_as_user(folder.path(), [] { }, [&] {
        files_test::write_file(path, kOld);
        for (const std::string& name : temporaries)
            files_test::write_file(folder.at(name), "cut");
        return write_file(path, kNew);
    });
    EXPECT_EQ(error, "");
    std::vector<std::string> kept(temporaries.begin() + 2, temporaries.end());
    kept.push_back("file");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(folder.path()), kept);
    EXPECT_EQ(read_file(path, kNew.size()).bytes, kNew);
}

TEST(GuardedWriterTest, KeepsTheOldFilesPermissionsAndGivesANewOneTheUmasks)
{
    TempFolder folder;
    const std::string path = folder.at("file");
    files_test::write_file(path, kOld);
    ::chmod(path.c_str(), 0640);
    ASSERT_EQ(write_file(path, kNew), "");
    EXPECT_EQ(mode_of(path), 0640u);

    const mode_t before = ::umask(022);
    EXPECT_EQ(write_file(folder.at("new"), kNew), "");
    ::umask(before);
    EXPECT_EQ(mode_of(folder.at("new")), 0644u);
}

// In two steps, the temporary stands before the bytes are made: a file that cannot be made is
// refused without making them, and what making them throws removes the temporary and leaves the
// old file whole.
TEST(GuardedWriterTest, TheTemporaryIsMadeBeforeTheBytesAndAFailureToMakeThemLeavesTheOldFile)
{
    struct Refused {};
    const struct {
        const char* what;
        bool folder_gone;
        bool throws;
        const char* error;
        const char* content; // what the file holds afterwards; null: there is none
    } cases[] = {
        { "written", false, false, "", "new" },
        { "no folder to make it in", true, false, "a temporary file cannot be made beside it (No such file or directory)", nullptr },
        { "the bytes cannot be made", false, true, "", kOld },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string path = folder.at("file");
        files_test::write_file(path, kOld);
        if (c.folder_gone) {
            ::unlink(path.c_str());
            ::rmdir(folder.path().c_str());
        }
        std::vector<std::string> beside; // what the folder holds while the bytes are made
        bool made = false;
        bool thrown = false;
        std::string error;
        try {
            error = write_file(path, [&]() -> std::string {
                made = true;
                beside = names_in(folder.path());
                if (c.throws)
                    throw Refused {};
                return "new";
            });
        } catch (const Refused&) {
            thrown = true;
        }
        EXPECT_EQ(thrown, c.throws) << "what making the bytes throws goes on to the caller";
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(made, !c.folder_gone);
        if (made) {
            ASSERT_EQ(beside.size(), 2u) << "the file and its temporary";
            EXPECT_EQ(beside[0].rfind(".file.", 0), 0u) << beside[0];
        }
        EXPECT_EQ(read_file(path, 1024).bytes, c.content != nullptr ? c.content : "");
        if (!c.folder_gone) {
            EXPECT_EQ(names_in(folder.path()), std::vector<std::string> { "file" }) << "no temporary file is left behind";
        }
    }
}

// A write that fails part way, in a child so that the limit and the signal stay its own: the
// signal at its default would end the program; the writer takes it as a failed write.
TEST(GuardedWriterTest, AFileSizeLimitLeavesTheOldFileWholeWithItsReasonAndTheProgramAlive)
{
    TempFolder folder;
    const std::string path = folder.at("file");
    files_test::write_file(path, kOld);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit { 4096, 4096 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string error = write_file(path, kNew);
        (void)!::write(report[1], error.data(), error.size());
        ::_exit(0);
    }
    ::close(report[1]);
    const std::string error = read_report(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(error, "it cannot be written (File too large)");
    EXPECT_EQ(read_file(path, 1024).bytes, kOld);
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string> { "file" });
    EXPECT_EQ(not_saved(path, error), path + " not saved (it cannot be written (File too large))");
}

// A full file system: a small tmpfs, which only root can mount (the test machine and CI run as
// root); the file-size limit above covers the short write elsewhere.
TEST(GuardedWriterTest, AFullFileSystemLeavesTheOldFileWholeWithItsReason)
{
    TempFolder folder;
    if (::mount("zelk-full", folder.path().c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "a small file system needs root to mount it";
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount { folder.path() };
    const std::string path = folder.at("file");
    files_test::write_file(path, kOld);
    EXPECT_EQ(write_file(path, std::string(128 * 1024, 'f')), "it cannot be written (No space left on device)");
    EXPECT_EQ(read_file(path, 1024).bytes, kOld);
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string> { "file" });
}

TEST(GuardedWriterTest, AReadOnlyFolderLeavesTheOldFileWhole)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into a read-only folder; the full file system stands for it";
    TempFolder folder;
    const std::string path = folder.at("file");
    files_test::write_file(path, kOld);
    ::chmod(folder.path().c_str(), 0500);
    EXPECT_EQ(write_file(path, kNew), "a temporary file cannot be made beside it (Permission denied)");
    ::chmod(folder.path().c_str(), 0700);
    EXPECT_EQ(read_file(path, 1024).bytes, kOld);
}

TEST(GuardedWriterTest, AppendsOnlyToARegularFileOrANewOneWithoutBlocking)
{
    const struct {
        const char* what;
        std::function<void(const std::string& path)> make;
        const char* error;
    } cases[] = {
        { "nothing", [](const std::string&) { }, "" },
        { "a regular file", [](const std::string& p) { files_test::write_file(p, kOld); }, "" },
        { "a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "it is a FIFO" },
        { "a folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, "it is a folder" },
        { "a link to a device", [](const std::string& p) { (void)::symlink("/dev/null", p.c_str()); }, "it is a device" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string path = folder.at("log");
        c.make(path);
        const std::string before = read_file(path, 1024).bytes;
        const Appending log = open_for_appending(path, 0600);
        EXPECT_EQ(log.error, c.error);
        EXPECT_EQ(log.fd >= 0, *c.error == '\0');
        if (log.fd < 0)
            continue;
        EXPECT_EQ(::fcntl(log.fd, F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);
        EXPECT_EQ(::write(log.fd, "line\n", 5), 5);
        ::close(log.fd);
        EXPECT_EQ(read_file(path, 1024).bytes, before + "line\n");
    }
}

} // namespace
