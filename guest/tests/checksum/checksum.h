// Shared by the checksum guest program and the host code that runs or checks it.
#ifndef VELDRUN_GUEST_CHECKSUM_H
#define VELDRUN_GUEST_CHECKSUM_H

// main() stores its result here as well as returning it in v0. The word lies
// in free RAM well above the program and below the default stack.
#define CHECKSUM_RESULT_ADDR 0x80100000u

// Rotate-and-add over bytes: sum = rotl(sum, 5) + byte, seeded so that an
// all-zero table still gives a non-zero result.
#define CHECKSUM_SEED 0x5EED1234u

#endif
