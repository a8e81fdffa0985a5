// Argument readers: the request is one flat JSON object; values are found by
// walking its top-level keys, so a key text inside another value never matches.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/dbg.h"

namespace {

// The loop also ends at the terminating zero, which is none of the four JSON blanks, so it never
// leaves the string. A p that is already on other text comes back unchanged, which lets callers
// use it between any two tokens without testing first.
const char* skip_ws(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  // The result may point at the terminator, so callers compare *p with the character they expect
  // before moving on.
  return p;
}

// p at an opening quote; returns the closing quote or nullptr.
const char* string_end(const char* p) {
  // The scan starts after the opening quote, or that quote would be taken for the closing one.
  // Escapes are stepped over as pairs: in "a\"b" the middle quote is passed, while in "a\\" the
  // second backslash is used up by the first and the quote after it does end the string.
  for (p++; *p; p++) {
    if (*p == '\\') {
      // A backslash as the last character has no partner. Stepping over a pair here would move p
      // past the terminator and let the loop read beyond the buffer.
      if (!p[1]) return nullptr;
      p++;
    } else if (*p == '"') {
      return p;
    }
  }
  // The text ran out before a closing quote. Callers take the nullptr as malformed input and give
  // up the whole search.
  return nullptr;
}

// Skips one value; returns the character after it or nullptr when malformed.
const char* value_end(const char* p) {
  // The value kind is chosen by its first character alone: a quote, an opening bracket, or
  // anything else as a bare word or number. p must already be past blanks, because a leading blank
  // would look like an empty bare value.
  if (*p == '"') {
    const char* e = string_end(p);
    // string_end points at the closing quote itself, so one is added to give the position after it
    // that the other branches also return.
    return e ? e + 1 : nullptr;
  }
  // Nested containers are skipped with one depth counter for both bracket kinds. It finds where
  // the value ends without checking that a brace closes a brace. For {"a":[1,2]} the depth goes 1,
  // 2, 1, 0 and the result is the character after the last brace.
  if (*p == '{' || *p == '[') {
    int depth = 0;
    for (; *p; p++) {
      // Strings inside the container are jumped whole, so a bracket within text such as "a]b" does
      // not change the depth. p is left on the closing quote and the loop step moves past it.
      if (*p == '"') {
        p = string_end(p);
        if (!p) return nullptr;
      } else if (*p == '{' || *p == '[') {
        depth++;
      } else if (*p == '}' || *p == ']') {
        // Depth is at least 1 here, since the first character seen was an opening bracket, so the
        // test for zero is met exactly at the matching close.
        if (--depth == 0) return p + 1;
      }
    }
    // The text ended with a bracket still open.
    return nullptr;
  }
  // Bare values run up to a comma, a closing bracket, a blank or the end of the text. The
  // characters are not checked, so numbers, true and null all pass as plain spans and the readers
  // decide what they mean.
  const char* s = p;
  while (*p && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\t' && *p != '\r' &&
         *p != '\n')
    p++;
  // An empty run means there was no value, as in {"a":,}. It has to fail, or a reader would be
  // handed a span of no characters to look at.
  return p == s ? nullptr : p;
}

// Finds the value of a top-level key: [*vb, *ve) spans the value (quotes included).
int find_value(const char* req, const char* key, const char** vb, const char** ve) {
  // Returns 1 with the span set, or 0 with *vb and *ve untouched, so callers may read them only
  // after a 1. A missing key and a malformed request give the same 0. The first of two equal keys
  // wins, and nothing after the match is examined.
  if (!req || !key) return 0;
  size_t klen = strlen(key);
  const char* p = skip_ws(req);
  if (*p != '{') return 0;
  p = skip_ws(p + 1);
  // An empty object has no key to read, so it is answered before the loop, which expects a quote
  // at once.
  if (*p == '}') return 0;
  for (;;) {
    // p is at the start of a member on every pass. A trailing comma, as in {"a":1,}, brings the
    // brace here and ends the search with 0.
    if (*p != '"') return 0;
    const char* kend = string_end(p);
    if (!kend) return 0;
    // The lengths are compared first, so "count" does not match the start of "counter" and memcmp
    // stays inside the key. The key is compared as written in the request: one spelled with an
    // escape is not decoded and will not match its plain form.
    int match = (size_t)(kend - p - 1) == klen && memcmp(p + 1, key, klen) == 0;
    p = skip_ws(kend + 1);
    if (*p != ':') return 0;
    p = skip_ws(p + 1);
    // The value is measured even when the key does not match, because its end is the only way to
    // reach the next member. A malformed value ahead of the wanted key therefore hides that key.
    const char* e = value_end(p);
    if (!e) return 0;
    // The match is acted on only now, after the value has proved well formed, so a 1 always comes
    // with a span of at least one character.
    if (match) {
      *vb = p;
      *ve = e;
      return 1;
    }
    p = skip_ws(e);
    // A closing brace lands here too: the object is finished and the key was not in it.
    if (*p != ',') return 0;
    p = skip_ws(p + 1);
  }
}

// Gives 0 to 15, or -1 for any other character. Readers of smaller bases use it as well and reject
// digits that are not below their base, so 'a' yields 10 and stops a decimal number.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unescapes the string [b, e) (without quotes) into out.
void unescape(const char* b, const char* e, char* out, size_t out_size) {
  // n counts the characters written. out_size must be at least 1, because the terminator is stored
  // even when nothing else fits; dbg_get_arg turns a size of 0 away before calling.
  size_t n = 0;
  // The n + 1 keeps one byte for the terminator. Text that is too long is cut silently: with
  // out_size 4, "abcdef" becomes "abc".
  while (b < e && n + 1 < out_size) {
    char c = *b++;
    // The b < e part keeps the read of the escaped character inside the span. A backslash with
    // nothing after it is copied as itself.
    if (c == '\\' && b < e) {
      char x = *b++;
      switch (x) {
        case 'n': c = '\n'; break;
        case 't': c = '\t'; break;
        case 'r': c = '\r'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'u': {
          unsigned v = 0;
          // The remaining length is settled before the loop touches b[i], so a short escape at the
          // end of the string does not read into the text behind it.
          int ok = e - b >= 4;
          for (int i = 0; ok && i < 4; i++) {
            int h = hexval(b[i]);
            // A bad digit clears ok, which ends the loop at its next test. It is added as 0 below
            // so that -1 is never converted to unsigned.
            if (h < 0) ok = 0;
            v = v * 16 + (unsigned)(h < 0 ? 0 : h);
          }
          if (ok) b += 4;
          // Only plain ASCII is meaningful in commands; anything else stays visible as '?'.
          c = (ok && v >= 1 && v < 0x80) ? (char)v : '?';
          break;
        }
        default: c = x; break;  // \" \\ \/ and unknown escapes keep the character
      }
    }
    out[n++] = c;
  }
  // n is at most out_size - 1 here, so the terminator always fits.
  out[n] = 0;
}

}  // namespace

