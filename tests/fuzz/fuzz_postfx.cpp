// Post-effect preset files ("pfx 1") a player drops in corvale-postfx, with a
// shader file beside them.
#include <cstdint>
#include <cstring>
#include <string>

#include "postfx/postfx_preset.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static initialization writes the shader file once per process; the -1 drops the string's
  // closing NUL.
  static const std::string shader = [] {
    const char body[] = "void main() { o = texture(u_tex, v_uv); }\n";
    return fuzz_write_file("s.glsl", reinterpret_cast<const uint8_t*>(body), sizeof body - 1);
  }();
  (void)shader;
  std::string path = fuzz_write_file("preset.pfx", data, size);
  // One object serves every input, so an accepted preset is freed at the end, before the next load
  // reuses it.
  static PostFxPreset p;
  char err[256];
  if (!postfx_load_file(path.c_str(), &p, err, sizeof err)) {
    if (p.pass_count != 0) fuzz_fail("a refused preset kept passes");
    // Walks the whole array, since pass_count is 0 here and would hide a leftover.
    for (const PostFxPass& pass : p.passes)
      if (pass.shader) fuzz_fail("a refused preset kept a shader text");
    if (!err[0]) fuzz_fail("a refusal without a message");
    return 0;
  }
  if (p.pass_count < 1 || p.pass_count > kPostFxMaxPasses) fuzz_fail("pass count out of range");
  for (int i = 0; i < p.pass_count; ++i) {
    const PostFxPass& pass = p.passes[i];
    if (!pass.shader) fuzz_fail("a pass without shader text");
    // Stated as a negated range so that NaN, which fails every comparison, is caught too.
    if (!(pass.scale > 0.0f && pass.scale <= 4.0f)) fuzz_fail("scale out of (0, 4]");
    if (pass.blend && i != p.pass_count - 1) fuzz_fail("a middle pass blends");
    // Pass 2 may read passes 0 and 1 or the sources -1 to -3; pass 0 has only the negative ones.
    for (int k = 0; k < pass.input_count; ++k)
      if (pass.inputs[k].source >= i || pass.inputs[k].source < -3) fuzz_fail("an input from no earlier pass");
    for (int k = 0; k < pass.uniform_count; ++k)
      if (pass.uniforms[k].count < 1 || pass.uniforms[k].count > 4) fuzz_fail("a uniform of 0 or over 4 values");
  }
  postfx_preset_free(&p);
  return 0;
}
