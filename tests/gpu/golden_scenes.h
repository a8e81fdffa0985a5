// Golden-VRAM scenes and their reviewed CRCs (tests/gpu/golden/<name>.crc).
#pragma once
#include <cstdint>
#include <cstddef>
#include <string>

struct GoldenScene {
  const char* name;
  void (*build)();
};
extern const GoldenScene kGoldenScenes[];
extern const int kGoldenSceneCount;

uint32_t golden_crc32(const uint8_t* p, size_t n);
// Compares a picture of 16-bit VRAM words with its golden CRC; writes the PNG
// on mismatch or update (VELDRUN_UPDATE_GOLDEN=1).
void check_golden(const std::string& name, const uint16_t* px, int w, int h);
