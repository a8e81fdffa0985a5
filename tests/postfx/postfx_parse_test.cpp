// The "pfx 1" parser: refusals with their messages, accepted records, the
// built-in presets, and damaged texts that must never crash it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "postfx/postfx_preset.h"

namespace {

// There is no destructor, and a copy shares the same shader pointers. After a successful parse the
// caller must call postfx_preset_free on exactly one copy.
struct Parsed {
  int ok = 0;
  std::string err;
  PostFxPreset preset;
};

// Parses with the built-in resolver, so no file is touched.
Parsed parse(const std::string& text) {
  // Nothing here clears preset before the call, so expect_nothing_held relies on postfx_parse
  // leaving it empty after a refusal.
  Parsed r;
  char err[256] = "";
  r.ok = postfx_parse(text.c_str(), "test", postfx_builtin_shader, "", &r.preset, err, sizeof err);
  r.err = err;
  return r;
}

// Walks the whole array and not just pass_count entries, so a shader left behind in a pass after
// the count was reset is still found.
void expect_nothing_held(const PostFxPreset& p) {
  EXPECT_EQ(p.pass_count, 0);
  EXPECT_EQ(p.uses_mask, 0);
  for (const PostFxPass& pass : p.passes) EXPECT_EQ(pass.shader, nullptr);
}

std::string passes(int n) {
  std::string t = "pfx 1\n";
  for (int i = 0; i < n; ++i) t += "pass p" + std::to_string(i) + "\nshader builtin:blur\n";
  return t;
}

struct Refusal {
  const char* what;
  std::string text;
  const char* message;
};

TEST(PostFxParse, RefusesBadPresetsWithTheirMessage) {
  const std::string head = "pfx 1\npass a\nshader builtin:blur\n";
  const Refusal cases[] = {
      {"wrong version", "pfx 2\npass a\n", "line 1: expected 'pfx 1' first"},
      {"version after comments", "# mine\n\n  # more\npfx 2\n", "line 4: expected 'pfx 1' first"},
      {"directive before header", "pass a\npfx 1\n", "line 1: expected 'pfx 1' first"},
      {"empty text", "", "line 0: empty preset"},
      {"comments only", "# a\n\t\n", "line 2: empty preset"},
      {"header only", "pfx 1\n", "line 1: no passes"},
      {"directive outside a pass", "pfx 1\nshader builtin:blur\n", "line 2: 'shader' outside a pass"},
      {"pass without name", "pfx 1\npass # none\n", "line 2: pass needs a name"},
      {"duplicate pass", head + "pass a\n", "line 4: duplicate pass 'a'"},
      {"17th pass", passes(17), "line 34: more than 16 passes"},
      {"scale 0", head + "scale 0\n", "line 4: scale must be in (0, 4]"},
      {"scale 4.5", head + "scale 4.5\n", "line 4: scale must be in (0, 4]"},
      {"scale missing", head + "scale\n", "line 4: scale must be in (0, 4]"},
      {"scale nan", head + "scale nan\n", "line 4: scale must be in (0, 4]"},
      {"trailing letters", head + "uniform u_x 1 1.5x\n", "line 4: bad number '1.5x'"},
      {"uniform without values", head + "uniform u_x\n", "line 4: uniform 'u_x' needs 1..4 values"},
      {"uniform without name", head + "uniform\n", "line 4: uniform needs a name"},
      {"ninth uniform", head + "uniform a 1\nuniform b 1\nuniform c 1\nuniform d 1\nuniform e 1\n"
                            "uniform f 1\nuniform g 1\nuniform h 1\nuniform i 1\n",
       "line 12: more than 8 uniforms"},
      {"previous in first pass", head + "input u_tex previous\n", "line 4: the first pass has no previous"},
      {"later pass as input", head + "input u_tex b\npass b\nshader builtin:blur\n",
       "line 4: unknown input 'b' (source, mask, previous or an earlier pass)"},
      {"own pass as input", head + "input u_tex a\n",
       "line 4: unknown input 'a' (source, mask, previous or an earlier pass)"},
      {"input without source", head + "input u_tex\n", "line 4: input <sampler> <source>"},
      {"fifth input", head + "input a source\ninput b source\ninput c mask\ninput d source_down\ninput e source\n",
       "line 8: more than 4 inputs"},
      {"bad format", head + "format rgb565\n", "line 4: format must be rgba8 or rgba16f"},
      {"bad filter", head + "filter cubic\n", "line 4: filter must be linear or nearest"},
      {"bad blend", head + "blend add\n", "line 4: blend must be replace or screen"},
      {"bad generated", head + "generated always\n", "line 4: generated must be reuse or run"},
      {"unknown directive", head + "colour red\n", "line 4: unknown directive 'colour'"},
      {"shader without argument", "pfx 1\npass a\nshader\n", "line 3: shader needs an argument"},
      {"unknown built-in", "pfx 1\npass a\nshader builtin:sepia\n", "line 3: unknown built-in shader 'sepia'"},
      {"file in a built-in preset", "pfx 1\npass a\nshader mine.glsl\n",
       "line 3: built-in presets take built-in shaders only: 'mine.glsl'"},
      {"pass without shader", head + "pass b\ninput u_tex previous\n", "pass 'b' has no shader"},
      {"middle pass blends", head + "blend screen\npass b\nshader builtin:blur\n",
       "pass 'a': only the last pass may blend"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    Parsed r = parse(c.text);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.err, c.message);
    // Refused presets are not freed in this loop; this check is what shows that there is nothing
    // to free.
    expect_nothing_held(r.preset);
  }
}

TEST(PostFxParse, ReadsPassesInputsAndUniforms) {
  // The text mixes CRLF line ends, tab and space indents and trailing comments, and its last line
  // has no line end at all.
  Parsed r = parse(
      "# a player's chain\r\n"
      "pfx 1 # version\r\n"
      "pass first\r\n"
      "\tshader builtin:bloom_bright   # trailing words are ignored\r\n"
      "  input u_tex source_down\r\n"
      "  input u_mask mask\r\n"
      "  scale 4\r\n"
      "  format rgba16f\r\n"
      "  filter nearest\r\n"
      "  generated reuse\r\n"
      "  uniform u_five 1 2 3 4 five\r\n"
      "pass mid\r\n"
      "  shader builtin:blur\r\n"
      "  shader builtin:fxaa\r\n"
      "  scale 0.5\r\n"
      "  input u_a previous\r\n"
      "pass last\r\n"
      "  shader builtin:bloom_composite\r\n"
      "  input u_pic source\r\n"
      "  input u_first first\r\n"
      "  input u_mid previous\r\n"
      "  scale 2\r\n"
      "  generated reuse\r\n"
      "  blend screen\r\n"
      "  uniform u_dir -1.5e0 0x1p1");
  ASSERT_EQ(r.ok, 1) << r.err;
  const PostFxPreset& p = r.preset;
  ASSERT_EQ(p.pass_count, 3);
  EXPECT_STREQ(p.name, "test");
  EXPECT_EQ(p.uses_mask, 1);

  const PostFxPass& a = p.passes[0];
  EXPECT_STREQ(a.name, "first");
  EXPECT_STREQ(a.shader, postfx_builtin_body("bloom_bright"));
  // 4 is the inclusive upper end of the scale range; 4.5 is refused above.
  EXPECT_EQ(a.scale, 4.0f);
  // 1 stands for the second choice of each directive here: rgba16f for format, nearest for filter
  // and, for generated, reuse.
  EXPECT_EQ(a.format, 1);
  EXPECT_EQ(a.filter, 1);
  EXPECT_EQ(a.generated, 1);
  ASSERT_EQ(a.input_count, 2);
  EXPECT_STREQ(a.inputs[0].sampler, "u_tex");
  EXPECT_EQ(a.inputs[0].source, kPostFxSourceDown);
  EXPECT_EQ(a.inputs[1].source, kPostFxSourceMask);
  ASSERT_EQ(a.uniform_count, 1);
  EXPECT_EQ(a.uniforms[0].count, 4);  // the fifth token is not read at all
  EXPECT_EQ(a.uniforms[0].values[3], 4.0f);

  const PostFxPass& m = p.passes[1];
  EXPECT_STREQ(m.shader, postfx_builtin_body("fxaa"));  // the second shader line wins
  EXPECT_EQ(m.scale, 0.5f);
  // "previous" is resolved while parsing and stored as the index of the pass before, here 0.
  EXPECT_EQ(m.inputs[0].source, 0);

  // The last pass draws at the picture's size on every frame, and may blend.
  const PostFxPass& l = p.passes[2];
  // The text asked for scale 2 and generated reuse. On the last pass both are accepted without a
  // refusal and then replaced.
  EXPECT_EQ(l.scale, 1.0f);
  EXPECT_EQ(l.generated, 0);
  EXPECT_EQ(l.blend, 1);
  ASSERT_EQ(l.input_count, 3);
  EXPECT_EQ(l.inputs[0].source, kPostFxSourcePicture);
  // A pass given by name and one given as "previous" are stored alike, as an index: "first"
  // becomes 0 and "previous" in pass 2 becomes 1.
  EXPECT_EQ(l.inputs[1].source, 0);
  EXPECT_EQ(l.inputs[2].source, 1);
  ASSERT_EQ(l.uniform_count, 1);
  EXPECT_EQ(l.uniforms[0].count, 2);
  EXPECT_EQ(l.uniforms[0].values[0], -1.5f);
  // 0x1p1 is a hexadecimal float, 1 times 2 to the power 1, so the number reader takes the same
  // forms as strtod.
  EXPECT_EQ(l.uniforms[0].values[1], 2.0f);
  postfx_preset_free(&r.preset);
  EXPECT_EQ(r.preset.pass_count, 0);
  // Freeing must also null the pointers, not just reset the count, so that a later free of the
  // same preset finds nothing to release.
  for (const PostFxPass& pass : r.preset.passes) EXPECT_EQ(pass.shader, nullptr);
}

TEST(PostFxParse, SixteenPassesAndLongNamesFit) {
  Parsed r = parse(passes(16));
  ASSERT_EQ(r.ok, 1) << r.err;
  EXPECT_EQ(r.preset.pass_count, 16);
  // r is assigned again below, which would drop the only pointers to these shaders if they were
  // not freed first.
  postfx_preset_free(&r.preset);

  // Names are kept to 31 characters, so two names alike in those clash.
  std::string longname(40, 'n');
  // The names are 40 and 41 characters long and differ only in the last one. Both are cut to 31
  // before they are compared, and the message shows the cut name.
  r = parse("pfx 1\npass " + longname + "\nshader builtin:blur\npass " + longname + "x\n");
  EXPECT_EQ(r.err, "line 4: duplicate pass '" + std::string(31, 'n') + "'");
}

TEST(PostFxBuiltins, PresetsParseIntoTheirChains) {
  PostFxPreset p;
  char err[256] = "";
  ASSERT_EQ(postfx_parse_builtin("bloom", &p, err, sizeof err), 1) << err;
  ASSERT_EQ(p.pass_count, 8);
  EXPECT_EQ(p.uses_mask, 1);
  const char* names[] = {"bright", "h1", "v1", "h2", "v2", "h3", "v3", "composite"};
  // One x, y pair for each blur pass, 1 to 6, so pass i uses entry i - 1: h2 is pass 3 and expects
  // {2, 0}. The step grows from 1 to 3 over the three pairs of passes.
  const float dirs[6][2] = {{1, 0}, {0, 1}, {2, 0}, {0, 2}, {3, 0}, {0, 3}};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(names[i]);
    const PostFxPass& pass = p.passes[i];
    EXPECT_STREQ(pass.name, names[i]);
    // Only the composite differs from the rest: it blends and runs at full scale on every frame,
    // while the seven before it run at quarter scale and may be reused.
    EXPECT_EQ(pass.blend, i == 7 ? 1 : 0);
    EXPECT_EQ(pass.scale, i == 7 ? 1.0f : 0.25f);
    EXPECT_EQ(pass.generated, i == 7 ? 0 : 1);
    EXPECT_EQ(pass.format, i == 7 ? 0 : 1);
    if (i >= 1 && i <= 6) {
      EXPECT_STREQ(pass.shader, postfx_builtin_body("blur"));
      ASSERT_EQ(pass.uniform_count, 1);
      EXPECT_STREQ(pass.uniforms[0].name, "u_dir");
      EXPECT_EQ(pass.uniforms[0].values[0], dirs[i - 1][0]);
      EXPECT_EQ(pass.uniforms[0].values[1], dirs[i - 1][1]);
      // The blurs form a chain, each reading the pass just before it; h1 reads pass 0, bright.
      EXPECT_EQ(pass.inputs[0].source, i - 1);
    }
  }
  EXPECT_EQ(p.passes[0].inputs[0].source, kPostFxSourceDown);
  // The comparison is exact, so the number in the preset text must convert to the very same float
  // as this literal.
  EXPECT_EQ(p.passes[0].uniforms[0].values[0], 0.55f);
  EXPECT_EQ(p.passes[7].inputs[1].source, kPostFxSourceMask);

