/*
 * Defines the cull reader with an empty body; cfg stays unchanged.
 */
#include "runtime/config/game_config_internal.h"

void game_config_read_cull(GameConfig&, const toml::value&, const GameConfigContext&) {}
