#pragma once
// The one writer of every file a program writes, the mirror of the guarded reader.
//
// A whole file (settings, a setup, a download, a report, a package record) is replaced, never
// rewritten in place: the new content goes to a temporary file of a name never used before in the
// same folder, every write and the close are checked, the data is synced, the temporary is renamed
// over the old file and the folder is synced. On any failure (a full disk, a file-size limit, a
// read-only folder) the old file stays whole, the temporary is removed, and the reason is given.
// - the old file's permissions are kept (a new file gets 0666 less the umask);
// - a file its user cannot write (mode 0444, another user's) is kept: "it is read-only";
// - a path that is a symbolic link is written through to what it points at (as people keep their
//   dotfiles), the link itself stays; a link to nothing names the file to make there;
// - a folder, a FIFO, a socket or a device at the path is refused without being opened;
// - the temporaries of earlier saves of the file that never finished (".NAME.PID-N-RANDOM.tmp"
//   whose process is gone: a kill -9, a power cut) are removed; a live process's are not.
// A file-size limit fails the write with its reason instead of ending the program: the signal it
// raises is held back on the writing thread while it writes, and taken if it came.
//
// A file appended to (a log, the alert record) opens through the same checks as the reader: a
// regular file or a new one, never a FIFO or a device, opened without blocking.
//
// Paths are bytes, as the system takes them: a name that is not UTF-8 is written where it says.
//
// Threads: any.

#include <functional>
#include <string>
#include <sys/types.h>

namespace zelk::files {

// Replaces the file at `path` with `bytes`; empty when it was written, else why it was not.
std::string write_file(const std::string& path, const std::string& bytes);
// The same in two steps, for bytes that take long to make (a download from a device): the
// temporary is made beside the file first, so a file that cannot be written is known before
// `make` runs; then its bytes are written and put in place. What `make` throws removes the
// temporary and goes on to the caller.
std::string write_file(const std::string& path, const std::function<std::string()>& make);

// Makes the folder `folder` and its missing parents with `mode` (less the umask); empty when it is
// there, else why not.
std::string make_folders(const std::string& folder, mode_t mode);

// "<path> not saved (<error>)": how each program names a file it could not write, once.
std::string not_saved(const std::string& path, const std::string& error);

// A file opened for appending: `fd` (blocking, close-on-exec, owned by the caller) or, at -1,
// `error` saying why not.
struct Appending {
    int fd = -1;
    std::string error;
};
// Opens the regular file at `path` for appending, making it with `mode` (less the umask) when
// nothing is there.
Appending open_for_appending(const std::string& path, mode_t mode);

} // namespace zelk::files