  // The renderer feeds the bloom strength and threshold by uniform name.
  const float strength = 1.7f;
  // The return value counts the uniforms changed across all passes: one for u_strength, six for
  // u_dir with its six blur passes, and 0 for a name that no pass declares.
  EXPECT_EQ(postfx_set_uniform(&p, "u_strength", 1, &strength), 1);
  EXPECT_EQ(p.passes[7].uniforms[0].values[0], 1.7f);
  // One value more than a uniform can hold. The first four are stored, so values[3] is 8 and the 9
  // is dropped.
  const float wide[5] = {5, 6, 7, 8, 9};
  EXPECT_EQ(postfx_set_uniform(&p, "u_dir", 5, wide), 6);
  EXPECT_EQ(p.passes[6].uniforms[0].count, 4);
  EXPECT_EQ(p.passes[6].uniforms[0].values[3], 8.0f);
  EXPECT_EQ(postfx_set_uniform(&p, "u_none", 1, wide), 0);
  postfx_preset_free(&p);

  // Both presets run the same shader body and differ only in u_quality, 0 for fxaa and 1 for
  // fxaa_hq.
  for (int hq = 0; hq <= 1; ++hq) {
    ASSERT_EQ(postfx_parse_builtin(hq ? "fxaa_hq" : "fxaa", &p, err, sizeof err), 1) << err;
    ASSERT_EQ(p.pass_count, 1);
    EXPECT_EQ(p.uses_mask, 0);
    EXPECT_STREQ(p.passes[0].shader, postfx_builtin_body("fxaa"));
    EXPECT_EQ(p.passes[0].inputs[0].source, kPostFxSourcePicture);
    EXPECT_STREQ(p.passes[0].uniforms[0].name, "u_quality");
    EXPECT_EQ(p.passes[0].uniforms[0].values[0], float(hq));
    postfx_preset_free(&p);
  }