// Returns out on success and nullptr when the key is absent, the request is malformed or there is
// no buffer; in those cases out is not written, so a caller can keep a default in its own
// variable. Strings are unescaped, while other values are copied as their JSON text, so null
// arrives as the four letters and an array with its brackets. Only bare digits are changed, into
// hexadecimal text.
char* dbg_get_arg(const char* request, const char* key, char* out, size_t out_size) {
  const char *b, *e;
  // The order matters: find_value runs last and sets b and e only when it returns 1, so the code
  // below never sees them unset.
  if (!out || out_size == 0 || !find_value(request, key, &b, &e)) return nullptr;
  // b and e include the quotes, so both ends move in by one. For "" the two meet and out becomes
  // the empty string, which still counts as found.
  if (*b == '"') {
    unescape(b + 1, e - 1, out, out_size);
    return out;
  }
  size_t n = (size_t)(e - b);
  // Longer text is cut so that the terminator has a place. out_size is at least 1 here, so the
  // subtraction cannot wrap.
  if (n > out_size - 1) n = out_size - 1;
  memcpy(out, b, n);
  out[n] = 0;
  // The rewrite applies only when every copied character is a digit. Forms such as -5, 1.5 or true
  // keep their text, and so do quoted numbers, which have already returned above.
  int digits = n > 0;
  for (size_t i = 0; i < n; i++)
    if (out[i] < '0' || out[i] > '9') digits = 0;
  if (digits) {
    // A bare number is decimal; the rewrite lets every hexadecimal reader see the same value.
    errno = 0;
    // Base 10 is given outright so that a leading zero does not mean octal: 010 becomes 0xA. errno
    // has to be cleared first because strtoull sets it on overflow but does not reset it on
    // success.
    unsigned long long v = strtoull(out, nullptr, 10);
    // 4096 becomes 0x1000. The new text can be longer than the old one, as 5 becomes 0x5; 19 bytes
    // hold the largest 64-bit value with its prefix and terminator. A number beyond 64 bits keeps
    // its decimal text.
    if (errno == 0) snprintf(out, out_size, "0x%llX", v);
  }
  return out;
}

