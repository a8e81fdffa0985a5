#include "runtime/config/game_config_internal.h"
void game_config_read_disc_keys(GameConfig&, const toml::value&, const GameConfigContext&) {}
void game_config_read_netplay(GameConfig&, const toml::value&, const GameConfigContext&) {}

void game_config_read_cull(GameConfig&, const toml::value&, const GameConfigContext&) {}
