#pragma once
// A client process as the kernel sees it: one per connection of a user process to the kernel
// host. The bridge creates it when the process connects and keeps one reference until the
// process has gone; user clients opened by the process receive it in initWithTask and may retain
// it. Immutable after creation, so any thread may read it.

#include <libkern/c++/OSObject.h>

#include <string>
#include <sys/types.h>

namespace kern {

class Task : public OSObject {
    OSDeclareDefaultStructors(Task);

public:
    // Retained for the caller; `name` is the process name shown in trace lines (null: "").
    static Task* create(pid_t pid, const char* name);

    pid_t pid() const { return m_pid; }
    const char* name() const { return m_name.c_str(); }

private:
    pid_t m_pid = 0;
    std::string m_name;
};

} // namespace kern
