/* TTY output: every byte goes to the DUART's transmit register, which the
   runtime prints as "tty:" lines. */
#include <stdarg.h>
#include "guest/bios/kernel/kernel.h"

int putchar(int c) {
  DUART_TX = (u8)c;
  return c;
}

int puts(const char* s) {
  if (!s) s = "<NULL>";
  while (*s) putchar(*s++);
  putchar('\n');
  return 1;
}

/* One conversion's layout: sign or prefix, zeros, the digits or text, and
   the padding on the side the '-' flag chose. */
typedef struct Spec {
  int left, zero, alt, plus, space;
  int width, precision; /* precision -1: none */
  int size;             /* 'h' halves the argument, 'l' and none keep 32 bits */
} Spec;

static int put_fill(char c, int n) {
  for (int i = 0; i < n; i++) putchar(c);
  return n > 0 ? n : 0;
}

static int put_field(const Spec* sp, const char* prefix, int zeros, const char* text, int len) {
  int plen = (int)strlen(prefix);
  int total = plen + zeros + len;
  int fill = sp->width > total ? sp->width - total : 0;
  int count = 0;
  if (!sp->left && !sp->zero) count += put_fill(' ', fill);
  for (int i = 0; i < plen; i++) putchar(prefix[i]);
  if (!sp->left && sp->zero) count += put_fill('0', fill);
  count += put_fill('0', zeros);
  for (int i = 0; i < len; i++) putchar(text[i]);
  if (sp->left) count += put_fill(' ', fill);
  return count + plen + len;
}

static int put_integer(const Spec* sp, char c, u32 v) {
  char buf[12];
  int neg = 0;
  if (c == 'd' || c == 'i') {
    s32 sv = sp->size == 'h' ? (s32)(short)v : (s32)v;
    neg = sv < 0;
    v = neg ? 0u - (u32)sv : (u32)sv;
  } else if (sp->size == 'h') {
    v &= 0xFFFF;
  }
  u32 base = (c == 'o') ? 8 : (c == 'x' || c == 'X' || c == 'p') ? 16 : 10;
  const char* digits = (c == 'X') ? "0123456789ABCDEF" : "0123456789abcdef";
  int pos = sizeof(buf);
  u32 rest = v;
  /* A precision of 0 prints no digit for the value 0. */
  if (!(rest == 0 && sp->precision == 0)) {
    do {
      buf[--pos] = digits[rest % base];
      rest /= base;
    } while (rest);
  }
  int len = (int)sizeof(buf) - pos;
  int zeros = sp->precision > len ? sp->precision - len : 0;
  const char* prefix = "";
  if (neg) prefix = "-";
  else if ((c == 'd' || c == 'i') && sp->plus) prefix = "+";
  else if ((c == 'd' || c == 'i') && sp->space) prefix = " ";
  else if (sp->alt && v != 0 && (c == 'x' || c == 'p')) prefix = "0x";
  else if (sp->alt && v != 0 && c == 'X') prefix = "0X";
  else if (sp->alt && c == 'o' && zeros == 0 && (len == 0 || buf[pos] != '0')) zeros = 1;
  Spec s2 = *sp;
  if (sp->precision >= 0) s2.zero = 0; /* a precision overrides the '0' flag */
  return put_field(&s2, prefix, zeros, buf + pos, len);
}

/* The console kernel's conversions: %c %s %d %i %u %o %x %X %p %%, the flags
   '-' '0' '#' '+' and ' ', a width and a precision (digits or '*'), and the
   size letters 'h' (16-bit argument) and 'l' (32 bits, as without). Flags
   may also follow the width ("%2-d"), as the console accepts. */
static int vformat(const char* fmt, va_list ap) {
  int count = 0;
  for (; *fmt; fmt++) {
    if (*fmt != '%') {
      putchar(*fmt);
      count++;
      continue;
    }
    const char* start = fmt;
    fmt++;
    Spec sp = {0, 0, 0, 0, 0, 0, -1, 0};
    for (;; fmt++) {
      char f = *fmt;
      if (f == '-') sp.left = 1;
      else if (f == '0' && sp.width == 0) sp.zero = 1;
      else if (f == '#') sp.alt = 1;
      else if (f == '+') sp.plus = 1;
      else if (f == ' ') sp.space = 1;
      else if (f >= '0' && f <= '9') sp.width = sp.width * 10 + (f - '0');
      else if (f == '*') {
        int w = va_arg(ap, int);
        if (w < 0) {
          sp.left = 1;
          w = -w;
        }
        sp.width = w;
      } else if (f == '.') {
        sp.precision = 0;
        if (fmt[1] == '*') {
          fmt++;
          int p = va_arg(ap, int);
          sp.precision = p < 0 ? -1 : p;
        } else {
          while (fmt[1] >= '0' && fmt[1] <= '9') sp.precision = sp.precision * 10 + (*++fmt - '0');
        }
      } else if (f == 'h' || f == 'l') {
        sp.size = f;
      } else {
        break;
      }
    }
    if (sp.left) sp.zero = 0;
    char c = *fmt;
    if (c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o' || c == 'p') {
      count += put_integer(&sp, c, va_arg(ap, u32));
    } else if (c == 's') {
      const char* text = va_arg(ap, const char*);
      if (!text) text = "<NULL>";
      int len = 0;
      while (text[len] && (sp.precision < 0 || len < sp.precision)) len++;
      sp.zero = 0;
      count += put_field(&sp, "", 0, text, len);
    } else if (c == 'c') {
      char ch = (char)va_arg(ap, int);
      sp.zero = 0;
      count += put_field(&sp, "", 0, &ch, 1);
    } else if (c == '%') {
      putchar('%');
      count++;
    } else {
      /* Not a conversion: the text stands as written. */
      for (const char* p = start; p < fmt; p++) putchar(*p);
      count += (int)(fmt - start);
      if (c == 0) break;
      putchar(c);
      count++;
    }
  }
  return count;
}

int printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vformat(fmt, ap);
  va_end(ap);
  return n;
}

/* The kernel's own messages. */
int kprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vformat(fmt, ap);
  va_end(ap);
  return n;
}
