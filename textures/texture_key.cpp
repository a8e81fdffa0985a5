// Texture keys, their file names and the XXH3 texture hashes.
#include "textures/texture_key.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/hash_xxh3.h"

// Size of VRAM in 16-bit words, 1024 per row times 512 rows. TextureHashWords uses it as an upper
// limit, TextureHashVramRect as the least an image must hold.
static const uint64_t kVramWords = 1024 * 512;

// Compared member by member because the struct ends in padding bytes that memcmp would also read.
// A member added to TextureKey must be added here too.
bool operator==(const TextureKey& a, const TextureKey& b) {
  return a.texture_hash == b.texture_hash && a.palette_hash == b.palette_hash &&
         a.source_width == b.source_width && a.source_height == b.source_height && a.x == b.x && a.y == b.y &&
         a.width == b.width && a.height == b.height && a.kind == b.kind && a.format == b.format &&
         a.semi_transparent == b.semi_transparent && a.palette_first == b.palette_first &&
         a.palette_last == b.palette_last;
}

// Any value other than P4 or P8 gives 1, so the result is never 0 and can be used as a divisor.
int texkey_texels_per_word(int format) { return format == TEXKEY_P4 ? 4 : format == TEXKEY_P8 ? 2 : 1; }

bool TextureKeyIsValid(const TextureKey* k) {
  if (!k) return false;
  // These ranges come first because later code relies on them: the format selects the texel count
  // here and indexes the name table in TextureKeyFormatName.
  if (k->kind > 1 || k->format > 2 || k->semi_transparent > 1) return false;
  if (k->source_width < 1 || k->source_width > 1024 || k->source_height < 1 || k->source_height > 512) return false;
  if (!k->width || !k->height) return false;
  const unsigned per = (unsigned)texkey_texels_per_word(k->format);
  // The rectangle must begin and end on whole VRAM words. With P4 there are 4 texels per word, so
  // x = 6 is refused and x = 8 is accepted.
  if (k->x % per || k->width % per) return false;
  // The source width is in words and the rectangle in texels. A P4 region 64 words wide holds 256
  // texels, so x = 192 with width 64 just fits.
  if ((unsigned)k->x + k->width > (unsigned)k->source_width * per) return false;
  if ((unsigned)k->y + k->height > k->source_height) return false;
  if (k->kind == TEXKEY_KIND_PAGE) {
    // A page is 256 by 256 texels, which makes it 64 words wide for P4, 128 for P8 and 256 for
    // C16.
    if (k->source_height != 256 || k->source_width != 256 / per) return false;
    if ((unsigned)k->x + k->width > 256) return false;
  }
  // Without a palette these members must be zero; they take part in operator==, so a leftover
  // value would split one texture into two keys.
  if (k->format == TEXKEY_C16) return !k->palette_hash && !k->palette_first && !k->palette_last;
  if (k->palette_first > k->palette_last) return false;
  // A P4 texel can select 16 entries. Since first is not above last, checking last bounds both.
  return k->format != TEXKEY_P4 || k->palette_last < 16;
}

// Joins the fields with '-', giving 7 of them for C16 and 10 for the palette formats.
// TextureKeyParseName depends on those counts and on this order, so both must change together.
bool TextureKeyFormatName(const TextureKey* k, char* buf, size_t size) {
  if (!k || !buf || !size || !TextureKeyIsValid(k)) return false;
  static const char* const kFormats[3] = {"P4", "P8", "C16"};
  const char* kind = k->kind ? "texpage" : "texupload";
  const char* st = k->semi_transparent ? "ST" : "";
  int n;
  if (k->format == TEXKEY_C16)
    n = snprintf(buf, size, "%s-%s%s-%016llX-%ux%u-%u-%u-%ux%u", kind, st, kFormats[k->format],
                 (unsigned long long)k->texture_hash, k->source_width, k->source_height, k->x, k->y, k->width,
                 k->height);
  else
    n = snprintf(buf, size, "%s-%s%s-%016llX-%016llX-%ux%u-%u-%u-%ux%u-P%u-%u", kind, st, kFormats[k->format],
                 (unsigned long long)k->texture_hash, (unsigned long long)k->palette_hash, k->source_width,
                 k->source_height, k->x, k->y, k->width, k->height, k->palette_first, k->palette_last);
  // snprintf returns the length it needed without the terminator, so a result equal to size
  // already means the last character was cut.
  if (n < 0 || (size_t)n >= size) {
    buf[0] = 0;  // never leave a truncated name behind
    return false;
  }
  return true;
}