// Reads the span directly instead of going through dbg_get_arg, so no buffer limit applies and a
// sign is understood. The result is def when the key is missing or the value has no leading digit,
// as with "", "-", true or null; out-of-range numbers are clamped instead of wrapped.
int32_t dbg_arg_int(const char* request, const char* key, int32_t def) {
  const char *b, *e;
  if (!find_value(request, key, &b, &e)) return def;
  // A quoted number is read like a bare one once its quotes are cut off. Escapes inside the quotes
  // are not decoded.
  if (*b == '"') {
    b++;
    e--;
  }
  int neg = 0;
  // The sign is taken before the base prefix, so -0x10 is read as -16. b < e covers the empty
  // string, where the character at b would be the closing quote.
  if (b < e && (*b == '-' || *b == '+')) {
    neg = *b == '-';
    b++;
  }
  int base = 10;
  // More than two characters are required, so a prefix needs something after it. A bare 0x falls
  // to the octal case instead, where its 0 is read as a digit, the x stops the loop and the result
  // is 0.
  if (e - b > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) {
    base = 16;
    b += 2;
  } else if (e - b > 1 && b[0] == '0') {
    base = 8;  // base 0 as strtol reads it: a leading 0 is octal
  }
  // v is wider than the result so that a value just outside the 32-bit range can be held and
  // clamped afterwards.
  long long v = 0;
  // Tells a real 0 from text without digits, both of which leave v at 0.
  int any = 0;
  for (; b < e; b++) {
    int d = hexval(*b);
    // The first character that is not a digit of this base ends the number without an error: 12abc
    // gives 12, 1.9 gives 1, and 08 gives 0 because 8 is not an octal digit.
    if (d < 0 || d >= base) break;
    any = 1;
    // Growth stops once v reaches 2147483648, so a digit string of any length cannot overflow. The
    // last step taken starts below that limit, and even in base 16 its result stays under 2 to the
    // power 35. The limit is one above INT32_MAX so that -2147483648 is still reached exactly.
    if (v < (long long)INT32_MAX + 1) v = v * base + d;
  }
  if (!any) return def;
  // Negating before the clamp lets the two ends of the range differ: 2147483648 is clamped to
  // INT32_MAX, while -2147483648 passes unchanged.
  if (neg) v = -v;
  // Clamping, not wrapping, means 0xFFFFFFFF yields 2147483647 here and not -1.
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return (int32_t)v;
}

// The lenient reader: null text and text without hex digits both give 0, and anything after the
// last hex digit is ignored, so the caller cannot tell a bad argument from address 0. It reads
// hexadecimal with or without a prefix. After dbg_get_arg a bare 4096 has become 0x1000 and means
// 4096, while a quoted "4096" is still 4096 and means 0x4096.
uint32_t dbg_parse_hex_arg(const char* text) {
  if (!text) return 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  // Where unsigned long has 64 bits, the cast keeps the low 32 bits of a longer number.
  return (uint32_t)strtoul(text, nullptr, 16);
}

