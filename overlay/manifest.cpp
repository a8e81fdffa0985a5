// Manifest reader and the candidate shape checks.
#include "overlay/manifest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns the line-based text of an overlay manifest into an array of function candidates with their
// code ranges, and refuses the whole text when one record breaks a rule. overlay_manifest_parse
// loads the file and hands its bytes to overlay_manifest_parse_text, which reads the records in
// order and finishes with manifest_list_ok. Separate checks cover a module's file name, its
// resident marker file and the guest instructions inside given ranges. Addresses are compared by
// their low 29 bits, so segment bits can't hide an overlap.
static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One hex field of 1..max_digits digits, followed by a blank or the end.
static int read_hex(const char*& p, const char* end, int max_digits, uint64_t* out) {
  while (p < end && is_blank(*p)) p++;
  uint64_t v = 0;
  int n = 0;
  while (p < end && hex_digit(*p) >= 0) {
    // Digits are counted, not significant bits: with max_digits 8, a ninth digit refuses the field
    // even when the first one is a zero.
    if (++n > max_digits) return 0;
    v = v << 4 | (uint64_t)hex_digit(*p++);
  }
  if (n == 0 || (p < end && !is_blank(*p))) return 0;
  *out = v;
  return 1;
}

static int rest_is_blank(const char* p, const char* end) {
  while (p < end && is_blank(*p)) p++;
  return p == end;
}

void overlay_manifest_free(OverlayManifest* m) {
  free(m->funcs);
  *m = OverlayManifest{};
}

int overlay_candidate_shape_ok(const ManifestCandidate* c) {
  if (!c->has_function || c->nranges < 1 || c->nranges > MANIFEST_MAX_RANGES) return 0;
  uint32_t seg = c->pc & 0xE0000000u, p29 = c->pc & 0x1FFFFFFFu;
  if (seg != 0 && seg != 0x80000000u && seg != 0xA0000000u) return 0;
  // With the segment bits off, the entry must be word aligned and lie in the first 8 MiB.
  if ((p29 & 3) || p29 >= 0x800000u) return 0;
  int inside = 0;
  for (int i = 0; i < c->nranges; i++) {
    uint32_t s = c->range_start[i], len = c->range_len[i];
    // Range starts must carry the 0x80000000 segment even when the entry uses one of the other
    // two.
    if (s < 0x80000000u || s > 0x807FFFFFu || (s & 3) || len < 4 || (len & 3)) return 0;
    uint32_t s29 = s & 0x1FFFFFFFu;
    // Added in 64 bits, because a length near 4 GiB would wrap a 32-bit sum back under the limit.
    if ((uint64_t)s29 + len > 0x800000u) return 0;
    for (int j = 0; j < i; j++) {
      uint32_t o = c->range_start[j] & 0x1FFFFFFFu;
      // Ranges are half-open: after 0x1000 with length 0x10, a start of 0x1010 only touches and
      // passes, while 0x100C overlaps and is refused.
      if (s29 < o + c->range_len[j] && o < s29 + len) return 0;
    }
    if (p29 >= s29 && p29 <= s29 + len - 4) inside = 1;
  }
  return inside;
}

static int manifest_list_ok(const OverlayManifest* m) {
  for (int i = 0; i < m->count; i++) {
    const ManifestCandidate* c = &m->funcs[i];
    // A function record with no range record after it still has nranges 0 here and fails the whole
    // manifest.
    if (c->nranges < 1) return 0;
    uint32_t e29 = c->pc & 0x1FFFFFFFu;
    int inside = 0;
    for (int r = 0; r < c->nranges; r++) {
      uint32_t s = c->range_start[r] & 0x1FFFFFFFu;
      if (s >= 0x800000u || (uint64_t)s + c->range_len[r] > 0x800000u) return 0;
      if (e29 >= s && e29 < s + c->range_len[r]) inside = 1;
    }
    if (!inside) return 0;
    // Two functions may not share an entry address; each one is compared with those before it.
    for (int j = 0; j < i; j++)
      if ((m->funcs[j].pc & 0x1FFFFFFFu) == e29) return 0;
  }
  return m->count == 0 || overlay_candidate_shape_ok(&m->funcs[m->count - 1]);
}

static const char kProvenance[] = "# veldrun overlay provenance ";

