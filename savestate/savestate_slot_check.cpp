// Whether a slot's file may be loaded into this run, without loading it.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/file_io.h"
#include "savestate/savestate_format.h"
#include "savestate/savestate_slots.h"

// Both outputs are cleared first, so a failure leaves null and 0. On success the caller owns the
// buffer and releases it with free, as savestate_check_slot does.
int savestate_read_slot_file(int slot, uint8_t** data, size_t* size) {
  if (data) *data = nullptr;
  if (size) *size = 0;
  char path[600];
  struct stat st;
  if (!data || !size || !savestate_slot_path(slot, path, sizeof path)) return 0;
  // Checked before reading: an oversized file is never read whole.
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > (off_t)SAVESTATE_SLOT_FILE_MAX)
    return 0;
  std::vector<uint8_t> bytes;
  // The size is tested again because the file may have changed between stat and the read.
  if (!platform_read_file(path, &bytes, nullptr, 0) || bytes.empty() || bytes.size() > SAVESTATE_SLOT_FILE_MAX)
    return 0;
  // The bytes move from the vector to a malloc block because the vector frees its own storage on
  // return.
  uint8_t* p = (uint8_t*)malloc(bytes.size());
  if (!p) return 0;
  memcpy(p, bytes.data(), bytes.size());
  *data = p;
  *size = bytes.size();
  return 1;
}

// Reads the whole file and compares its identity with this run's BIOS, entry and disc. The reason
// is "not_configured", "missing" (also for an empty, oversized or unreadable file) or whatever
// savestate_check_identity writes.
int savestate_check_slot(int slot, char* reason, size_t reason_size) {
  if (reason && reason_size) reason[0] = 0;
  if (!savestate_configured()) {
    if (reason && reason_size) snprintf(reason, reason_size, "not_configured");
    return 0;
  }
  uint8_t* data = nullptr;
  size_t size = 0;
  if (!savestate_read_slot_file(slot, &data, &size)) {
    if (reason && reason_size) snprintf(reason, reason_size, "missing");
    return 0;
  }
  int ok = savestate_check_identity(data, size, savestate_bios_id(), savestate_entry_id(), savestate_disc_identity(),
                                    reason, reason_size);
  free(data);
  return ok;
}