std::string TextureKeyName(const TextureKey& key) {
  // The longest name a valid key can give is under 100 characters, so an empty result means the
  // key was invalid.
  char buf[192];
  return TextureKeyFormatName(&key, buf, sizeof buf) ? std::string(buf) : std::string();
}

bool ReplacementImageExtensionOk(const char* path) {
  if (!path) return false;
  // Moves past the last separator of either style, so that a dot in a folder name is not taken for
  // the extension.
  const char* base = path;
  for (const char* p = path; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  const char* dot = strrchr(base, '.');
  if (!dot) return false;
  char ext[8];
  size_t n = strlen(dot);
  // The longest accepted extension has 5 characters. Refusing 8 or more leaves room for the
  // terminator, which the loop below copies along.
  if (n >= sizeof ext) return false;
  for (size_t i = 0; i <= n; i++) ext[i] = (char)((dot[i] >= 'A' && dot[i] <= 'Z') ? dot[i] + 32 : dot[i]);
  return !strcmp(ext, ".png") || !strcmp(ext, ".jpg") || !strcmp(ext, ".jpeg") || !strcmp(ext, ".webp");
}

// Decimal digits only, at most max.
static bool parse_dec(const char* s, size_t len, uint64_t max, uint64_t* out) {
  if (!len) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < len; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (uint64_t)(s[i] - '0');
    // Testing after every digit stops long input early. The callers' limits are at most 32 bits,
    // so the 64-bit value cannot overflow before this test.
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// Takes exactly 16 hex digits in either case, which fill the 64 bits with no overflow.
static bool parse_hash(const char* s, size_t len, uint64_t* out) {
  if (len != 16) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < 16; i++) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | (uint64_t)d;
  }
  *out = v;
  return true;
}

// Splits at the first 'x', so "64x256" gives 64 and 256. A second 'x' fails as a non-digit, and a
// zero on either side is refused.
static bool parse_size(const char* s, size_t len, uint16_t* a, uint16_t* b) {
  const char* x = (const char*)memchr(s, 'x', len);
  if (!x) return false;
  uint64_t va, vb;
  if (!parse_dec(s, (size_t)(x - s), 65535, &va) || !parse_dec(x + 1, len - (size_t)(x - s) - 1, 65535, &vb))
    return false;
  if (!va || !vb) return false;
  *a = (uint16_t)va;
  *b = (uint16_t)vb;
  return true;
}

