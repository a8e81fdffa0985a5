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

static void put_text(const char* s, int len, int width, int left, char pad) {
  int fill = width > len ? width - len : 0;
  if (!left)
    while (fill-- > 0) putchar(pad);
  for (int i = 0; i < len; i++) putchar(s[i]);
  if (left)
    while (fill-- > 0) putchar(' ');
}

/* %d %i %u %x %X %o %s %c %p %%, with '-', '0', a width and the 'l' and 'h'
   size letters (ignored: everything is 32 bits). */
static int vformat(const char* fmt, va_list ap) {
  char buf[12];
  int count = 0;
  for (; *fmt; fmt++) {
    if (*fmt != '%') {
      putchar(*fmt);
      count++;
      continue;
    }
    fmt++;
    int left = 0;
    char pad = ' ';
    for (; *fmt == '-' || *fmt == '0'; fmt++) {
      if (*fmt == '-') left = 1;
      else pad = '0';
    }
    int width = 0;
    if (*fmt == '*') {
      width = va_arg(ap, int);
      fmt++;
    }
    for (; *fmt >= '0' && *fmt <= '9'; fmt++) width = width * 10 + (*fmt - '0');
    while (*fmt == 'l' || *fmt == 'h') fmt++;
    if (left) pad = ' ';
    const char* text = buf;
    int len = 0;
    char c = *fmt;
    if (c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o' || c == 'p') {
      u32 v = va_arg(ap, u32);
      int neg = (c == 'd' || c == 'i') && (s32)v < 0;
      if (neg) v = -v;
      u32 base = (c == 'x' || c == 'X' || c == 'p') ? 16 : (c == 'o') ? 8 : 10;
      const char* digits = (c == 'X') ? "0123456789ABCDEF" : "0123456789abcdef";
      int pos = sizeof(buf);
      do {
        buf[--pos] = digits[v % base];
        v /= base;
      } while (v);
      if (neg) {
        if (pad == '0' && width > 0) {
          putchar('-');
          count++;
          width--;
        } else {
          buf[--pos] = '-';
        }
      }
      text = buf + pos;
      len = (int)sizeof(buf) - pos;
    } else if (c == 's') {
      text = va_arg(ap, const char*);
      if (!text) text = "<NULL>";
      len = (int)strlen(text);
      pad = ' ';
    } else if (c == 'c') {
      buf[0] = (char)va_arg(ap, int);
      len = 1;
    } else if (c == '%') {
      buf[0] = '%';
      len = 1;
    } else if (c == 0) {
      break;
    } else {
      buf[0] = '%';
      buf[1] = c;
      len = 2;
    }
    put_text(text, len, width, left, pad);
    count += width > len ? width : len;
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
