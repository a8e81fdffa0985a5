// Post-effect presets: the "pfx 1" text format, its parser, the built-in
// presets and shader bodies, and preset files. Pure C++: compiling and running
// the passes belongs to the OpenGL back end, which reads these records.
#pragma once
#include <cstddef>

constexpr int kPostFxMaxPasses = 16;
constexpr int kPostFxMaxInputs = 4;
constexpr int kPostFxMaxUniforms = 8;
constexpr int kPostFxPathMax = 1023;          // longest preset or shader path
constexpr size_t kPostFxFileMax = 1048576;    // largest preset or shader file

// Input sources other than an earlier pass's index.
constexpr int kPostFxSourcePicture = -1;      // "source": the presented picture
constexpr int kPostFxSourceMask = -2;         // "mask": the post-effect mask
constexpr int kPostFxSourceDown = -3;         // "source_down": picture at the pass's size

struct PostFxInput {
  char sampler[32];
  int source;
};

struct PostFxUniform {
  char name[32];
  int count;  // 1..4
  float values[4];
};

struct PostFxPass {
  char name[32];
  char* shader;   // owned (malloc), freed with the preset
  float scale;    // (0, 4]; 1 for the last pass
  int format;     // 0 rgba8, 1 rgba16f
  int filter;     // 0 linear, 1 nearest
  int generated;  // 0 run, 1 reuse; 0 for the last pass
  int blend;      // 0 replace, 1 screen (last pass only)
  int input_count;
  int uniform_count;
  PostFxInput inputs[kPostFxMaxInputs];
  PostFxUniform uniforms[kPostFxMaxUniforms];
};

struct PostFxPreset {
  char name[32];
  int pass_count;
  int uses_mask;
  PostFxPass passes[kPostFxMaxPasses];
};

// Turns a shader argument into a newly allocated (malloc) copy of the shader
// text, or returns null with a message in err.
typedef char* (*PostFxShaderResolver)(const char* arg, const char* base_dir, char* err, size_t err_size);

// Parses a "pfx 1" text into preset (zeroed first). Returns 1, or 0 with the
// message in err; on failure no shader text stays allocated and pass_count is 0.
int postfx_parse(const char* text, const char* name, PostFxShaderResolver resolve, const char* base_dir,
                 PostFxPreset* preset, char* err, size_t err_size);
// Frees the shader texts of all passes and sets pass_count to 0.
void postfx_preset_free(PostFxPreset* preset);

// Resolver of the built-in presets: "builtin:<name>" only.
char* postfx_builtin_shader(const char* arg, const char* base_dir, char* err, size_t err_size);
// Resolver of preset files: "builtin:<name>", or a file read next to the
// preset (base_dir) unless the argument is an absolute path.
char* postfx_file_shader(const char* arg, const char* base_dir, char* err, size_t err_size);

// Built-in shader body by name ("fxaa", "bloom_bright", "blur",
// "bloom_composite"), or null.
const char* postfx_builtin_body(const char* name);
// Built-in preset text by name ("bloom", "fxaa", "fxaa_hq"), or null.
const char* postfx_builtin_preset_text(const char* name);
// Parses the built-in preset of that name with the built-in resolver.
int postfx_parse_builtin(const char* preset_name, PostFxPreset* preset, char* err, size_t err_size);

// Reads a whole file of at most kPostFxFileMax bytes and adds a terminating
// zero. Returns the malloc'd text, or null with a message.
char* postfx_read_file(const char* path, char* err, size_t err_size);
// Reads and parses a preset file; shader files are found next to it.
int postfx_load_file(const char* path, PostFxPreset* preset, char* err, size_t err_size);
// The players' preset folder, "corvale-postfx" beside the executable.
// Returns 1, or 0 with out empty when the location is unknown or too long.
int postfx_player_dir(char* out, size_t cap);

// Sets count (capped at 4) and the first count values of every uniform of that
// name in every pass; returns the number of uniforms changed.
int postfx_set_uniform(PostFxPreset* preset, const char* name, int count, const float* values);