bool TextureKeyParseName(const char* name, TextureKey* out) {
  if (!name || !out) return false;
  // The scan stops after 194 characters, so an overlong name is rejected without measuring all of
  // it.
  size_t len = strnlen(name, 194);
  if (len > 192) return false;
  if (strchr(name, '/') || strchr(name, '\\')) return false;
  if (const char* dot = strchr(name, '.')) {
    if (!ReplacementImageExtensionOk(name)) return false;
    len = (size_t)(dot - name);
  }
  struct Field {
    const char* s;
    size_t n;
  } f[11];
  int count = 0;
  size_t start = 0;
  // Running to i == len closes the last field, which has no '-' after it. Two dashes in a row give
  // an empty field, which the field checks below refuse.
  for (size_t i = 0; i <= len; i++) {
    if (i == len || name[i] == '-') {
      if (count == 11) return false;
      f[count++] = {name + start, i - start};
      start = i + 1;
    }
  }
  if (count != 7 && count != 10) return false;
  TextureKey k{};
  auto is = [](const Field& fl, const char* t) { return fl.n == strlen(t) && !memcmp(fl.s, t, fl.n); };
  if (is(f[0], "texupload"))
    k.kind = TEXKEY_KIND_UPLOAD;
  else if (is(f[0], "texpage"))
    k.kind = TEXKEY_KIND_PAGE;
  else
    return false;
  Field fmt = f[1];
  // "STP4" becomes the flag plus "P4". A bare "ST" is left as it is and matches no format.
  if (fmt.n > 2 && fmt.s[0] == 'S' && fmt.s[1] == 'T') {
    k.semi_transparent = 1;
    fmt.s += 2;
    fmt.n -= 2;
  }
  if (is(fmt, "P4"))
    k.format = TEXKEY_P4;
  else if (is(fmt, "P8"))
    k.format = TEXKEY_P8;
  else if (is(fmt, "C16"))
    k.format = TEXKEY_C16;
  else
    return false;
  if (!parse_hash(f[2].s, f[2].n, &k.texture_hash)) return false;
  // Index of the source size field. The palette hash pushes the remaining fields along by one, and
  // from n onwards both layouts agree.
  int n;
  if (k.format == TEXKEY_C16) {
    if (count != 7) return false;
    n = 3;
  } else {
    if (count != 10) return false;
    if (!parse_hash(f[3].s, f[3].n, &k.palette_hash)) return false;
    n = 4;
  }
  uint64_t vx, vy;
  if (!parse_size(f[n].s, f[n].n, &k.source_width, &k.source_height)) return false;
  if (!parse_dec(f[n + 1].s, f[n + 1].n, 65535, &vx) || !parse_dec(f[n + 2].s, f[n + 2].n, 65535, &vy)) return false;
  k.x = (uint16_t)vx;
  k.y = (uint16_t)vy;
  if (!parse_size(f[n + 3].s, f[n + 3].n, &k.width, &k.height)) return false;
  if (k.format != TEXKEY_C16) {
    const Field& pf = f[n + 4];
    uint64_t first, last;
    if (pf.n < 1 || pf.s[0] != 'P') return false;
    if (!parse_dec(pf.s + 1, pf.n - 1, 0xFFFFFFFFull, &first) ||
        !parse_dec(f[n + 5].s, f[n + 5].n, 0xFFFFFFFFull, &last))
      return false;
    if (first > 255 || last > 255) return false;
    k.palette_first = (uint8_t)first;
    k.palette_last = (uint8_t)last;
  }
  // Well-formed text can still describe an impossible key, such as a P4 rectangle starting at x =
  // 2.
  if (!TextureKeyIsValid(&k)) return false;
  *out = k;
  return true;
}

uint64_t TextureHashWords(const uint16_t* words, uint64_t count) {
  // A null pointer with a count of 0 passes and yields the hash of empty input; 0 is the answer
  // for refused input.
  if (count > kVramWords || (!words && count)) return 0;
  return xxh3_64(words, (size_t)count * 2);
}

uint64_t TextureHashVramRect(const uint16_t* vram, uint64_t vram_words, uint16_t x, uint16_t y, uint16_t w,
                             uint16_t h) {
  if (!vram || vram_words < kVramWords || !w || !h || (unsigned)x + w > 1024 || (unsigned)y + h > 512) return 0;
  // One row, or rows of full width, lie contiguously in memory and can be hashed in one call. Full
  // width implies x is 0 after the check above.
  if (w == 1024 || h == 1) return xxh3_64(vram + (size_t)y * 1024 + x, (size_t)w * h * 2);
  Xxh3Stream* s = xxh3_stream_create();
  if (!s) return 0;
  // Skips the words between rows. Streaming gives the same digest as hashing the joined rows at
  // once, so both paths agree.
  for (unsigned r = 0; r < h; r++) xxh3_stream_update(s, vram + (size_t)(y + r) * 1024 + x, (size_t)w * 2);
  uint64_t hash = xxh3_stream_digest(s);
  xxh3_stream_free(s);
  return hash;
}