// The strict counterpart of dbg_parse_hex_arg: the whole text must be one to eight hex digits
// after an optional 0x, with no blanks or trailing characters. It returns 1 on success; on 0 *out
// keeps its old value, so the caller can report the error or hold on to a default.
int dbg_parse_address(const char* text, uint32_t* out) {
  if (!text || !out) return 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  uint32_t v = 0;
  int n = 0;
  for (; *text; text++, n++) {
    int d = hexval(*text);
    // A ninth digit is refused even when it is a leading zero. Eight digits fill 32 bits exactly,
    // so v never loses its upper part.
    if (d < 0 || n == 8) return 0;
    v = v * 16 + (uint32_t)d;
  }
  // Catches the empty string and a lone 0x, which pass the loop without a single digit.
  if (n == 0) return 0;
  *out = v;
  return 1;
}

// Each argument is optional and each output pointer may be null. Nothing here reports an error:
// missing or unreadable values fall back, and the return value is the same number that is stored
// in *count.
int32_t dbg_parse_range_args(const char* request, uint64_t* seq_lo, uint64_t* seq_hi,
                             uint32_t* addr_lo, uint32_t* addr_hi, int32_t* count) {
  // One buffer serves all four reads, so each text is converted before the next call overwrites
  // it.
  char buf[64];
  uint64_t slo = 0, shi = 0;
  // Base 0 accepts the 0x text that dbg_get_arg makes from a bare number as well as quoted decimal
  // or hex. A quoted "010" is octal 8 here, whereas a bare 010 has already become 0xA. A missing
  // key leaves 0, the same as an explicit 0, so the caller gives that value its meaning.
  if (dbg_get_arg(request, "seq_lo", buf, sizeof buf)) slo = strtoull(buf, nullptr, 0);
  if (dbg_get_arg(request, "seq_hi", buf, sizeof buf)) shi = strtoull(buf, nullptr, 0);
  // The defaults span the whole 32-bit address space, so a request without address keys filters
  // nothing out. Giving one end alone leaves the other end open. The order of the two ends is not
  // checked.
  uint32_t alo = 0, ahi = 0xFFFFFFFFu;
  if (dbg_get_arg(request, "addr_lo", buf, sizeof buf)) alo = dbg_parse_hex_arg(buf);
  if (dbg_get_arg(request, "addr_hi", buf, sizeof buf)) ahi = dbg_parse_hex_arg(buf);
  // With no count the result is 256. Given values are held to 1 through 2048: -5 becomes 1 and
  // 5000 becomes 2048.
  int32_t n = dbg_arg_int(request, "count", 256);
  if (n < 1) n = 1;
  // Callers size buffers from the result, so it is the capped count.
  if (n > 2048) n = 2048;
  // The outputs are stored after all parsing is done, and every pointer that is not null receives
  // a value, so callers need not set them beforehand.
  if (seq_lo) *seq_lo = slo;
  if (seq_hi) *seq_hi = shi;
  if (addr_lo) *addr_lo = alo;
  if (addr_hi) *addr_hi = ahi;
  if (count) *count = n;
  return n;
}

// Appends words to the text at *pos as a JSON array of quoted 0x strings, moves *pos to the new
// terminator and returns the number of characters added. Because *pos stays on the terminator, the
// next append overwrites it and the text continues. Words that no longer fit are left out whole,
// so the array can be shorter than count.
int dbg_format_hex_words(char* buffer, size_t size, size_t* pos, const uint32_t* words, int count) {
  // An opening bracket and a terminator are the least that is written, hence the two free bytes.
  // On 0 neither the buffer nor *pos is changed.
  if (!buffer || !pos || size < 2 || *pos + 2 > size) return 0;
  size_t start = *pos, p = *pos;
  buffer[p++] = '[';
  // One word takes at most 13 characters: a comma, two quotes, 0x and eight digits. Requiring p
  // below size - 16 leaves room for that, the closing bracket and the terminator. The size test
  // keeps the unsigned subtraction from wrapping. With size 32 and *pos 0, p goes 1, 13, 26 and
  // then stops, so two words fit.
  for (int i = 0; i < count && size >= 16 && p < size - 16; i++)
    p += (size_t)snprintf(buffer + p, size - p, "%s\"0x%08X\"", i ? "," : "", words[i]);
  // The last byte stays reserved for the terminator. After a word has been written the loop's
  // margin ensures that the bracket fits.
  if (p + 1 < size) buffer[p++] = ']';
  buffer[p] = 0;
  *pos = p;
  // The count leaves out the terminator, so it equals the distance *pos has moved.
  return (int)(p - start);
}

