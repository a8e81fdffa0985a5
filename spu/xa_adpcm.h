// XA-ADPCM sector decoding and the per-sector conversion to 44.1 kHz that the
// CD-ROM controller uses before pushing streamed audio into the SPU's CD audio
// ring (spu_cd_ring_push). Pure functions: the stream state (history) is the
// caller's.
#pragma once
#include <cstdint>

constexpr int XA_MAX_DECODED_FRAMES = 4032;  // mono sector
constexpr int XA_MAX_OUTPUT_FRAMES = 9408;   // mono 18.9 kHz sector at 44.1 kHz

// Coding byte helpers: bit 0 stereo, bits 2-3 rate (0 = 37,800, 1 = 18,900),
// bits 4-5 bits per sample (0 = 4-bit).
inline bool xa_coding_stereo(uint8_t coding) { return coding & 1; }
// 37,800 or 18,900 for a decodable coding byte, else 0.
int xa_coding_rate(uint8_t coding);

// Decodes the 18 sound groups of a raw 2352-byte mode 2 sector (audio data
// from byte 24) into interleaved stereo frames (mono is duplicated to both
// sides). history = {left newest, left older, right newest, right older} is
// read and updated. Returns the frame count (2016 stereo, 4032 mono), or 0
// for an undecodable coding byte.
int xa_decode_sector(const uint8_t* raw_sector, uint8_t coding, int32_t history[4], int16_t* out_frames);

// Linear conversion of w frames at rate (37,800 or 18,900) to 44,100 Hz,
// starting afresh each sector. Returns the output frame count (at most 9408).
// The interpolation is deliberately linear and restarts its phase each sector.
int xa_resample_to_44100(const int16_t* in, int w, int rate, int16_t* out);

// Applies the CD volume matrix {LL, LR, RL, RR} (0x80 = unity) in place;
// nothing happens for exactly {0x80, 0, 0, 0x80}.
void cdrom_apply_volume_matrix(int16_t* frames, int n, const uint8_t volume[4]);

// Records every run of more than 63 silent frames as an "XA_ZERO" audio
// event for the sector at lba; tag is added to the recorded value (0 for the
// decoded frames, 0x10000000 for the converted ones).
void xa_report_silence(int32_t lba, const int16_t* frames, int n, uint32_t tag);
