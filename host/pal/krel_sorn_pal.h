#pragma once
// The device access kit (krel::sorn): include this to use it.
//
// Foundations: the exception tree, the object graph with counted references, the process lock,
// the kit's clock, firmware image files; the device object with its direct register access and
// the firmware loader protocol; the bus and system objects with their templates, the
// notification thread and the records shared with the driver.

#include "krel_exception.h"
#include "krel_from_string.h"
#include "krel_sorn_base.h"
#include "krel_sorn_bus.h"
#include "krel_sorn_firmware_file.h"
#include "krel_sorn_firmware_loader.h"
#include "krel_sorn_firmware_records.h"
#include "krel_sorn_ioctl.h"
#include "krel_sorn_log.h"
#include "krel_sorn_mutex.h"
#include "krel_sorn_os_clock.h"
#include "krel_sorn_pal_bus_osx.h"
#include "krel_sorn_pal_device.h"
#include "krel_sorn_pal_fwlib.h"
#include "krel_sorn_pal_osx.h"
#include "krel_sorn_pal_system_osx.h"
#include "krel_sorn_reference.h"
#include "krel_sorn_system.h"
#include "krel_sorn_xptn.h"
#include "krel_types.h"