  EXPECT_EQ(postfx_parse_builtin("sepia", &p, err, sizeof err), 0);
  EXPECT_STREQ(err, "unknown preset 'sepia'");
  // The lookup takes the bare name; the "builtin:" prefix belongs to the preset's shader line and
  // is not stripped here.
  EXPECT_EQ(postfx_builtin_body("builtin:fxaa"), nullptr);
}

// Checks what a parse may leave behind, whatever the text was.
void expect_sound(const Parsed& r) {
  const PostFxPreset& p = r.preset;
  if (!r.ok) {
    EXPECT_FALSE(r.err.empty());
    expect_nothing_held(p);
    return;
  }
  // The count is checked before it is used as an index. A fatal ASSERT returns from this helper
  // only, so the caller still goes on to free the preset.
  ASSERT_GE(p.pass_count, 1);
  ASSERT_LE(p.pass_count, kPostFxMaxPasses);
  for (int i = 0; i < p.pass_count; ++i) {
    const PostFxPass& pass = p.passes[i];
    EXPECT_NE(pass.shader, nullptr);
    // Written as the accepted range because a NaN makes both comparisons false and so fails here;
    // a test for values outside the range would let it through.
    EXPECT_TRUE(pass.scale > 0.0f && pass.scale <= 4.0f);
    EXPECT_LE(pass.input_count, kPostFxMaxInputs);
    EXPECT_LE(pass.uniform_count, kPostFxMaxUniforms);
    // The terminator must lie inside the array even when the name in the text was far longer and
    // had to be cut.
    EXPECT_LT(strlen(pass.name), sizeof pass.name);
    for (int k = 0; k < pass.input_count; ++k) {
      // A pass may read only earlier passes, so running them in order always finds its inputs
      // ready. For pass 0 this leaves just the fixed sources, which are negative and go down to
      // -3.
      EXPECT_LT(pass.inputs[k].source, i);
      EXPECT_GE(pass.inputs[k].source, -3);
    }
    for (int k = 0; k < pass.uniform_count; ++k) {
      EXPECT_GE(pass.uniforms[k].count, 1);
      EXPECT_LE(pass.uniforms[k].count, 4);
    }
  }
}

