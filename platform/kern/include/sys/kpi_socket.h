#pragma once
// Kernel sockets, local (PF_LOCAL) stream sockets only. Errors come back as the original
// platform's errno numbers (ECONNREFUSED 61, ENOENT 2; others as the host reports them).
//
// Addresses use the platform's kernel layout, declared here: a length byte, a family byte and a
// path of at most 104 bytes. Paths are resolved under kern::set_local_socket_root() when one is
// set (kern/LocalSockets.h), so tests and the daemon can keep the kernel's "/var/run/..." names
// inside a directory of their own. Do not include <sys/un.h> in the same file.

#include <sys/socket.h>

typedef int errno_t;
typedef struct kern_socket* socket_t;
typedef void (*sock_upcall)(socket_t so, void* cookie, int waitf);

struct sockaddr_un {
    unsigned char sun_len;    // bytes used, family and length bytes included
    unsigned char sun_family; // AF_LOCAL (1)
    char sun_path[104];       // NUL-terminated unless it fills the field
};

// Error numbers this layer can report by name on the original platform.
constexpr errno_t kKernErrNoEntry = 2;            // ENOENT
constexpr errno_t kKernErrConnectionRefused = 61; // ECONNREFUSED

errno_t sock_socket(int domain, int type, int protocol, sock_upcall callback, void* cookie, socket_t* new_so);
// Connects without waiting: a listener whose queue is full refuses at once
// (kKernErrConnectionRefused), as on the original platform. `flags` ignored.
errno_t sock_connect(socket_t so, const struct sockaddr* to, int flags);
void sock_close(socket_t so);
