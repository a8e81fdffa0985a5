// GLSL sources of the back end's programs, embedded from shaders/ at build time.
#pragma once

// Declarations alone. The pointers themselves are const, and a const at namespace scope has
// internal linkage unless it is declared extern, so the defining source must include this header
// or repeat extern; otherwise code that uses a string fails to link. The names have to match the
// embedded definitions exactly, so a renamed shader string needs its line changed here too.
extern const char* const kGlsl_fullscreen_vert;
extern const char* const kGlsl_present_frag;
extern const char* const kGlsl_blend_frag;
extern const char* const kGlsl_geov_vert;
extern const char* const kGlsl_untextured_frag;
extern const char* const kGlsl_texv_vert;
extern const char* const kGlsl_textured_frag;
extern const char* const kGlsl_copy_vert;
extern const char* const kGlsl_copy_wide_vert;
extern const char* const kGlsl_copy_frag;
extern const char* const kGlsl_pack15_frag;
extern const char* const kGlsl_mask_stencil_frag;
extern const char* const kGlsl_postfx_pass_vert;
extern const char* const kGlsl_postfx_mask_fill_frag;
extern const char* const kGlsl_postfx_mask_resample_frag;
extern const char* const kGlsl_mirror_copy_frag;
extern const char* const kGlsl_dynres_down_frag;
extern const char* const kGlsl_dynres_up_frag;
extern const char* const kGlsl_dynres_rescale_frag;
extern const char* const kGlsl_reproject_fill_vert;
extern const char* const kGlsl_reproject_fill_frag;
extern const char* const kGlsl_reproject_class_vert;
extern const char* const kGlsl_reproject_class_frag;
extern const char* const kGlsl_reproject_warp_vert;
extern const char* const kGlsl_reproject_warp_frag;
