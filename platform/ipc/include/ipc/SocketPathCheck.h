#pragma once
// Before a listening socket is bound at a path, what is already there decides what may be done:
// nothing, or a socket that no process serves any more, makes way; a socket that a process still
// listens on, or any file that is not a socket, is kept, and the caller is told what it is.
// Every program of the package that listens on a Unix socket checks its path here, so none of
// them removes a file that a user named by mistake, and its folder first, so none binds in a
// folder another user could put a socket in (ipc/SocketTrust.h).

#include "ipc/SocketTrust.h"
#include "ipc/UniqueFd.h"

#include <string>
#include <sys/types.h>

namespace ipc {

enum class SocketPathState {
    free,         // nothing there, or a socket left by a listener that ended (now removed)
    in_use,       // a socket that a process listens on
    not_a_socket, // a file of another kind (a directory, a regular file, a link...): kept
    unknown,      // the path could not be looked at, or a stale socket not removed
    bad_folder,   // the folder is not to be listened in, or cannot be made: nothing looked at
};

struct SocketPathCheck {
    SocketPathState state = SocketPathState::free;
    // An errno value for the state: 0 (free), EADDRINUSE (in use), EEXIST (not a socket), EPERM
    // (a folder not trusted), else what failed.
    int error = 0;
    // What is there, for a message: "a directory", "a regular file", "a socket"...
    std::string kind;
    // With in_use: the process that listens there (0 when it cannot be known) and its program
    // name (empty when unknown).
    pid_t holder = 0;
    std::string holder_name;
    // With unknown: what could not be done ("look at", "remove the stale socket"...).
    std::string failed_step;
    // With bad_folder: the folder and why, as the clients say it ("the socket folder /tmp/zelkfw-1000
    // belongs to user 1002, not to you").
    std::string folder_reason;

    bool is_free() const { return state == SocketPathState::free; }
    // "zelkfw-kerneld (pid 1234)", or "another process" when the holder cannot be known.
    std::string holder_text() const;
    // One sentence naming `path` and what is there, e.g. "/run/k.sock is a directory, not a
    // socket", or "cannot listen at /run/k.sock: " and the folder's reason. Empty when the path
    // is free.
    std::string describe(const std::string& path) const;
};

// Looks at `path` without following a symbolic link and clears it for bind(): a socket that
// refuses connections is removed. Anything else is left as it is and reported.
SocketPathCheck clear_socket_path(const std::string& path);

// Binds a Unix stream socket of `flags` (SOCK_CLOEXEC, SOCK_NONBLOCK) at `path` and listens on
// it with `backlog`, once its folder is had (make_private_parent, as `naming` asks: made private
// when missing, else refused unless this user's alone, or named by the user) and clear_socket_path
// has made way. Nothing is made in a folder refused. The check, the bind and the listen are
// done holding a lock file beside the socket (PATH.lock, removed again), which every listener of
// the package takes: no start looks at the path while another is between its bind and its listen,
// when its socket refuses connections as a stale one does. Returns the listening descriptor; else
// an invalid one, with *check saying what is at the path or what failed (another start under way
// there is `in_use`).
UniqueFd listen_at(const std::string& path, SocketNaming naming, int flags, int backlog, SocketPathCheck* check);

// The socket file a listener made with listen_at, known by its device and inode: at its end a
// listener removes that file only, never one that another listener put at the path after this
// one's was removed (by a user, say). Every listener of the package removes its socket so.
struct OwnSocketFile {
    std::string path; // empty: nothing to remove
    dev_t device = 0;
    ino_t inode = 0;
};
// The file at `path` now: taken right after listen_at made it.
OwnSocketFile own_socket_file(const std::string& path);
// Removes `own.path` when the file there is still `own`.
void remove_own_socket_file(const OwnSocketFile& own);

// What a file of this lstat mode is, with its article: "a regular file", "a FIFO"...
const char* file_kind(mode_t mode);

} // namespace ipc
