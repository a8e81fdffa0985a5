// Guest program for the controller and memory-card port: reads the pads and
// cards through the BIOS (InitPAD/StartPAD buffers, _card_write/_card_read
// with their events) and drives the port register by register (polls,
// configuration mode, motor bytes, card identify, read and write), checking
// every acknowledge and IRQ 7 itself. It prints what the devices answered
// for the host to compare, one line per failed check, and a closing
// "padcard: done, N failures" line.
#include "../common/bios_calls.h"
typedef unsigned short u16;
typedef unsigned char u8;

STUB(bios_printf, 0xA0, 0x3F)
STUB(bios_card_info, 0xA0, 0xAB)
STUB(bios_StartRCnt, 0xB0, 0x04)
STUB(bios_StopRCnt, 0xB0, 0x05)
STUB(bios_OpenEvent, 0xB0, 0x08)
STUB(bios_CloseEvent, 0xB0, 0x09)
STUB(bios_WaitEvent, 0xB0, 0x0A)
STUB(bios_TestEvent, 0xB0, 0x0B)
STUB(bios_EnableEvent, 0xB0, 0x0C)
STUB(bios_InitPAD, 0xB0, 0x12)
STUB(bios_StartPAD, 0xB0, 0x13)
STUB(bios_StopPAD, 0xB0, 0x14)
STUB(bios_InitCARD, 0xB0, 0x4A)
STUB(bios_StartCARD, 0xB0, 0x4B)
STUB(bios_card_write, 0xB0, 0x4E)
STUB(bios_card_read, 0xB0, 0x4F)

int bios_printf(const char* fmt, ...);
u32 bios_card_info(u32 port);
u32 bios_StartRCnt(u32 spec);
u32 bios_StopRCnt(u32 spec);
u32 bios_OpenEvent(u32 cls, u32 spec, u32 mode, void (*handler)(void));
u32 bios_CloseEvent(u32 ev);
u32 bios_WaitEvent(u32 ev);
u32 bios_TestEvent(u32 ev);
u32 bios_EnableEvent(u32 ev);
u32 bios_InitPAD(u8* b1, u32 s1, u8* b2, u32 s2);
u32 bios_StartPAD(void);
u32 bios_StopPAD(void);
u32 bios_InitCARD(u32 pad_enable);
u32 bios_StartCARD(void);
u32 bios_card_write(u32 port, u32 sector, const u8* buf);
u32 bios_card_read(u32 port, u32 sector, u8* buf);

static u32 syscall1(u32 code) {
  register u32 a0 __asm__("$a0") = code;
  register u32 v0 __asm__("$v0");
  __asm__ volatile("syscall 0" : "=r"(v0) : "r"(a0) : "memory");
  return v0;
}
static void enter_critical(void) { syscall1(1); }
static void exit_critical(void) { syscall1(2); }

#define IO8(a) (*(volatile u8*)(a))
#define IO16(a) (*(volatile u16*)(a))
#define IO32(a) (*(volatile u32*)(a))
#define JOY_DATA IO8(0x1F801040)
#define JOY_STAT IO32(0x1F801044)
#define JOY_MODE IO16(0x1F801048)
#define JOY_CTRL IO16(0x1F80104A)
#define JOY_BAUD IO16(0x1F80104E)
#define I_STAT IO32(0x1F801070)
#define I_MASK IO32(0x1F801074)
#define IRQ_SIO0 0x80u

static int failures;

static void check(int ok, const char* what, u32 got) {
  if (!ok) {
    failures++;
    bios_printf("padcard: FAIL %s (got %x)\n", what, got);
  }
}

// ---- Register level --------------------------------------------------------

// One byte out, one back. The device's acknowledge must show as IRQ 7 in
// I_STAT together with the acknowledge level and the IRQ bit in the port's
// status; the guest then acknowledges both.
static u8 exchange(u8 out, int* ack) {
  u32 i;
  for (i = 0; i < 100000 && !(JOY_STAT & 1); i++) {}
  JOY_DATA = out;
  for (i = 0; i < 100000 && !(JOY_STAT & 2); i++) {}
  check(JOY_STAT & 2, "byte arrived", JOY_STAT);
  u8 in = JOY_DATA;
  *ack = 0;
  for (i = 0; i < 4000; i++)
    if (I_STAT & IRQ_SIO0) {
      *ack = 1;
      break;
    }
  if (*ack) {
    u32 st = JOY_STAT;
    check((st & 0x280) == 0x280, "acknowledge level and IRQ bit in the status", st);
    JOY_CTRL = JOY_CTRL | 0x10;
    I_STAT = ~IRQ_SIO0;
    check(!(JOY_STAT & 0x280), "acknowledge cleared", JOY_STAT);
  }
  return in;
}

