// Built-in post-effect presets and shader bodies, embedded at build time from
// postfx/presets/*.pfx and shaders/postfx/*.glsl.
#pragma once

extern const char* const kPostfxPreset_bloom;
extern const char* const kPostfxPreset_fxaa;
extern const char* const kPostfxPreset_fxaa_hq;
extern const char* const kPostfxBody_fxaa;
extern const char* const kPostfxBody_bloom_bright;
extern const char* const kPostfxBody_blur;
extern const char* const kPostfxBody_bloom_composite;
