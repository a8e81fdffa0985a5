// The "pfx 1" preset format: parser, shader resolvers, built-ins and files.
#include "postfx/postfx_preset.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/exe_dir.h"
#include "postfx/postfx_builtins.h"

namespace {

// Holds the address of the text pointer, because the value of an extern pointer is not a constant
// expression here; lookups dereference it.
struct NamedText {
  const char* name;
  const char* const* text;
};

const NamedText kBodies[] = {
    {"fxaa", &kPostfxBody_fxaa},
    {"bloom_bright", &kPostfxBody_bloom_bright},
    {"blur", &kPostfxBody_blur},
    {"bloom_composite", &kPostfxBody_bloom_composite},
};

const NamedText kPresets[] = {
    {"bloom", &kPostfxPreset_bloom},
    {"fxaa", &kPostfxPreset_fxaa},
    {"fxaa_hq", &kPostfxPreset_fxaa_hq},
};

// A null or zero-sized buffer means the caller wants no message; otherwise the text is cut to
// err_size - 1 characters.
void set_err(char* err, size_t err_size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void set_err(char* err, size_t err_size, const char* fmt, ...) {
  if (!err || err_size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err, err_size, fmt, ap);
  va_end(ap);
}

// Built-in texts are constant data, while a pass releases its shader with free(), so each use gets
// a heap copy of its own.
char* copy_text(const char* text, char* err, size_t err_size) {
  size_t n = strlen(text);
  char* out = static_cast<char*>(malloc(n + 1));
  if (!out) {
    set_err(err, err_size, "out of memory");
    return nullptr;
  }
  memcpy(out, text, n + 1);
  return out;
}

// Copies at most cap-1 characters of src[0..len) into out (cut, as the format
// stores names).
void store_cut(char* out, size_t cap, const char* src, size_t len) {
  // With cap 32, a name of 40 characters keeps its first 31, leaving a byte for the terminator. A
  // cap of 0 would wrap around here, so cap must be at least 1.
  if (len > cap - 1) len = cap - 1;
  memcpy(out, src, len);
  out[len] = 0;
}

// One line of the text being parsed, read token by token.
struct LineReader {
  // Next unread character. It moves forward only, up to end, which is the line feed or the end of
  // the text, so no token runs into the next line.
  const char* p;
  const char* end;
};

// Reading stops on '#' and '\r' without stepping over them, so once one is reached each later
// token of that line is empty. That is how comments and CRLF line ends are dropped; "blur#2" reads
// as "blur".
bool ends_token(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#'; }

// Next token of the line (empty at the end of the line or at a comment);
// *len is its full length before cutting.
const char* next_token(LineReader& r, size_t* len) {
  while (r.p < r.end && (*r.p == ' ' || *r.p == '\t')) ++r.p;
  const char* start = r.p;
  while (r.p < r.end && !ends_token(*r.p)) ++r.p;
  *len = static_cast<size_t>(r.p - start);
  return start;
}

// Terminated copy of the next token, cut to fit. An empty string means that the line has no more
// tokens.
void token(LineReader& r, char* out, size_t cap) {
  size_t len = 0;
  const char* s = next_token(r, &len);
  store_cut(out, cap, s, len);
}

// The whole token must be a number, so "1.5x" is not quietly 1.5.
bool parse_number(const char* tok, float* out) {
  if (!tok[0]) return false;
  char* endp = nullptr;
  float v = strtof(tok, &endp);
  // Refuses text with no number at its start as well as text with something left after it; *out is
  // then unchanged.
  if (endp == tok || *endp != 0) return false;
  *out = v;
  return true;
}

// Looks only at passes with an index below before. An input can therefore name earlier passes but
// not its own or a later one, while passing pass_count searches them all.
int find_pass(const PostFxPreset* preset, int before, const char* name) {
  for (int i = before - 1; i >= 0; --i)
    if (strcmp(preset->passes[i].name, name) == 0) return i;
  return -1;
}

// Zero is the default for the choice fields: rgba8, linear, replace and run. Only scale needs a
// value of its own, as 0 is outside its range.
void start_pass(PostFxPass* pass, const char* name) {
  memset(pass, 0, sizeof *pass);
  strcpy(pass->name, name);  // both are char[32]
  pass->scale = 1.0f;
}

// Reads one directive inside the current pass. Returns null on success or the
// message (written into msg).
const char* pass_directive(PostFxPreset* preset, const char* word, LineReader& r,
                           PostFxShaderResolver resolve, const char* base_dir, char* msg, size_t msg_size) {
  // parse_line gets here only after a pass was started, so cur is at least 0.
  int cur = preset->pass_count - 1;
  PostFxPass* pass = &preset->passes[cur];
  if (strcmp(word, "shader") == 0) {
    size_t len = 0;
    const char* s = next_token(r, &len);
    if (len == 0) return "shader needs an argument";
    // A longer argument would be cut into another name; refuse it instead.
    if (len > 511) return "shader argument longer than 511 characters";
    char arg[512];
    store_cut(arg, sizeof arg, s, len);
    // The resolver returns heap text that the pass then owns, or null after writing its reason
    // into msg.
    char* text = resolve(arg, base_dir, msg, msg_size);
    if (!text) return msg;
    // A repeated shader line replaces the earlier one; for the first line the pointer is null and
    // free does nothing.
    free(pass->shader);
    pass->shader = text;
    return nullptr;
  }
  if (strcmp(word, "input") == 0) {
    char sampler[32], source[32];
    token(r, sampler, sizeof sampler);
    token(r, source, sizeof source);
    if (!sampler[0] || !source[0]) return "input <sampler> <source>";
    if (pass->input_count >= kPostFxMaxInputs) {
      snprintf(msg, msg_size, "more than %d inputs", kPostFxMaxInputs);
      return msg;
    }
    int src;
    // The reserved words are compared before pass names, so a pass called "mask" cannot be reached
    // as an input under that name.
    if (strcmp(source, "source") == 0) {
      src = kPostFxSourcePicture;
    } else if (strcmp(source, "source_down") == 0) {
      src = kPostFxSourceDown;
    } else if (strcmp(source, "mask") == 0) {
      src = kPostFxSourceMask;
      // Set on the preset, not the pass: one input reading the mask is enough.
      preset->uses_mask = 1;
    } else if (strcmp(source, "previous") == 0) {
      if (cur == 0) return "the first pass has no previous";
      // Stored as a plain pass index: in the third pass cur is 2, so "previous" becomes 1, the
      // same as naming the second pass.
      src = cur - 1;
    } else {
      src = find_pass(preset, cur, source);
      if (src < 0) {
        snprintf(msg, msg_size, "unknown input '%s' (source, mask, previous or an earlier pass)", source);
        return msg;
      }
    }
    // The slot is taken only after the source has been resolved, so a refused line leaves
    // input_count as it was.
    PostFxInput* in = &pass->inputs[pass->input_count++];
    strcpy(in->sampler, sampler);
    in->source = src;
    return nullptr;
  }
  if (strcmp(word, "scale") == 0) {
    char num[32];
    token(r, num, sizeof num);
    float v = num[0] ? strtof(num, nullptr) : 0.0f;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. A
    // missing number was turned into 0 above and fails here.
    if (!(v > 0.0f && v <= 4.0f)) return "scale must be in (0, 4]";
    pass->scale = v;
    return nullptr;
  }
  struct Choice {
    const char* directive;
    const char* first;
    const char* second;
    int* field;
    const char* message;
  };
  // Each two-way directive is one row: the first word stores 0 and the second stores 1 through a
  // pointer into the current pass. The order of the words thus fixes the stored values.
  const Choice choices[] = {
      {"format", "rgba8", "rgba16f", &pass->format, "format must be rgba8 or rgba16f"},
      {"filter", "linear", "nearest", &pass->filter, "filter must be linear or nearest"},
      {"blend", "replace", "screen", &pass->blend, "blend must be replace or screen"},
      // "run" is 0: the values are listed in field order, not message order.
      {"generated", "run", "reuse", &pass->generated, "generated must be reuse or run"},
  };
  for (const Choice& c : choices) {
    if (strcmp(word, c.directive) != 0) continue;
    // The longest accepted word has 7 characters, so a value cut at 15 cannot turn into a valid
    // one.
    char v[16];
    token(r, v, sizeof v);
    if (strcmp(v, c.first) == 0) {
      *c.field = 0;
    } else if (strcmp(v, c.second) == 0) {
      *c.field = 1;
    } else {
      return c.message;
    }
    return nullptr;
  }
  if (strcmp(word, "uniform") == 0) {
    if (pass->uniform_count >= kPostFxMaxUniforms) {
      snprintf(msg, msg_size, "more than %d uniforms", kPostFxMaxUniforms);
      return msg;
    }
    // Built in a local and copied into the pass at the end, so a bad number leaves no partly
    // filled uniform behind.
    PostFxUniform u;
    memset(&u, 0, sizeof u);
    token(r, u.name, sizeof u.name);
    if (!u.name[0]) return "uniform needs a name";
    for (int i = 0; i < 4; ++i) {
      char num[32];
      token(r, num, sizeof num);
      // The first missing value ends the list: "uniform tint 1 0.5" gives a count of 2, and the
      // other two values stay 0 from the memset.
      if (!num[0]) break;
      if (!parse_number(num, &u.values[i])) {
        snprintf(msg, msg_size, "bad number '%s'", num);
        return msg;
      }
      u.count = i + 1;
    }
    if (u.count == 0) {
      snprintf(msg, msg_size, "uniform '%s' needs 1..4 values", u.name);
      return msg;
    }
    pass->uniforms[pass->uniform_count++] = u;
    return nullptr;
  }
  snprintf(msg, msg_size, "unknown directive '%s'", word);
  return msg;
}

// Reads one non-empty line (its first token is word). Returns null or the message.
const char* parse_line(PostFxPreset* preset, bool* seen_header, const char* word, LineReader& r,
                       PostFxShaderResolver resolve, const char* base_dir, char* msg, size_t msg_size) {
  // The first line with a token must be "pfx 1"; postfx_parse has already skipped blank and
  // comment lines, so these may come before it.
  if (!*seen_header) {
    char version[16];
    token(r, version, sizeof version);
    if (strcmp(word, "pfx") != 0 || strcmp(version, "1") != 0) return "expected 'pfx 1' first";
    *seen_header = true;
    return nullptr;
  }
  if (strcmp(word, "pass") == 0) {
    if (preset->pass_count >= kPostFxMaxPasses) {
      snprintf(msg, msg_size, "more than %d passes", kPostFxMaxPasses);
      return msg;
    }
    char name[32];
    token(r, name, sizeof name);
    if (!name[0]) return "pass needs a name";
    // Names are compared after cutting, so two that share their first 31 characters count as
    // duplicates.
    if (find_pass(preset, preset->pass_count, name) >= 0) {
      snprintf(msg, msg_size, "duplicate pass '%s'", name);
      return msg;
    }
    // Raising the count makes this the current pass, to which the following directives apply until
    // the next "pass" line.
    start_pass(&preset->passes[preset->pass_count++], name);
    return nullptr;
  }
  if (preset->pass_count == 0) {
    snprintf(msg, msg_size, "'%s' outside a pass", word);
    return msg;
  }
  return pass_directive(preset, word, r, resolve, base_dir, msg, msg_size);
}

// Common exit for parse errors: releases the shaders loaded so far and leaves no passes, so a
// failed preset is not half usable. The 0 is the caller's return value.
int fail(PostFxPreset* preset) {
  postfx_preset_free(preset);
  preset->uses_mask = 0;
  return 0;
}

}  // namespace

// Goes through all slots, not just pass_count, so the preset must have been zeroed or parsed
// before; stray pointers would be freed. Clearing each pointer makes a second call harmless.
// Names, inputs and uniforms stay in their slots.
void postfx_preset_free(PostFxPreset* preset) {
  for (int i = 0; i < kPostFxMaxPasses; ++i) {
    free(preset->passes[i].shader);
    preset->passes[i].shader = nullptr;
  }
  preset->pass_count = 0;
}

// Works in two stages: each line goes through parse_line, which fills the preset as it reads, then
// rules that need the complete preset are checked. Either stage ends in fail() on an error.
int postfx_parse(const char* text, const char* name, PostFxShaderResolver resolve, const char* base_dir,
                 PostFxPreset* preset, char* err, size_t err_size) {
  // Overwrites old shader pointers without freeing them, so a preset that still owns shaders must
  // go through postfx_preset_free first.
  memset(preset, 0, sizeof *preset);
  store_cut(preset->name, sizeof preset->name, name ? name : "", name ? strlen(name) : 0);
  if (!base_dir) base_dir = "";
  const char* p = text ? text : "";
  const char* end = p + strlen(p);
  int line = 0;
  bool seen_header = false;
  char msg[201];
  while (p < end) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* line_end = nl ? nl : end;
    // Blank and comment lines are counted too, so the number in an error matches the line in the
    // file.
    ++line;
    LineReader r{p, line_end};
    p = nl ? nl + 1 : end;
    char word[32];
    token(r, word, sizeof word);
    if (!word[0]) continue;
    msg[0] = 0;
    const char* why = parse_line(preset, &seen_header, word, r, resolve, base_dir, msg, sizeof msg);
    if (why) {
      // Fixed messages are copied into msg. When the reason is msg itself the copy is skipped, as
      // snprintf must not read from its own output.
      if (why != msg) snprintf(msg, sizeof msg, "%s", why);
      set_err(err, err_size, "line %d: %s", line, msg);
      return fail(preset);
    }
  }
  if (!seen_header) {
    set_err(err, err_size, "line %d: empty preset", line);
    return fail(preset);
  }
  if (preset->pass_count == 0) {
    set_err(err, err_size, "line %d: no passes", line);
    return fail(preset);
  }
  // The checks above guarantee at least one pass. The last one is forced to full scale and to run,
  // whatever its lines said: a final "scale 0.5" ends up as 1.0 with no error.
  PostFxPass* last = &preset->passes[preset->pass_count - 1];
  last->scale = 1.0f;
  last->generated = 0;
  for (int i = 0; i < preset->pass_count; ++i) {
    const PostFxPass* pass = &preset->passes[i];
    // Can only be checked here, since a shader line may stand anywhere within its pass.
    if (!pass->shader) {
      set_err(err, err_size, "pass '%s' has no shader", pass->name);
      return fail(preset);
    }
    if (pass->blend != 0 && pass != last) {
      set_err(err, err_size, "pass '%s': only the last pass may blend", pass->name);
      return fail(preset);
    }
  }
  return 1;
}

// Returns the embedded text itself, or null for an unknown name; callers must not free it. The
// name comes without the "builtin:" prefix.
const char* postfx_builtin_body(const char* name) {
  for (const NamedText& b : kBodies)
    if (strcmp(b.name, name) == 0) return *b.text;
  return nullptr;
}

const char* postfx_builtin_preset_text(const char* name) {
  for (const NamedText& b : kPresets)
    if (strcmp(b.name, name) == 0) return *b.text;
  return nullptr;
}

namespace {

// The prefix is skipped without a test, so callers check is_builtin first; "builtin:blur" looks up
// "blur".
char* builtin_copy(const char* arg, char* err, size_t err_size) {
  const char* name = arg + strlen("builtin:");
  const char* body = postfx_builtin_body(name);
  if (!body) {
    set_err(err, err_size, "unknown built-in shader '%s'", name);
    return nullptr;
  }
  return copy_text(body, err, err_size);
}

bool is_builtin(const char* arg) { return strncmp(arg, "builtin:", strlen("builtin:")) == 0; }

}  // namespace

// Resolver for built-in presets, which may not reach the file system. base_dir is present because
// postfx_parse calls every resolver with the same arguments.
char* postfx_builtin_shader(const char* arg, const char* base_dir, char* err, size_t err_size) {
  if (!is_builtin(arg)) {
    set_err(err, err_size, "built-in presets take built-in shaders only: '%s'", arg);
    return nullptr;
  }
  return builtin_copy(arg, err, err_size);
}

// Resolver for presets loaded from files. Built-in names are tried first; a relative name is
// joined to the preset's folder, so "blur.glsl" with base "/a/b" opens "/a/b/blur.glsl", and a
// name starting with '/' is used as it is.
char* postfx_file_shader(const char* arg, const char* base_dir, char* err, size_t err_size) {
  if (is_builtin(arg)) return builtin_copy(arg, err, err_size);
  char path[kPostFxPathMax + 2];
  int n;
  if (base_dir && base_dir[0] && arg[0] != '/')
    n = snprintf(path, sizeof path, "%s/%s", base_dir, arg);
  else
    n = snprintf(path, sizeof path, "%s", arg);
  // A cut path would name another file.
  if (n < 0 || n > kPostFxPathMax) {
    set_err(err, err_size, "shader path longer than %d characters", kPostFxPathMax);
    return nullptr;
  }
  return postfx_read_file(path, err, err_size);
}

int postfx_parse_builtin(const char* preset_name, PostFxPreset* preset, char* err, size_t err_size) {
  const char* text = postfx_builtin_preset_text(preset_name);
  if (!text) {
    // postfx_parse is not reached on this path, so the preset is emptied here to leave it in a
    // defined state.
    memset(preset, 0, sizeof *preset);
    set_err(err, err_size, "unknown preset '%s'", preset_name);
    return 0;
  }
  return postfx_parse(text, preset_name, postfx_builtin_shader, "", preset, err, err_size);
}

// Returns the whole file as a terminated heap string that the caller frees, or null with a reason.
// The size is found by reading, not asked for beforehand.
char* postfx_read_file(const char* path, char* err, size_t err_size) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    set_err(err, err_size, "cannot open '%s'", path);
    return nullptr;
  }
  size_t cap = 4096, len = 0;
  char* buf = static_cast<char*>(malloc(cap + 1));
  if (!buf) {
    fclose(f);
    set_err(err, err_size, "out of memory");
    return nullptr;
  }
  for (;;) {
    if (len == cap) {
      // The buffer doubles from 4096 but stops at one byte above the limit. Filling that extra
      // byte proves the file too large, while a file of exactly the limit still passes.
      if (cap > kPostFxFileMax) break;
      size_t grown = cap * 2 > kPostFxFileMax + 1 ? kPostFxFileMax + 1 : cap * 2;
      char* more = static_cast<char*>(realloc(buf, grown + 1));
      if (!more) {
        free(buf);
        fclose(f);
        set_err(err, err_size, "out of memory");
        return nullptr;
      }
      buf = more;
      cap = grown;
    }
    size_t got = fread(buf + len, 1, cap - len, f);
    len += got;
    // Zero bytes means either end of file or a read error; ferror tells them apart below.
    if (got == 0) break;
  }
  // A folder opens but does not read.
  bool bad = ferror(f) != 0;
  fclose(f);
  if (bad) {
    free(buf);
    set_err(err, err_size, "cannot open '%s'", path);
    return nullptr;
  }
  if (len > kPostFxFileMax) {
    free(buf);
    set_err(err, err_size, "'%s' too large", path);
    return nullptr;
  }
  // Each allocation is cap + 1 bytes, so the terminator fits even when len equals cap.
  buf[len] = 0;
  return buf;
}

