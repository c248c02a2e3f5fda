// The EAP descriptions built into the program for the two products with a mixer: two rate
// modes (low and mid) alike, 16 routes, one transmit and one receive stream channel, two mixers
// of eight channels. Built-in descriptions carry no VER: they are never taken for stored ones.

#include "EapDescription.h"

namespace mixer {

namespace {

// loadDescription reads this text like any other description. MODE IDs 0 and 1 set two rate-mode
// bits in rateModes. NUM_ROUTES 16 gives routes, activeRouter and diroutRoutes 16 entries each,
// read as hex tokens from ROUTES and DIROUT_ROUTES. One transmit plus one receive channel makes tx
// + rx = 2, so CHANNEL IDs 0 and 1 are filled, which are the ones writeDescription writes back.
// With no VER, the text never passes hasVersion; once stored through writeDescription, it gains
// VER VERSION 1.
const char* const product4 = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<EAP_DESC>
  <CURR_CFG>
    <MODE ID="0">
      <ROUTER NUM_ROUTES="16" ROUTES="40b0 41b1 06b2 07b3 4020 4121 0622 0723 b024 b125 b226 b327 2040 2141 2206 2307 " DIROUT_ROUTES="40b0 41b1 06b2 07b3 4020 4121 0622 0723 b024 b125 b226 b327 b040 b141 b206 b307 "/>
      <STRM_CFG NUM_TX_ISOC_CH="1" NUM_RX_ISOC_CH="1">
        <CHANNEL ID="0" NUM_AUDIO_SEQ="4" NUM_MIDI_SEQ="0" NAMES="Analog 1\\Analog 2\\SPDIF L\\SPDIF R\\" AC3_CAPS="0"/>
        <CHANNEL ID="1" NUM_AUDIO_SEQ="4" NUM_MIDI_SEQ="0" NAMES="Main L\\Main R\\DAW Return 3\\DAW Return 4\\" AC3_CAPS="0"/>
      </STRM_CFG>
    </MODE>
    <MODE ID="1">
      <ROUTER NUM_ROUTES="16" ROUTES="40b0 41b1 06b2 07b3 4020 4121 0622 0723 b024 b125 b226 b327 2040 2141 2206 2307 " DIROUT_ROUTES="40b0 41b1 06b2 07b3 4020 4121 0622 0723 b024 b125 b226 b327 b040 b141 b206 b307 "/>
      <STRM_CFG NUM_TX_ISOC_CH="1" NUM_RX_ISOC_CH="1">
        <CHANNEL ID="0" NUM_AUDIO_SEQ="4" NUM_MIDI_SEQ="0" NAMES="Analog 1\\Analog 2\\SPDIF L\\SPDIF R\\" AC3_CAPS="0"/>
        <CHANNEL ID="1" NUM_AUDIO_SEQ="4" NUM_MIDI_SEQ="0" NAMES="Main L\\Main R\\DAW Return 3\\DAW Return 4\\" AC3_CAPS="0"/>
      </STRM_CFG>
    </MODE>
  </CURR_CFG>
  <MIXERS NUM_MIXERS="2">
    <MIXER ID="0" NAME="Analog" DESCRIPTION="Analog 1/2 Mix" NUM_CHANNELS="8" MUTES="0000" WAS_MUTED="0000" SOLOS="0000" DIRECT_OUT="0"
           DIROUT_ROUTES_LOW="12 13 " DIROUT_ROUTES_MID="12 13 " DIROUT_ROUTES_HIGH="12 13 ">
      <CHANNEL ID="0" NAME="Analog&#10;1 In" GAIN="101" PAN="0" PEAK_ID="4" X_OFFSET="5"/>
      <CHANNEL ID="1" NAME="Analog&#10;2 In" GAIN="101" PAN="0" PEAK_ID="5" X_OFFSET="62"/>
      <CHANNEL ID="2" NAME="SPDIF L&#10;In" GAIN="101" PAN="0" PEAK_ID="6" X_OFFSET="119"/>
      <CHANNEL ID="3" NAME="SPDIF R&#10;In" GAIN="101" PAN="0" PEAK_ID="7" X_OFFSET="176"/>
      <CHANNEL ID="4" NAME="Main L" GAIN="101" PAN="0" PEAK_ID="8" X_OFFSET="239"/>
      <CHANNEL ID="5" NAME="Main R" GAIN="101" PAN="0" PEAK_ID="9" X_OFFSET="296"/>
      <CHANNEL ID="6" NAME="DAW&#10;Return 3" GAIN="101" PAN="0" PEAK_ID="10" X_OFFSET="353"/>
      <CHANNEL ID="7" NAME="DAW&#10;Return 4" GAIN="101" PAN="0" PEAK_ID="11" X_OFFSET="410"/>
      <MASTER NAME="Analog&#10;Output" GAIN="101" MUTING="0" PEAK_ID0="12" PEAK_ID1="13" X_OFFSET="475"/>
      <LABEL ID="0" NAME="Inputs" X_OFFSET="70"/>
      <LABEL ID="1" NAME="DAW" X_OFFSET="300"/>
    </MIXER>
    <MIXER ID="1" NAME="S/PDIF" DESCRIPTION="S/PDIF Mix" NUM_CHANNELS="8" MUTES="0000" WAS_MUTED="0000" SOLOS="0000" DIRECT_OUT="0"
           DIROUT_ROUTES_LOW="14 15 " DIROUT_ROUTES_MID="14 15 " DIROUT_ROUTES_HIGH="14 15 ">
      <CHANNEL ID="0" NAME="Analog&#10;1 In" GAIN="101" PAN="0" PEAK_ID="4" X_OFFSET="5"/>
      <CHANNEL ID="1" NAME="Analog&#10;2 In" GAIN="101" PAN="0" PEAK_ID="5" X_OFFSET="62"/>
      <CHANNEL ID="2" NAME="SPDIF L&#10;In" GAIN="101" PAN="0" PEAK_ID="6" X_OFFSET="119"/>
      <CHANNEL ID="3" NAME="SPDIF R&#10;In" GAIN="101" PAN="0" PEAK_ID="7" X_OFFSET="176"/>
      <CHANNEL ID="4" NAME="Main L" GAIN="101" PAN="0" PEAK_ID="8" X_OFFSET="239"/>
      <CHANNEL ID="5" NAME="Main R" GAIN="101" PAN="0" PEAK_ID="9" X_OFFSET="296"/>
      <CHANNEL ID="6" NAME="DAW&#10;Return 3" GAIN="101" PAN="0" PEAK_ID="10" X_OFFSET="353"/>
      <CHANNEL ID="7" NAME="DAW&#10;Return 4" GAIN="101" PAN="0" PEAK_ID="11" X_OFFSET="410"/>
      <MASTER NAME="S/PDIF&#10;Output" GAIN="101" MUTING="0" PEAK_ID0="14" PEAK_ID1="15" X_OFFSET="475"/>
      <LABEL ID="0" NAME="Inputs" X_OFFSET="70"/>
      <LABEL ID="1" NAME="DAW" X_OFFSET="300"/>
    </MIXER>
  </MIXERS>
</EAP_DESC>
)xml";

const char* const product6 = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<EAP_DESC>
  <CURR_CFG>
    <MODE ID="0">
      <ROUTER NUM_ROUTES="16" ROUTES="40b0 41b1 04b2 05b3 4020 4121 0422 0523 b024 b125 b226 b327 2040 2141 2204 2305 " DIROUT_ROUTES="40b0 41b1 04b2 05b3 4020 4121 0422 0523 b024 b125 b226 b327 b040 b141 b204 b305 "/>
      <STRM_CFG NUM_TX_ISOC_CH="1" NUM_RX_ISOC_CH="1">
        <CHANNEL ID="0" NUM_AUDIO_SEQ="4" NUM_MIDI_SEQ="0" NAMES="Mic/Inst\\Line\\SPDIF L\\SPDIF R\\" AC3_CAPS="0"/>
        <CHANNEL ID="1" NUM_AUDIO_SEQ="4" NUM_MIDI_SEQ="0" NAMES="Main L\\Main R\\DAW Return 3\\DAW Return 4\\" AC3_CAPS="0"/>
      </STRM_CFG>
    </MODE>
    <MODE ID="1">
      <ROUTER NUM_ROUTES="16" ROUTES="40b0 41b1 04b2 05b3 4020 4121 0422 0523 b024 b125 b226 b327 2040 2141 2204 2305 " DIROUT_ROUTES="40b0 41b1 04b2 05b3 4020 4121 0422 0523 b024 b125 b226 b327 b040 b141 b204 b305 "/>
      <STRM_CFG NUM_TX_ISOC_CH="1" NUM_RX_ISOC_CH="1">
        <CHANNEL ID="0" NUM_AUDIO_SEQ="4" NUM_MIDI_SEQ="0" NAMES="Mic/Inst\\Line\\SPDIF L\\SPDIF R\\" AC3_CAPS="0"/>
        <CHANNEL ID="1" NUM_AUDIO_SEQ="4" NUM_MIDI_SEQ="0" NAMES="Main L\\Main R\\DAW Return 3\\DAW Return 4\\" AC3_CAPS="0"/>
      </STRM_CFG>
    </MODE>
  </CURR_CFG>
  <MIXERS NUM_MIXERS="2">
    <MIXER ID="0" NAME="HP" DESCRIPTION="Headphone Mix" NUM_CHANNELS="8" MUTES="0000" WAS_MUTED="0000" SOLOS="0000" DIRECT_OUT="0"
           DIROUT_ROUTES_LOW="12 13 " DIROUT_ROUTES_MID="12 13 " DIROUT_ROUTES_HIGH="12 13 ">
      <CHANNEL ID="0" NAME="Mic/Inst&#10;In" GAIN="101" PAN="0" PEAK_ID="4" X_OFFSET="5"/>
      <CHANNEL ID="1" NAME="Line&#10;In" GAIN="101" PAN="0" PEAK_ID="5" X_OFFSET="62"/>
      <CHANNEL ID="2" NAME="SPDIF L&#10;In" GAIN="101" PAN="0" PEAK_ID="6" X_OFFSET="119"/>
      <CHANNEL ID="3" NAME="SPDIF R&#10;In" GAIN="101" PAN="0" PEAK_ID="7" X_OFFSET="176"/>
      <CHANNEL ID="4" NAME="Main L" GAIN="101" PAN="0" PEAK_ID="8" X_OFFSET="239"/>
      <CHANNEL ID="5" NAME="Main R" GAIN="101" PAN="0" PEAK_ID="9" X_OFFSET="296"/>
      <CHANNEL ID="6" NAME="DAW&#10;Return 3" GAIN="101" PAN="0" PEAK_ID="10" X_OFFSET="353"/>
      <CHANNEL ID="7" NAME="DAW&#10;Return 4" GAIN="101" PAN="0" PEAK_ID="11" X_OFFSET="410"/>
      <MASTER NAME="HP&#10;Output" GAIN="101" MUTING="0" PEAK_ID0="12" PEAK_ID1="13" X_OFFSET="475"/>
      <LABEL ID="0" NAME="Inputs" X_OFFSET="70"/>
      <LABEL ID="1" NAME="DAW" X_OFFSET="300"/>
    </MIXER>
    <MIXER ID="1" NAME="S/PDIF" DESCRIPTION="S/PDIF Mix" NUM_CHANNELS="8" MUTES="0000" WAS_MUTED="0000" SOLOS="0000" DIRECT_OUT="0"
           DIROUT_ROUTES_LOW="14 15 " DIROUT_ROUTES_MID="14 15 " DIROUT_ROUTES_HIGH="14 15 ">
      <CHANNEL ID="0" NAME="Mic/Inst&#10;In" GAIN="101" PAN="0" PEAK_ID="4" X_OFFSET="5"/>
      <CHANNEL ID="1" NAME="Line&#10;In" GAIN="101" PAN="0" PEAK_ID="5" X_OFFSET="62"/>
      <CHANNEL ID="2" NAME="SPDIF L&#10;In" GAIN="101" PAN="0" PEAK_ID="6" X_OFFSET="119"/>
      <CHANNEL ID="3" NAME="SPDIF R&#10;In" GAIN="101" PAN="0" PEAK_ID="7" X_OFFSET="176"/>
      <CHANNEL ID="4" NAME="Main L" GAIN="101" PAN="0" PEAK_ID="8" X_OFFSET="239"/>
      <CHANNEL ID="5" NAME="Main R" GAIN="101" PAN="0" PEAK_ID="9" X_OFFSET="296"/>
      <CHANNEL ID="6" NAME="DAW&#10;Return 3" GAIN="101" PAN="0" PEAK_ID="10" X_OFFSET="353"/>
      <CHANNEL ID="7" NAME="DAW&#10;Return 4" GAIN="101" PAN="0" PEAK_ID="11" X_OFFSET="410"/>
      <MASTER NAME="S/PDIF&#10;Output" GAIN="101" MUTING="0" PEAK_ID0="14" PEAK_ID1="15" X_OFFSET="475"/>
      <LABEL ID="0" NAME="Inputs" X_OFFSET="70"/>
      <LABEL ID="1" NAME="DAW" X_OFFSET="300"/>
    </MIXER>
  </MIXERS>
</EAP_DESC>
)xml";

} // namespace

// Never returns null: an unknown product gets a text whose first character is NUL, which
// builtInDescription turns into nullptr. Blender passes product_id & 0x3FF.
const char* builtInDescriptionText(int productId)
{
    // Only two products have a text. Both describe two mixers of eight channels and differ in some
    // route entries, the input names and the first mixer's names.
    switch (productId) {
    // Mixers named "Analog" and "S/PDIF"; inputs start with Analog 1 and 2.
    case 4:
        return product4;
    // Mixers named "HP" and "S/PDIF"; inputs start with Mic/Inst and Line.
    case 6:
        return product6;
    // Any other product has no built-in description, so loadSettings ends with an empty source.
    default:
        return "";
    }
}

} // namespace mixer
