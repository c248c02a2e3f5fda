// The kit's portable pieces that sit beside the object graph: the scoped POSIX mutex.
#include "krel_sorn_mutex.h"

#include "krel_sorn_xptn.h"

namespace krel::sorn {

mutex::mutex(pthread_mutex_t* pthread_mutex)
    : m_pthread_mutex(pthread_mutex)
{
    KREL_THROW_IF(xptn_resource, pthread_mutex_lock(m_pthread_mutex) != 0);
}

mutex::~mutex() { pthread_mutex_unlock(m_pthread_mutex); }

} // namespace krel::sorn
