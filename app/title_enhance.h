// Hands the title's game.toml values to the subsystems that own them, in the
// fixed order start-up applies them (before settings.toml is read).
#pragma once
#include <cstdint>

struct GameConfig;

// The title's player count (1 or 2), read by the controller polling and the hot-keys.
extern int g_title_player_count;
// Gamepad shortcut codes: rewind, save-state menu, fast forward, fast-forward
// toggle; 0 none, above 1000 = 1000 + a mask of gamepad buttons.
extern int32_t g_gamepad_shortcut_codes[4];
int app_clamp_players(uint32_t players);
// The title's [video] fov_scale (1.0 when absent or refused), the value the
// settings' layers start from.
extern double g_title_fov_scale;
// Hands a field-of-view scale (0 < scale <= 8; 1 faithful) to the GTE.
void app_apply_fov_scale(double scale);
// The title's identity texts and configuration fingerprint, kept for netplay.
struct AppTitleIdentity {
  char name[128], id[64], region[32];
  uint32_t config_fingerprint;
};
extern AppTitleIdentity g_title_identity;
// Sets the code of [controller] direct_shortcut; 0 (and a message) when the
// action or the button is not recognised.
int app_apply_direct_shortcut(const char* action, const char* button);

// Idle skip, the field of view, the guest cycle scale, then the widescreen
// and draw-distance tables. `title_path` is the file the configuration came from.
void app_apply_title_config(const GameConfig& game, const char* title_path);
// The widescreen and draw-distance part alone, in its setter order.
void app_apply_title_widescreen(const GameConfig& game);
