/* Shared declarations of the open BIOS kernel (runs from RAM 0x80000500). */
#ifndef VELDRUN_BIOS_KERNEL_H
#define VELDRUN_BIOS_KERNEL_H

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef unsigned char u8;
typedef unsigned int size_t;

#define NULL ((void*)0)

/* ---- Hardware registers ------------------------------------------------ */
#define IO32(a) (*(volatile u32*)(a))
#define IO16(a) (*(volatile u16*)(a))
#define IO8(a) (*(volatile u8*)(a))

#define I_STAT IO32(0x1F801070)
#define I_MASK IO32(0x1F801074)
#define IRQ_VBLANK 0x001u
#define IRQ_GPU 0x002u
#define IRQ_CDROM 0x004u
#define IRQ_DMA 0x008u
#define IRQ_RCNT0 0x010u

#define RCNT_VALUE(n) IO32(0x1F801100 + (n) * 0x10)
#define RCNT_MODE(n) IO32(0x1F801104 + (n) * 0x10)
#define RCNT_TARGET(n) IO32(0x1F801108 + (n) * 0x10)

#define GP0 IO32(0x1F801810)
#define GP1 IO32(0x1F801814)
#define GPUSTAT IO32(0x1F801814)

#define DUART_TX IO8(0x1F802023)

/* ---- Kernel tables in low RAM (the console's standard layout) ---------- */
#define KT_EXCB_TABLE (*(volatile u32*)0x80000100)
#define KT_EXCB_SIZE (*(volatile u32*)0x80000104)
#define KT_PCB_PTR (*(volatile u32*)0x80000108)
#define KT_TCB_TABLE (*(volatile u32*)0x80000110)
#define KT_TCB_SIZE (*(volatile u32*)0x80000114)
#define KT_EVCB_TABLE (*(volatile u32*)0x80000120)
#define KT_EVCB_SIZE (*(volatile u32*)0x80000124)

/* Thread control block: 192 bytes, the layout the runtime reads. */
typedef struct Tcb {
  u32 status;   /* TCB_FREE or TCB_USED */
  u32 mode;
  u32 reg[32];  /* reg[i] at 8 + 4 * i; reg[0] unused */
  u32 epc;      /* 0x88 resume PC */
  u32 hi;       /* 0x8C */
  u32 lo;       /* 0x90 */
  u32 sr;       /* 0x94, mode stack pushed */
  u32 cause;    /* 0x98 */
  u32 pad[9];
} Tcb;
#define TCB_FREE 0x1000u
#define TCB_USED 0x4000u

typedef struct Pcb {
  Tcb* current;
} Pcb;

/* Event control block: 28 bytes. */
typedef struct EvCb {
  u32 cls;
  u32 status;
  u32 spec;
  u32 mode;
  u32 handler;
  u32 pad[2];
} EvCb;
#define EV_FREE 0u
#define EV_DISABLED 0x1000u
#define EV_ENABLED 0x2000u
#define EV_READY 0x4000u
#define EV_MODE_CALL 0x1000u
#define EV_MODE_READY 0x2000u

#define EVENT_HANDLE(i) (0xF1000000u | (u32)(i))
#define THREAD_HANDLE(i) (0xFF000000u | (u32)(i))

/* Standard event classes and specs. */
#define EVCLASS_CDROM 0xF0000003u
#define EVCLASS_RCNT(n) (0xF2000000u + (n))
#define EVCLASS_VBLANK 0xF2000003u
#define EVSPEC_INTERRUPT 0x0002u

/* Interrupt chain element (SysEnqIntRP): func1 checks, func2 handles. */
typedef struct IntRP {
  struct IntRP* next;
  u32 (*func2)(u32);
  u32 (*func1)(void);
  u32 pad;
} IntRP;

/* Exception chains: four priorities, a head pointer and a spare word each. */
typedef struct ExcChain {
  IntRP* head;
  u32 spare;
} ExcChain;

#define MAX_TCBS 16
#define MAX_EVCBS 64

/* ---- Kernel state ------------------------------------------------------- */
extern Pcb kernel_pcb;
extern Tcb kernel_tcbs[MAX_TCBS];
extern EvCb kernel_evcbs[MAX_EVCBS];
extern ExcChain kernel_chains[4];
extern u32 rcnt_autoack[4];
extern u32* custom_exit;  /* SetCustomExitFromException buffer, or NULL */
extern u32 last_call_fn;  /* function number of the last A0/B0/C0 call */
extern u32 last_call_vec;

/* ---- Assembly helpers (entry.S, calls.S) -------------------------------- */
void exc_handler(void);
void exc_return(void);              /* B0:17 ReturnFromException */
u32 enter_critical(void);           /* syscall 1 */
void exit_critical(void);           /* syscall 2 */
u32 change_thread_syscall(Tcb* t);  /* syscall 3 */
void deliver_event_call(u32 handler);
s32 k_setjmp(u32* buf);
void k_longjmp(u32* buf, s32 value);
void k_longjmp_custom(u32* buf);
void a0_entry(void);
void b0_entry(void);
void c0_entry(void);
s32 exec_enter(u32* hdr, s32 argc, u32 argv);

/* ---- C parts ------------------------------------------------------------ */
void kernel_main(void);
void kernel_tables_init(u32 tcbs, u32 evcbs);
void calls_init(void);
/* The live A0 table at 0x200, filled from a0_table by calls_init. */
extern void* a0_live_table[0xC0];
#define A0_UNRESOLVED_EXCEPTION 0x40
void call_unknown(void);
void exc_dispatch(void);

