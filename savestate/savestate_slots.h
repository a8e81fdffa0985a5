// Twelve slot files per game, disc and BIOS kind: their folder and names,
// the one-time move of older slot files into per-BIOS folders, thumbnails
// and the small file queries of the menu and the safe-point service.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

enum : int { SAVESTATE_SLOTS = 12 };
enum : uint32_t {
  SAVESTATE_THUMB_W = 128,
  SAVESTATE_THUMB_H = 96,
  SAVESTATE_THUMB_FILE_SIZE = 12 + 128 * 96 * 4,
  SAVESTATE_SLOT_FILE_MAX = 16u << 20,
};

// Called once at start-up (only for a title with an entry id): the
// writable-state folder, the BIOS word sum, the entry id, "openbios" or
// "scph1001", and the built-in BIOS's id (0 when none).
void savestate_configure(const char* base_dir, uint32_t bios_id, uint32_t entry_id, const char* bios_folder,
                         uint32_t builtin_bios_id);
// Forgets the configuration (slot operations refuse until configured again).
void savestate_unconfigure();
// n <= 0 clears the suffix, otherwise "_disc<n>". Also picks the disc
// identity of disc n (identity 0 when n <= 0).
void savestate_set_disc_suffix(int n);
// The identity of disc n (0: the only disc of a one-disc title, 1.. the
// discs of a title with several): its serial, or its image fingerprint when
// it has none; "" when unknown. Characters other than letters, digits, '-'
// and '.' become '_'; at most 31 kept. Slot names carry it and every state
// written records it, so a state is only offered to the disc it was taken on.
void savestate_set_disc_identity(int n, const char* identity);
// The identity of the disc in use ("" when none).
const char* savestate_disc_identity();
// Creates a folder and its missing parents; errors are ignored.
void savestate_mkdirs(const char* path);
// "state_<1-8 hex>_slot<2 digits>.pst", case-sensitive: a name from before
// per-disc naming.
int savestate_is_legacy_slot_name(const char* name);

int savestate_configured();
uint32_t savestate_bios_id();
uint32_t savestate_entry_id();
const char* savestate_state_dir();

// Slot file names (".pst", ".thumb", ".hdres"); 0 for a slot above 11, a
// missing buffer or an unconfigured system. With a disc identity the name is
// "state_<entry>_<identity><suffix>_slot<nn>"; without one, the name from
// before per-disc identities ("state_<entry><suffix>_slot<nn>"), which
// savestate_configure adopts for the disc in use when the file holds nothing
// of another disc.
int savestate_slot_path(int slot, char* buffer, size_t size);
int savestate_thumb_path(int slot, char* buffer, size_t size);
int savestate_hdres_path(int slot, char* buffer, size_t size);

int savestate_slot_exists(int slot);
int savestate_slot_mtime(int slot, time_t* when);
// The whole slot file (1 byte to 16 MiB) in a new buffer the caller frees.
int savestate_read_slot_file(int slot, uint8_t** data, size_t* size);
int savestate_check_slot(int slot, char* reason, size_t reason_size);
// Writes a given state stream as the slot's file, crash-safely.
int savestate_write_slot(int slot, const uint8_t* data, size_t size);
// The thumbnail (".thumb", "PSTH" 128 x 96 opaque 0xFFRRGGBB) from the display.
int savestate_write_thumbnail(int slot);
int savestate_read_thumbnail(int slot, uint32_t* pixels, int width, int height);
