// Hands the title's game.toml values to the subsystems that own them, in the
// fixed order start-up applies them (before settings.toml is read).
#pragma once

struct GameConfig;

// Idle skip, the field of view, the guest cycle scale, then the widescreen
// and draw-distance tables. `title_path` is the file the configuration came from.
void app_apply_title_config(const GameConfig& game, const char* title_path);
// The widescreen and draw-distance part alone, in its setter order.
void app_apply_title_widescreen(const GameConfig& game);
