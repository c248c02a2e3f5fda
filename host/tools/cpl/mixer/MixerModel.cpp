/*
 * Holds the fader table and its conversion to linear gain, the model's reset and the bounded copy
 * into its fixed char fields.
 */
#include "MixerModel.h"

#include <cmath>
#include <cstring>

namespace mixer {

const float gainTableDb[kMaxGainIndex + 1] = {
    -100.0f, -80.7f, -68.6f, -61.5f, -56.5f, -52.7f, -49.5f, -46.8f, -44.5f, -42.5f,
    -40.6f, -38.97f, -37.45f, -36.06f, -34.78f, -33.58f, -32.46f, -31.4f, -30.41f, -29.47f,
    -28.58f, -27.73f, -26.92f, -26.15f, -25.41f, -24.7f, -24.02f, -23.37f, -22.74f, -22.13f,
    -21.54f, -20.97f, -20.42f, -19.88f, -19.36f, -18.86f, -18.37f, -17.89f, -17.43f, -16.98f,
    -16.54f, -16.11f, -15.69f, -15.28f, -14.88f, -14.49f, -14.11f, -13.74f, -13.37f, -13.01f,
    -12.66f, -12.32f, -11.98f, -11.65f, -11.33f, -11.01f, -10.69f, -10.39f, -10.08f, -9.79f,
    -9.5f, -9.21f, -8.93f, -8.65f, -8.37f, -8.1f, -7.84f, -7.58f, -7.32f, -7.07f,
    -6.82f, -6.57f, -6.33f, -6.09f, -5.8f, -5.51f, -5.22f, -4.94f, -4.67f, -4.41f,
    -4.16f, -3.91f, -3.68f, -3.44f, -3.22f, -2.99f, -2.78f, -2.57f, -2.36f, -2.16f,
    -1.97f, -1.78f, -1.59f, -1.4f, -1.23f, -1.05f, -0.88f, -0.71f, -0.54f, -0.38f,
    -0.22f, 0.0f, 0.19f, 0.5f, 0.8f, 1.08f, 1.36f, 1.63f, 1.89f, 2.15f,
    2.39f, 2.63f, 2.87f, 3.1f, 3.32f, 3.53f, 3.74f, 3.95f, 4.15f, 4.35f,
    4.54f, 4.73f, 4.91f, 5.09f, 5.27f, 5.44f, 5.61f, 5.78f, 5.94f, 6.0f,
    6.0f,
};

float gainCoefficientOf(int gainIndex)
{
    if (gainIndex < 0)
        gainIndex = 0;
    if (gainIndex > kMaxGainIndex)
        gainIndex = kMaxGainIndex;
    // The clamp keeps any index inside the table. Index 101 is 0 dB and gives 1.0; index 0 is -100
    // dB and gives 1e-5, which toCoefficient turns into 0 (0.16 truncated).
    return float(std::pow(10.0, double(gainTableDb[gainIndex] / 20.0f)));
}

void MixerModel::clear()
{
    rateModes = 0;
    numMixers = 0;
    mixersRead = 0;
    // memset leaves every count, mask, index, coefficient and level at zero and every name empty.
    std::memset(modes, 0, sizeof modes);
    std::memset(mixers, 0, sizeof mixers);
    std::memset(coefficientRows, 0, sizeof coefficientRows);
}

void copyText(char* field, std::size_t room, const char* text)
{
    // Zeroing the whole field first gives the terminator and the zero tail; room 0 writes nothing.
    std::memset(field, 0, room);
    if (room == 0 || text == nullptr)
        return;
    std::size_t length = std::strlen(text);
    if (length > room - 1) {
        length = room - 1;
        // Never cut a multi-byte character in two.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    std::memcpy(field, text, length);
}

} // namespace mixer