int postfx_load_file(const char* path, PostFxPreset* preset, char* err, size_t err_size) {
  // Checked first because base below has room for kPostFxPathMax characters, and the folder part
  // is never longer than the path.
  if (strlen(path) > static_cast<size_t>(kPostFxPathMax)) {
    memset(preset, 0, sizeof *preset);
    set_err(err, err_size, "preset path longer than %d characters", kPostFxPathMax);
    return 0;
  }
  char* text = postfx_read_file(path, err, err_size);
  if (!text) {
    memset(preset, 0, sizeof *preset);
    return 0;
  }
  char base[kPostFxPathMax + 1] = "";
  const char* slash = strrchr(path, '/');
  const char* back = strrchr(path, '\\');
  // Takes whichever separator comes last. "fx/my.pfx" gives the base "fx"; a bare "my.pfx" leaves
  // it empty, and shader names are then opened relative to the working directory.
  if (back && (!slash || back > slash)) slash = back;
  if (slash) store_cut(base, sizeof base, path, static_cast<size_t>(slash - path));
  int ok = postfx_parse(text, path, postfx_file_shader, base, preset, err, err_size);
  // The preset keeps no pointer into text: names were copied and shaders have their own
  // allocations.
  free(text);
  return ok;
}

int postfx_player_dir(char* out, size_t cap) {
  char dir[kPostFxPathMax + 1];
  if (cap > 0) out[0] = 0;
  if (!platform_exe_dir(dir, sizeof dir)) return 0;
  // A dir of "/" already ends in a slash, so none is added. If the result does not fit, out is
  // emptied rather than left as a cut path to another folder.
  int n = snprintf(out, cap, "%s%scorvale-postfx", dir, strcmp(dir, "/") == 0 ? "" : "/");
  if (n < 0 || static_cast<size_t>(n) >= cap) {
    if (cap > 0) out[0] = 0;
    return 0;
  }
  return 1;
}

// Updates the name in every pass that has it and returns how many uniforms changed, 0 if none
// matched or count is below 1. Counts above 4 are cut to 4, and the new count replaces the parsed
// one.
int postfx_set_uniform(PostFxPreset* preset, const char* name, int count, const float* values) {
  if (count > 4) count = 4;
  if (count < 1) return 0;
  int changed = 0;
  for (int i = 0; i < preset->pass_count; ++i) {
    PostFxPass* pass = &preset->passes[i];
    for (int j = 0; j < pass->uniform_count; ++j) {
      PostFxUniform* u = &pass->uniforms[j];
      if (strcmp(u->name, name) != 0) continue;
      u->count = count;
      for (int k = 0; k < count; ++k) u->values[k] = values[k];
      ++changed;
    }
  }
  return changed;
}