// Sends up to n bytes on one selection of the port, stopping after the
// first byte the device does not acknowledge (as drivers do). Returns the
// bytes exchanged; *acks counts the acknowledged ones.
static u32 byte_pause;  // loop turns between the bytes of a packet

static u32 packet(u32 port, const u8* out, u32 n, u8* in, u32* acks) {
  JOY_CTRL = (u16)(0x1003 | (port << 13));
  for (volatile u32 i = 0; i < 50; i++) {}
  u32 k = 0;
  *acks = 0;
  while (k < n) {
    int ack;
    in[k] = exchange(out[k], &ack);
    k++;
    for (volatile u32 i = 0; i < byte_pause; i++) {}
    if (!ack) break;
    (*acks)++;
  }
  JOY_CTRL = 0;
  return k;
}

static void print_bytes(const u8* b, u32 n) {
  for (u32 i = 0; i < n; i++) bios_printf(" %02x", b[i]);
  bios_printf("\n");
}

// A controller packet; prints "padcard: port P cmd C: n=N acks=A bytes".
static void pad_packet(u32 port, u8 cmd, u8 p0, u8 p1, u8 p2, u8 p3, u8 p4, u8 p5) {
  u8 out[9] = {0x01, cmd, 0x00, p0, p1, p2, p3, p4, p5};
  u8 in[9];
  u32 acks;
  u32 n = packet(port, out, 9, in, &acks);
  bios_printf("padcard: port %d cmd %02x: n=%d acks=%d", port + 1, cmd, n, acks);
  print_bytes(in, n);
  // Every byte but the last is acknowledged.
  check(acks + 1 == n, "only the last byte goes unacknowledged", acks);
}

static void pads_register_level(void) {
  for (u32 port = 0; port < 2; port++) {
    pad_packet(port, 0x42, 0, 0, 0, 0, 0, 0);
    pad_packet(port, 0x43, 0x01, 0, 0, 0, 0, 0);           // enter configuration mode
    pad_packet(port, 0x45, 0, 0, 0, 0, 0, 0);              // status
    pad_packet(port, 0x44, 0x01, 0x03, 0, 0, 0, 0);        // analog, locked
    pad_packet(port, 0x4D, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF);  // small, large motor
    pad_packet(port, 0x43, 0x00, 0, 0, 0, 0, 0);           // leave configuration mode
    // Poll with motor bytes, slowly, as a game doing other work between
    // the bytes would.
    byte_pause = 20000;
    pad_packet(port, 0x42, 0xC0, 0x80, 0, 0, 0, 0);
    byte_pause = 0;
  }
}

static u8 checksum(u32 sector, const u8* data) {
  u8 sum = (u8)(sector >> 8) ^ (u8)sector;
  for (u32 i = 0; i < 128; i++) sum ^= data[i];
  return sum;
}

static void card_identify(u32 slot) {
  u8 out[8] = {0x81, 0x53, 0, 0, 0, 0, 0, 0};
  u8 in[8];
  u32 acks;
  u32 n = packet(slot, out, 8, in, &acks);
  bios_printf("padcard: slot %d identify: n=%d acks=%d", slot + 1, n, acks);
  print_bytes(in, n);
}

static void card_write_reg(u32 slot, u32 sector, const u8* data) {
  static u8 out[138], in[138];
  const u8 head[6] = {0x81, 0x57, 0, 0, (u8)(sector >> 8), (u8)sector};
  for (u32 i = 0; i < 138; i++) out[i] = 0;
  for (u32 i = 0; i < 6; i++) out[i] = head[i];
  for (u32 i = 0; i < 128; i++) out[6 + i] = data[i];
  out[134] = checksum(sector, data);
  u32 acks;
  u32 n = packet(slot, out, 138, in, &acks);
  bios_printf("padcard: slot %d write %03x: n=%d acks=%d", slot + 1, sector, n, acks);
  print_bytes(in, n < 6 ? n : 6);
  if (n == 138) {
    bios_printf("padcard: slot %d write %03x: end", slot + 1, sector);
    print_bytes(in + 134, 4);
  }
}

static int card_read_reg(u32 slot, u32 sector, u8* data) {
  static u8 out[140], in[140];
  for (u32 i = 0; i < 140; i++) out[i] = 0;
  out[0] = 0x81;
  out[1] = 0x52;
  out[4] = (u8)(sector >> 8);
  out[5] = (u8)sector;
  u32 acks;
  u32 n = packet(slot, out, 140, in, &acks);
  bios_printf("padcard: slot %d read %03x: n=%d acks=%d", slot + 1, sector, n, acks);
  print_bytes(in, n < 10 ? n : 10);
  if (n != 140) return 0;
  for (u32 i = 0; i < 128; i++) data[i] = in[10 + i];
  check(in[138] == checksum(sector, data), "read checksum", in[138]);
  check(in[139] == 'G', "read end byte", in[139]);
  return 1;
}

