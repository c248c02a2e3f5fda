/*
 * Defines the meta-class for the abstract NotificationPort class, under OSObject.
 */
#include <kern/NotificationPort.h>

namespace kern {

OSDefineMetaClassAndAbstractStructors(NotificationPort, OSObject)

} // namespace kern
