// Services of the shell that other subsystems call.
#pragma once

// A port-ini integer: the whole text a base-10 number in -1..32767, else def.
int app_port_ini_int(const char* key, int def);
// The raw port-ini text, or def when the key is absent.
const char* app_port_ini_str(const char* key, const char* def);
void app_port_ini_for_each(void (*fn)(const char*, const char*, void*), void* user);
