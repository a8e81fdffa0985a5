// A small XA-ADPCM encoder for test discs: 16-bit PCM at 37,800 or 18,900 Hz,
// mono or stereo, into the 4-bit sound groups of Mode 2 Form 2 audio
// sectors, several channels interleaved sector by sector. Each sector is
// written as a 2336-byte body (subheader twice, 2324 data bytes, 4 spare
// bytes), the form the disc builder turns into raw sectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t XA_BODY_SIZE = 2336;
constexpr size_t XA_GROUPS_PER_SECTOR = 18;
constexpr size_t XA_GROUP_SIZE = 128;
constexpr int XA_STEREO_FRAMES_PER_SECTOR = 2016;
constexpr int XA_MONO_SAMPLES_PER_SECTOR = 4032;

// Submode bits the encoder writes: audio, form 2 and real-time on every
// sector, end of file on the last sector of each channel.
constexpr uint8_t XA_SUBMODE_AUDIO = 0x64;
constexpr uint8_t XA_SUBMODE_AUDIO_EOF = 0xE4;

// Encoder history of one stream: newest and older decoded sample per side.
struct XaEncodeHistory {
  int32_t l1 = 0, l2 = 0, r1 = 0, r2 = 0;
};

// The coding byte for a 4-bit stream: bit 0 stereo, bits 2-3 rate.
uint8_t xa_encode_coding(bool stereo, int rate);

// Encodes one sound unit of 28 samples, choosing the filter and range that
// decode closest to the input. Writes the parameter byte and 28 nibbles
// (values -8..7); s1/s2 carry the decoder history and are updated.
void xa_encode_unit(const int16_t in[28], int32_t* s1, int32_t* s2, uint8_t* param, int8_t nibbles[28]);

// Encodes the 18 sound groups (2304 bytes) of one sector. `samples` holds
// 2016 interleaved stereo frames or 4032 mono samples; missing input past
// `count` (frames or samples) is encoded as silence.
void xa_encode_sector_groups(const int16_t* samples, int count, bool stereo, XaEncodeHistory& history,
                             uint8_t out[XA_GROUPS_PER_SECTOR * XA_GROUP_SIZE]);

struct XaChannelInput {
  std::vector<int16_t> samples;  // interleaved when stereo
  bool stereo = false;
  int rate = 37800;              // 37,800 or 18,900
  uint8_t file = 1;
  uint8_t channel = 0;
};

// Encodes every channel into sectors and interleaves them one sector per
// channel in turn (a channel that has run out is skipped). Appends
// XA_BODY_SIZE bytes per sector to `bodies`. Returns the sector count, or
// -1 with a reason for an unusable input (bad rate, odd stereo sample
// count, no samples, a channel number twice).
int xa_encode_interleaved(const std::vector<XaChannelInput>& channels, std::vector<uint8_t>& bodies, char* reason,
                          size_t reason_size);
