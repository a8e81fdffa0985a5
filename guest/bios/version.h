/* Version of the open BIOS, shown in the banner and stored after "OPENBIOS"
   in the image's identity at 0xBFC00108. */
#ifndef VELDRUN_BIOS_VERSION_H
#define VELDRUN_BIOS_VERSION_H
#define VELDRUN_BIOS_VERSION_STR "0.1"
#endif