// Returns the length, 1 to 4, of the well-formed UTF-8 sequence at p, or 0 when the n bytes there
// do not start with one. A sequence cut off by the end of the input counts as invalid, and the
// caller chooses how to go on after a 0.
size_t dbg_utf8_sequence_length(const unsigned char* p, size_t n) {
  if (n == 0) return 0;
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  // Only the second byte ever has a narrower range than 0x80 to 0xBF, so one pair of limits
  // adjusted by the lead byte covers the special cases.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // The range starts at 0xC2 because 0xC0 and 0xC1 could only encode characters that fit in one
  // byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    // These bytes cannot start a sequence: continuation bytes 0x80 to 0xBF, the overlong leads
    // 0xC0 and 0xC1, and 0xF5 upwards, which would pass the end of Unicode.
    return 0;
  }
  // The length is tested first, so p[1] is read only when it lies within the n bytes. As an
  // example, E0 80 80 fails here because 0x80 is below the limit of 0xA0 set for E0.
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  // Third and fourth bytes need only the continuation pattern, binary 10 in the top two bits. A
  // two-byte sequence skips this loop.
  for (size_t i = 2; i < len; i++)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return len;
}

// Writes the text in a form that can stand between JSON quotes, without adding the quotes. The
// output is always terminated, and when space runs out it ends after the last whole character or
// escape. A null input gives an empty string.
void dbg_json_escape(const char* in, char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  size_t n = 0;
  // left holds the bytes from in up to the terminator and goes down together with in. It is what
  // keeps the sequence check from reading past the end of a truncated character.
  size_t left = in ? strlen(in) : 0;
  for (; in && *in; in++, left--) {
    // Where plain char is signed, bytes from 0x80 up would be negative and would slip into the
    // control character test below; the cast prevents that.
    unsigned char c = (unsigned char)*in;
    char tmp[8];
    const char* piece = tmp;
    if (c >= 0x80) {
      // Valid multi-byte characters are copied unchanged, while an invalid byte is replaced.
      size_t seq = dbg_utf8_sequence_length((const unsigned char*)in, left);
      if (seq == 0) {
        // Only the one bad byte is consumed, and the next is judged afresh. The cut-off sequence
        // E2 82 therefore gives two replacement escapes, one for each byte.
        piece = "\\ufffd";
      } else {
        // The whole sequence and the terminator must fit, or copying stops, so the output never
        // ends in half a character.
        if (n + seq + 1 > out_size) break;
        memcpy(out + n, in, seq);
        n += seq;
        in += seq - 1;
        // The loop step accounts for one more byte, so in and left both move by seq - 1 here.
        // Changing one without the other would make left disagree with the real remainder.
        left -= seq - 1;
        continue;
      }
    } else if (c == '"') piece = "\\\"";
    else if (c == '\\') piece = "\\\\";
    else if (c == '\n') piece = "\\n";
    else if (c == '\r') piece = "\\r";
    else if (c == '\t') piece = "\\t";
    else if (c < 0x20 || c == 0x7F) snprintf(tmp, sizeof tmp, "\\u%04x", c);
    else {
      tmp[0] = (char)c;
      tmp[1] = 0;
    }
    size_t l = strlen(piece);
    // Stopping, not skipping, keeps the output a true prefix: a shorter piece later on might still
    // fit but would leave a gap before it.
    if (n + l + 1 > out_size) break;  // never split an escape
    memcpy(out + n, piece, l);
    n += l;
  }
  out[n] = 0;
}