int overlay_manifest_parse_text(const char* text, size_t size, OverlayManifest* out) {
  OverlayManifest m{};
  // Function records are held to this segment when no S record comes before them.
  m.segment = 0x80000000u;
  int seen_segment = 0, seen_provenance = 0;
  const char* p = text;
  const char* end = text + size;
  int ok = 1;
  while (ok && p < end) {
    const char* eol = (const char*)memchr(p, '\n', (size_t)(end - p));
    const char* line_end = eol ? eol : end;
    size_t len = (size_t)(line_end - p);
    const char* cr = (const char*)memchr(p, '\r', len);
    size_t before_cr = cr ? (size_t)(cr - p) : len;
    // The text before a carriage return is held to 128 bytes and the whole line to 159, so 128
    // characters ending in CR LF still pass.
    if (len > 159 || before_cr > 128) ok = 0;
    for (size_t i = 0; ok && i < len; i++)
      if (p[i] == 0 || (unsigned char)p[i] >= 0x80) ok = 0;
    if (!ok) break;
    if (len >= sizeof kProvenance - 1 && memcmp(p, kProvenance, sizeof kProvenance - 1) == 0) {
      const char* w = p + sizeof kProvenance - 1;
      size_t wl = (size_t)(line_end - w);
      if (wl && w[wl - 1] == '\r') wl--;
      int kind = (wl == 9 && memcmp(w, "hosted-v1", 9) == 0) ? 1 : (wl == 9 && memcmp(w, "orphan-v1", 9) == 0) ? 2 : -1;
      // A second provenance line gives -1 even if it repeats the first one exactly.
      m.provenance = seen_provenance ? -1 : kind;
      seen_provenance = 1;
    }
    const char* q = p;
    while (q < line_end && is_blank(*q)) q++;
    // The record letter must stand alone. Other lines, the provenance line included, are skipped
    // without an error, but they have already passed the length and byte checks above.
    if (q < line_end && (*q == 'S' || *q == 'F' || *q == 'R' || *q == 'P') &&
        (q + 1 == line_end || is_blank(q[1]))) {
      char kind = *q++;
      uint64_t a = 0, b = 0;
      if (kind == 'S') {
        // The segment record may appear once and only before the first function, since each
        // function's address is checked against it as it is read.
        ok = !seen_segment && m.count == 0 && read_hex(q, line_end, 8, &a) && rest_is_blank(q, line_end) &&
             (a == 0 || a == 0x80000000u || a == 0xA0000000u);
        seen_segment = 1;
        m.segment = (uint32_t)a;
      } else if (kind == 'P') {
        ok = !m.has_pair && read_hex(q, line_end, 16, &a) && rest_is_blank(q, line_end);
        m.has_pair = 1;
        m.pair_id = a;
      } else if (kind == 'F') {
        ok = read_hex(q, line_end, 8, &a) && read_hex(q, line_end, 8, &b) && rest_is_blank(q, line_end) &&
             ((uint32_t)a & 0xE0000000u) == m.segment;
        if (ok && m.count == m.capacity) {
          int cap = m.capacity ? m.capacity * 2 : 1024;
          auto* grown = (ManifestCandidate*)realloc(m.funcs, sizeof(ManifestCandidate) * (size_t)cap);
          // A failed realloc leaves the old array in m.funcs, and the failure path at the end
          // frees it.
          if (!grown) ok = 0;
          else m.funcs = grown, m.capacity = cap;
        }
        if (ok) {
          ManifestCandidate* c = &m.funcs[m.count++];
          *c = ManifestCandidate{};
          c->pc = (uint32_t)a;
          c->crc = (uint32_t)b;
          c->has_function = 1;
        }
      } else {
        // A range belongs to the latest function record, so one that comes before any function is
        // refused.
        ok = m.count > 0 && read_hex(q, line_end, 8, &a) && read_hex(q, line_end, 8, &b) &&
             rest_is_blank(q, line_end) && b != 0;
        ManifestCandidate* c = ok ? &m.funcs[m.count - 1] : nullptr;
        // A seventeenth range refuses the manifest instead of being dropped, since a function with
        // part of its code missing would be checked against too little.
        if (ok && c->nranges >= MANIFEST_MAX_RANGES) ok = 0;
        if (ok) {
          c->range_start[c->nranges] = (uint32_t)a;
          c->range_len[c->nranges] = (uint32_t)b;
          c->nranges++;
        }
      }
    }
    p = eol ? eol + 1 : end;
  }
  // Freeing also resets m, so the caller receives an empty manifest on failure. On success the
  // array passes to out, and the caller must release it with overlay_manifest_free.
  if (!ok || m.count == 0 || !manifest_list_ok(&m)) {
    overlay_manifest_free(&m);
    *out = m;
    return 0;
  }
  *out = m;
  return 1;
}

int overlay_manifest_parse(const char* path, OverlayManifest* out) {
  *out = OverlayManifest{};
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  // Manifests are small; a 64 MiB bound keeps a stray file from eating memory.
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  if (size < 0 || size > (64l << 20)) {
    fclose(f);
    return 0;
  }
  char* buf = (char*)malloc((size_t)size + 1);
  // A short read counts as failure, so a truncated buffer is never parsed.
  int ok = buf && fread(buf, 1, (size_t)size, f) == (size_t)size;
  fclose(f);
  if (ok) ok = overlay_manifest_parse_text(buf, (size_t)size, out);
  free(buf);
  return ok;
}

