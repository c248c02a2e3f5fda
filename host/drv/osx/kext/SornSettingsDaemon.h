#pragma once
// Where the outside settings daemon listens. The driver only connects there and closes, to wake
// it. The path follows the kernel's one rule for both ends (kern::settings_daemon_socket_path()).

#include <cstddef>

// Writes the path, NUL-terminated and cut to fit, into `buffer`; returns `buffer`.
const char* SornSettingsDaemonSocketPath(char* buffer, size_t size);
