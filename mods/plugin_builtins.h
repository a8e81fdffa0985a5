// The six plugins built into the program. They turn the options of the
// enhancement packages into the host's mod policies; each registers only an
// activate callback. The registry registers them from one table at its first
// use (a static library would drop an object nothing references).
#pragma once

void plugin_register_builtins();

void fast_loading_plugin_activate();
void cd_speed_plugin_activate();
void pgxp_plugin_activate();
void bezel_plugin_activate();
void ram8mb_plugin_activate();
void hd_textures_plugin_activate();
