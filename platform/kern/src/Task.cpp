/*
 * Creates a Task holding a process id and name, or null when init fails; a null name becomes
 * empty.
 */
#include <kern/Task.h>

namespace kern {

OSDefineMetaClassAndStructors(Task, OSObject)

Task* Task::create(pid_t pid, const char* name)
{
    Task* task = OSTypeAlloc(Task);
    if (!task->init()) {
        task->release();
        return nullptr;
    }
    task->m_pid = pid;
    task->m_name = name ? name : "";
    return task;
}

} // namespace kern