TEST(PostFxParse, DamagedTextsNeverCrash) {
  // Three valid texts to damage: a long chain, a single pass, and a preset already at the pass
  // limit, where a broken line can disturb the counting.
  std::vector<std::string> seeds = {postfx_builtin_preset_text("bloom"), postfx_builtin_preset_text("fxaa"),
                                    passes(16)};
  std::vector<std::string> texts;
  for (const std::string& s : seeds) {
    // n runs up to and including the full size, so both the empty text and the undamaged seed are
    // among the cases.
    for (size_t n = 0; n <= s.size(); ++n) texts.push_back(s.substr(0, n));  // every truncation
    // Every seventh position keeps the number of cases down. The 460 characters of passes(16) give
    // 461 truncations and 66 positions with nine variants each, 1055 texts in all.
    for (size_t i = 0; i < s.size(); i += 7) {
      // '\x80' and '\xff' are negative where char is signed, and passing them unconverted to
      // functions such as isspace is undefined.
      for (char c : {'\n', '#', ' ', '\r', 'x', '\x80', '\xff', '9'}) {
        std::string t = s;
        t[i] = c;
        texts.push_back(t);
      }
      // Removing one character can join two words or two lines, which replacing a character with a
      // letter does not do.
      std::string cut = s;
      cut.erase(i, 1);
      texts.push_back(cut);
    }
  }
  // These need not all be refused; expect_sound accepts either outcome as long as the result is
  // consistent. 1e40 is beyond the range of a float and must not get past the scale limit, whereas
  // inf and nan as uniform values are not checked.
  const char* odd[] = {
      "pfx",
      "pfx 1\npass",
      "pfx 1\npass a\nshader builtin:",
      "pfx 1\npass a\nshader builtin:blur\ninput",
      "pfx 1\npass a\nshader builtin:blur\nuniform u 1 2 3 4 5 6 7 8 9",
      "pfx 1\npass a\nshader builtin:blur\nscale 1e40",
      "pfx 1\npass a\nshader builtin:blur\nscale -inf",
      "pfx 1\npass a\nshader builtin:blur\nuniform u inf nan",
      "pfx 1\n\n\n\r\r\r\n#\n\t\t\n",
      "\xef\xbb\xbfpfx 1\npass a\nshader builtin:blur",
  };
  for (const char* t : odd) texts.push_back(t);
  // The name alone is longer than the 256-byte message buffer in parse, so a message that quotes
  // it has to be cut to fit.
  texts.push_back("pfx 1\npass a\nshader builtin:" + std::string(600, 'b'));
  // Pass name, uniform name and number each exceed any fixed field, and 5000 digits overflow even
  // a double.
  texts.push_back("pfx 1\npass " + std::string(5000, 'p') + "\nshader builtin:blur\nuniform " +
                  std::string(5000, 'u') + " " + std::string(5000, '1'));
  texts.push_back("pfx 1" + std::string(5000, '1'));
  for (const std::string& t : texts) {
    // Only the start of the text is shown on a failure, since some of these run to thousands of
    // characters.
    SCOPED_TRACE(t.substr(0, 80));
    Parsed r = parse(t);
    expect_sound(r);
    // Called after refusals as well, so freeing a preset that holds nothing must be harmless.
    postfx_preset_free(&r.preset);
  }
}

}  // namespace
