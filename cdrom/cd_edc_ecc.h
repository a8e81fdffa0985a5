// CD-ROM sector error detection (EDC) and correction (ECC) codes, and raw
// 2352-byte sector assembly. One implementation serves both the disc builder
// (which writes raw sectors) and the image readers (which check them).
#pragma once

#include <cstddef>
#include <cstdint>

// Raw sector layout offsets shared by the builders and readers.
constexpr size_t kCdRawSectorSize = 2352;
constexpr size_t kCdUserSize = 2048;
constexpr size_t kCdForm2UserSize = 2324;
constexpr size_t kCdSyncSize = 12;
constexpr size_t kCdHeaderOffset = 12;     // minute, second, frame (BCD), mode
constexpr size_t kCdSubheaderOffset = 16;  // mode 2: file, channel, submode, coding (twice)
constexpr size_t kCdMode1UserOffset = 16;
constexpr size_t kCdMode2UserOffset = 24;
constexpr size_t kCdEccPOffset = 2076;     // 172 bytes of P parity
constexpr size_t kCdEccQOffset = 2248;     // 104 bytes of Q parity

// Subheader submode bits.
constexpr uint8_t kCdSubmodeEor = 0x01;    // end of record
constexpr uint8_t kCdSubmodeVideo = 0x02;
constexpr uint8_t kCdSubmodeAudio = 0x04;
constexpr uint8_t kCdSubmodeData = 0x08;
constexpr uint8_t kCdSubmodeTrigger = 0x10;
constexpr uint8_t kCdSubmodeForm2 = 0x20;
constexpr uint8_t kCdSubmodeRealTime = 0x40;
constexpr uint8_t kCdSubmodeEof = 0x80;    // end of file

// The 32-bit EDC (CRC with polynomial (x^16+x^15+x^2+1)(x^16+x^2+x+1),
// least significant bit first, initial value 0, no final inversion).
uint32_t cd_edc_compute(const uint8_t* data, size_t len);

// Fills the P and Q parity (bytes 2076..2351) from bytes 12..2075. When the
// header mode byte (15) is 2 the four header bytes are taken as zero, as mode 2
// form 1 requires; the sector's header bytes are left unchanged.
void cd_ecc_generate(uint8_t sector[2352]);

// Writes the 12 sync bytes (00, ten FF, 00).
void cd_sync_write(uint8_t out[12]);

// LBA 0 is disc time 00:02:00 (the 150-sector lead-in offset). BCD minutes end
// at 99, so LBAs from 449850 on have no address.
void cd_lba_to_bcd_msf(uint32_t lba, uint8_t msf[3]);

// Full raw sectors: sync, header, (subheader), user data, EDC and ECC.
void cd_sector_build_mode1(uint8_t out[2352], uint32_t lba, const uint8_t user[2048]);
void cd_sector_build_mode2_form1(uint8_t out[2352], uint32_t lba, const uint8_t subheader[4],
                                 const uint8_t user[2048]);
void cd_sector_build_mode2_form2(uint8_t out[2352], uint32_t lba, const uint8_t subheader[4],
                                 const uint8_t user[2324]);