int overlay_module_name_parse(const char* name, uint32_t* region, uint32_t* name_key) {
  size_t n = strlen(name);
  // Two 8-digit fields, an underscore and ".so" make 20 characters; a third field with its
  // underscore adds 9. The fixed length also keeps the indexing below inside the string.
  if (n != 20 && n != 29) return 0;
  if (strcmp(name + n - 3, ".so") != 0) return 0;
  auto hex8 = [](const char* s, uint32_t* v) {
    uint32_t r = 0;
    for (int i = 0; i < 8; i++) {
      int d = hex_digit(s[i]);
      if (d < 0) return 0;
      r = r << 4 | (uint32_t)d;
    }
    *v = r;
    return 1;
  };
  uint32_t a, b, c;
  if (!hex8(name, &a) || name[8] != '_' || !hex8(name + 9, &b)) return 0;
  // The third field must be valid hex, but its value is not handed back.
  if (n == 29 && (name[17] != '_' || !hex8(name + 18, &c))) return 0;
  if (region) *region = a;
  if (name_key) *name_key = b;
  return 1;
}

static int needs_delay_slot(uint32_t w) {
  uint32_t op = w >> 26;
  // Under opcode 0 only jr (8) and jalr (9) have a delay slot.
  if (op == 0) return (w & 0x3F) == 8 || (w & 0x3F) == 9;
  return op == 1 || op == 2 || op == 3 || op == 4 || op == 5 || op == 6 || op == 7;
}

static int forbidden(uint32_t w) {
  uint32_t op = w >> 26;
  // Mask 0x0E lets through only rt values 0, 1, 16 and 17: bltz, bgez, bltzal and bgezal.
  if (op == 1 && (((w >> 16) & 31) & 0x0E)) return 1;
  if (op >= 20 && op <= 23) return 1;
  if (op >= 16 && op <= 19 && ((w >> 21) & 31) == 8) return 1;
  return 0;
}

int overlay_structural_guard(const uint32_t* starts, const uint32_t* lengths, int count, const uint8_t* ram,
                             uint32_t ram_size) {
  if (count < 1 || count > MANIFEST_MAX_RANGES) return 0;
  for (int i = 0; i < count; i++) {
    uint32_t s = starts[i] & 0x1FFFFFFFu;
    if ((s & 3) || lengths[i] < 4 || (lengths[i] & 3) || s >= 0x800000u || (uint64_t)s + lengths[i] > ram_size)
      return 0;
  }
  auto word = [&](uint32_t a) {
    uint32_t w;
    memcpy(&w, ram + a, 4);
    return w;
  };
  for (int i = 0; i < count; i++) {
    uint32_t s = starts[i] & 0x1FFFFFFFu;
    for (uint32_t a = s; a < s + lengths[i]; a += 4) {
      uint32_t w = word(a);
      if (forbidden(w)) return 0;
      if (!needs_delay_slot(w)) continue;
      uint32_t d = a + 4;
      // A branch in the last word of the 8 MiB, at 0x7FFFFC, would have its delay slot past the
      // end.
      if (d > 0x7FFFFCu) return 0;
      int in = 0;
      for (int j = 0; j < count; j++) {
        uint32_t t = starts[j] & 0x1FFFFFFFu;
        // The slot may lie in a different range from its branch. Being inside some range also
        // proves it is within ram_size, so the read below stays in bounds.
        if (d >= t && d + 4 <= t + lengths[j]) in = 1;
      }
      if (!in) return 0;
      uint32_t dw = word(d);
      if (needs_delay_slot(dw) || forbidden(dw)) return 0;
    }
  }
  return 1;
}

int overlay_resident_marker(const char* library_path) {
  size_t n = strlen(library_path);
  // The length cap leaves room in path: at most 757 characters are kept and ".resident" adds 9.
  if (n < 3 || n > 760 || strcmp(library_path + n - 3, ".so") != 0) return 0;
  char path[800];
  snprintf(path, sizeof path, "%.*s.resident", (int)(n - 3), library_path);
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  char buf[256];
  size_t got = fread(buf, 1, 255, f);
  fclose(f);
  buf[got] = 0;
  // The 30-byte marker may start anywhere, but it must lie wholly within the first 255 bytes of
  // the file.
  for (size_t i = 0; i + 30 <= got; i++)
    if (memcmp(buf + i, "veldrun bios resident shard v1", 30) == 0) return 1;
  return 0;
}
