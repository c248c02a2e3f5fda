#pragma once
// Where the outside settings daemon listens. The driver only connects there and closes, to wake
// it. Rule (the daemon uses the same one): $ZELKFW_SETTINGSD_SOCKET; else
// $XDG_RUNTIME_DIR/zelkfw/settingsd.sock; else /tmp/zelkfw-<uid>/settingsd.sock.

#include <cstddef>

// Writes the path, NUL-terminated and cut to fit, into `buffer`; returns `buffer`.
const char* SornSettingsDaemonSocketPath(char* buffer, size_t size);