static u8 pattern_a[128], pattern_b[128], back[128];

static int same(const u8* a, const u8* b) {
  for (u32 i = 0; i < 128; i++)
    if (a[i] != b[i]) return 0;
  return 1;
}

static void cards_register_level(void) {
  for (u32 i = 0; i < 128; i++) pattern_a[i] = (u8)(i * 5 + 3);
  card_identify(0);
  card_write_reg(0, 0x123, pattern_a);
  check(card_read_reg(0, 0x123, back) && same(back, pattern_a), "register-level sector read back", back[0]);
  card_identify(0);
  card_identify(1);  // no card in slot 2: 0x81 goes unanswered
}

// ---- Through the BIOS ------------------------------------------------------

static u8 pad_buf[2][34];

static void print_pad_buffer(u32 port) {
  const u8* b = pad_buf[port];
  u32 n = 2;
  if (b[0] == 0x00) n += (b[1] & 0x0F) ? (b[1] & 0x0F) * 2 : 2;  // ID low nibble: halfwords
  bios_printf("padcard: bios pad %d:", port + 1);
  print_bytes(b, n);
}

static void pads_through_bios(void) {
  bios_InitPAD(pad_buf[0], sizeof pad_buf[0], pad_buf[1], sizeof pad_buf[1]);
  u32 vev = bios_OpenEvent(0xF2000003u, 0x0002, 0x2000, 0);
  bios_EnableEvent(vev);
  bios_StartRCnt(0xF2000003u);
  bios_StartPAD();
  for (u32 i = 0; i < 3; i++) check(bios_WaitEvent(vev) == 1, "VBlank", i);
  bios_StopPAD();
  bios_StopRCnt(0xF2000003u);
  bios_CloseEvent(vev);
  I_MASK = 0;
  print_pad_buffer(0);
  print_pad_buffer(1);
}

static void cards_through_bios(void) {
  u32 ioe = bios_OpenEvent(0xF4000001u, 0x0004, 0x2000, 0);
  u32 err = bios_OpenEvent(0xF4000001u, 0x8000, 0x2000, 0);
  u32 timeout = bios_OpenEvent(0xF4000001u, 0x0100, 0x2000, 0);
  bios_EnableEvent(ioe);
  bios_EnableEvent(err);
  bios_EnableEvent(timeout);
  bios_InitCARD(1);
  bios_StartCARD();
  for (u32 i = 0; i < 128; i++) pattern_b[i] = (u8)(0xFF - i * 3);
  check(bios_card_write(0x00, 0x124, pattern_b) == 1, "_card_write accepted", 0);
  check(bios_TestEvent(ioe) == 1 && bios_TestEvent(err) == 0, "_card_write done", 0);
  check(bios_card_read(0x00, 0x124, back) == 1 && bios_TestEvent(ioe) == 1, "_card_read done", 0);
  check(same(back, pattern_b), "BIOS sector read back", back[0]);
  // The sector written register by register, read through the BIOS.
  check(bios_card_read(0x00, 0x123, back) == 1 && bios_TestEvent(ioe) == 1, "_card_read of 123", 0);
  check(same(back, pattern_a), "register-level sector through the BIOS", back[0]);
  bios_card_info(0x00);
  check(bios_TestEvent(ioe) == 1, "_card_info finds the card in slot 1", 0);
  bios_card_info(0x10);
  check(bios_TestEvent(timeout) == 1 && bios_TestEvent(ioe) == 0, "_card_info times out on slot 2", 0);
  bios_CloseEvent(ioe);
  bios_CloseEvent(err);
  bios_CloseEvent(timeout);
}

int main(void) {
  bios_printf("padcard: start\n");
  pads_through_bios();

  // Register level, with interrupts off so nothing else touches the port.
  enter_critical();
  I_MASK = 0;
  I_STAT = ~IRQ_SIO0;
  JOY_CTRL = 0x40;  // port reset
  JOY_MODE = 0x000D;
  JOY_BAUD = 0x0088;
  JOY_CTRL = 0;
  check(JOY_STAT == 0x5 && IO32(0x1F801050) == 0, "port status after reset", JOY_STAT);
  pads_register_level();
  cards_register_level();
  exit_critical();

  cards_through_bios();
  bios_printf("padcard: done, %d failures\n", failures);
  return failures;
}