/* events.c */
void events_init(u32 count);
u32 DeliverEvent(u32 cls, u32 spec);
u32 OpenEvent(u32 cls, u32 spec, u32 mode, u32 handler);
u32 CloseEvent(u32 ev);
u32 WaitEvent(u32 ev);
u32 TestEvent(u32 ev);
u32 EnableEvent(u32 ev);
u32 DisableEvent(u32 ev);
u32 UnDeliverEvent(u32 cls, u32 spec);

/* threads.c */
void threads_init(u32 count);
u32 OpenThread(u32 pc, u32 sp, u32 gp);
u32 CloseThread(u32 th);
u32 ChangeThread(u32 th);

/* irq.c */
u32 SysEnqIntRP(u32 prio, IntRP* rp);
u32 SysDeqIntRP(u32 prio, IntRP* rp);
void irq_install_defaults(void);
u32 SetRCnt(u32 spec, u32 target, u32 flag);
u32 GetRCnt(u32 spec);
u32 StartRCnt(u32 spec);
u32 StopRCnt(u32 spec);
u32 ResetRCnt(u32 spec);
u32 ChangeClearRCnt(u32 t, u32 flag);
u32 SetCustomExitFromException(u32* buf);
u32 SetDefaultExitFromException(void);

/* libc.c */
void* memcpy(void* d, const void* s, size_t n);
void* memset(void* d, int c, size_t n);
void* memmove(void* d, const void* s, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
size_t strlen(const char* s);
char* strcpy(char* d, const char* s);
char* strncpy(char* d, const char* s, size_t n);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strcat(char* d, const char* s);
char* strncat(char* d, const char* s, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strstr(const char* h, const char* n);
int toupper(int c);
int tolower(int c);
long strtol(const char* s, char** end, int base);
unsigned long strtoul(const char* s, char** end, int base);
int atoi(const char* s);
long atol(const char* s);
int abs(int v);
long labs(long v);
int rand(void);
void srand(u32 seed);
void bzero(void* d, size_t n);
void bcopy(const void* s, void* d, size_t n);
int bcmp(const void* a, const void* b, size_t n);
void InitHeap(u32 base, u32 size);
void* malloc(size_t n);
void free(void* p);
void* calloc(size_t n, size_t m);
void* realloc(void* p, size_t n);

/* tty.c */
int putchar(int c);
int puts(const char* s);
int printf(const char* fmt, ...);
int kprintf(const char* fmt, ...);

/* cdrom.c, iso9660.c, fileio.c, exec.c, boot.c */
int cd_init(void);
int cd_read_sectors(u32 lba, u32 count, void* buf);
int iso_ready(void);
int iso_find(const char* path, u32* lba, u32* size);
s32 FileOpen(const char* name, u32 mode);
#define FIOCSCAN (('f' << 8) | 1) /* ioctl: is TTY input waiting? */
s32 FileIoctl(s32 fd, u32 cmd, u32 arg);
s32 FileSeek(s32 fd, s32 offset, s32 whence);
s32 FileRead(s32 fd, void* buf, s32 n);
s32 FileWrite(s32 fd, const void* buf, s32 n);
s32 FileClose(s32 fd);
u32 Load(const char* name, u32* hdr);
s32 Exec(u32* hdr, s32 argc, u32 argv);
u32 LoadExec(const char* name, u32 stack_base, u32 stack_size);
void boot_disc(void);
void gpu_fill_screen(u32 color);
void halt_forever(const char* why);
/* Ends guest execution: jumps to address 0 from the top level, which the
   host's run loop takes as the end of the machine (entry.S). */
void power_off(void) __attribute__((noreturn));



/* pad.c */
u32 InitPAD(u8* buf1, u32 size1, u8* buf2, u32 size2);
u32 StartPAD(void);
u32 StopPAD(void);
u8 pad_exchange(u8 out, int* ack);
void pad_pause(u32 paused);

/* card.c */
u32 InitCARD(u32 pad_enable);
u32 StartCARD(void);
u32 StopCARD(void);
u32 card_read(u32 port, u32 sector, u8* buf);
u32 card_write(u32 port, u32 sector, const u8* buf);
u32 card_info(u32 port);
enum { CARD_OK, CARD_ERROR, CARD_NONE };
int card_read_sector(u32 port, u32 sector, u8* buf);
int card_write_sector(u32 port, u32 sector, const u8* buf);

/* cardfs.c: "bu00:"/"bu10:" files, file descriptors CARDFS_FD_BASE.. */
#define CARDFS_FD_BASE 8
#define CARDFS_FILES 4
s32 cardfs_open(const char* name, u32 mode);
s32 cardfs_seek(s32 fd, s32 offset, s32 whence);
s32 cardfs_read(s32 fd, void* buf, s32 n);
s32 cardfs_write(s32 fd, const void* buf, s32 n);
s32 cardfs_close(s32 fd);
typedef struct DirEntry {
  char name[20];
  u32 attr;
  u32 size;
  struct DirEntry* next;
  u32 head;
  char system[4];
} DirEntry;
DirEntry* firstfile(const char* pattern, DirEntry* out);
DirEntry* nextfile(DirEntry* out);
u32 erase(const char* name);
u32 format(const char* device);

/* gpu.c (also used by the shell) */
void gpu_display_init(void);
void gpu_rect(u32 x, u32 y, u32 w, u32 h, u32 color);
void vblank_wait(void);
s32 GetLastError(void);
#endif
