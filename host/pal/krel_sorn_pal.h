#pragma once
// The device access kit (krel::sorn): include this to use it.
//
// Foundations: the exception tree, the object graph with counted references, the process lock
// and the kit's clock, firmware image files.

#include "krel_exception.h"
#include "krel_from_string.h"
#include "krel_sorn_base.h"
#include "krel_sorn_firmware_file.h"
#include "krel_sorn_firmware_records.h"
#include "krel_sorn_mutex.h"
#include "krel_sorn_os_clock.h"
#include "krel_sorn_pal_osx.h"
#include "krel_sorn_reference.h"
#include "krel_sorn_xptn.h"
#include "krel_types.h"
