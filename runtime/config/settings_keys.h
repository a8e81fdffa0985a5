// Spellings and codes of the choice keys that game.toml [video] and
// settings.toml share, and the kinds of table-driven keys. Internal to the
// configuration readers and the settings writer.
#pragma once
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

enum class KeyKind : uint8_t { Bool, Int, IntLow32, Choice, Number, Text, Custom };

struct KeyChoice {
  const char* name;
  int32_t code;
};

// Exact, case-sensitive match.
inline const KeyChoice* key_choice_find(std::span<const KeyChoice> choices, std::string_view text) {
  for (const KeyChoice& c : choices)
    if (text == c.name) return &c;
  return nullptr;
}

inline constexpr KeyChoice kRendererChoices[] = {{"software", 0}, {"opengl", 1}, {"vulkan", 2}};
inline constexpr KeyChoice kAntialiasingModeChoices[] = {{"off", 0}, {"fxaa", 1}, {"fxaa_hq", 2}};
inline constexpr KeyChoice kTextureFilteringChoices[] = {{"nearest", 0}, {"bilinear", 1}, {"xbr", 3}};
inline constexpr KeyChoice kFmvFilterChoices[] = {
    {"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}};
inline constexpr KeyChoice kTextureLodChoices[] = {{"off", 0}, {"mipmap", 1}};
// "scaled" is another name for "on".
inline constexpr KeyChoice kDitheringChoices[] = {{"off", 0}, {"on", 1}, {"scaled", 1}, {"fine", 2}};
inline constexpr KeyChoice kPgxpSeamChoices[] = {{"off", 0}, {"fine", 1}, {"wide", 2}};
inline constexpr KeyChoice kCrtFilterChoices[] = {
    {"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}};
inline constexpr KeyChoice kFrameGenerationMethodChoices[] = {{"redraw", 0}, {"reprojection", 1}};
inline constexpr KeyChoice kVsyncChoices[] = {{"on", 1},        {"vsync", 1},     {"off", 0},
                                              {"immediate", 0}, {"adaptive", -1}, {"vrr", 2}};
