/*
 * Asserts that a knob set is usable: delays within the knob limit, clock deviation within 1000 ppm
 * either way, progress words only with a nonzero loader delay, stopped progress only with progress
 * words, and a global section size of 0 or from 24 up to the register map's full size.
 */
#include <sim/mixer/MixerKnobs.h>

#include <sim/mixer/FirmwareLoaderMap.h>
#include <sim/mixer/SornRegisterMap.h>

#include "SimAssert.h"

#include <cstring>

namespace sim {

void MixerKnobs::check() const
{
    SIM_ASSERT(accept_delay_ms <= kKnobDelayLimit_ms);
    SIM_ASSERT(lock_delay_ms <= kKnobDelayLimit_ms);
    SIM_ASSERT(clock_ppm >= -1000 && clock_ppm <= 1000);
    SIM_ASSERT(loader_command_delay_ms <= kKnobDelayLimit_ms);
    SIM_ASSERT(eap_command_delay_ms <= kKnobDelayLimit_ms);
    SIM_ASSERT(loader_progress_words <= loader::kProgressStepsLimit);
    SIM_ASSERT(loader_progress_words == 0 || loader_command_delay_ms > 0);
    SIM_ASSERT(!loader_stops_progress || loader_progress_words > 0);
    SIM_ASSERT(global_section_quadlets == 0
               || (global_section_quadlets >= 24 && global_section_quadlets <= sorn::kGlobalSectionQuadlets));
    SIM_ASSERT(std::strlen(kLongChannelName) == 32);
}

} // namespace sim
