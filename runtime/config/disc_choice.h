// The decisions behind start-up's choice of disc: the disc of a given number
// in the game's list, the game ID a disc image is expected to carry, and the
// boot executable SYSTEM.CNF names. Opening, mounting and validating the
// image, and arming the text guard, are start-up's (app/disc_setup.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The path for disc number n (1-based) of the game's list. A current path of
// the same disc (equal stem, any case) is kept; a list of fewer than two
// discs or an n out of range keeps the current path.
std::string config_disc_path_for_number(const std::vector<std::string>& discs, int n,
                                        const std::string& current);
// Index of the list entry whose stem equals the path's (any case), or -1.
int config_find_disc_in_list(const std::vector<std::string>& discs, const std::string& path);
// The expected game ID of a disc image: the default ID while the disc-serial
// map is empty, else the ID mapped to the path's stem (upper-cased), or ""
// when the stem is not listed.
std::string app_map_disc_serial(const char* disc_path, const char* default_id);
// The disc-serial map (stem in upper case -> ID).
void app_disc_serial_map_clear();
void app_disc_serial_map_add(const char* stem_upper, const char* id);
// The netplay policy text listed for the path's stem (upper-cased), "" when none.
std::string app_netplay_disc_policy(const char* disc_path);
// Refills both disc tables from the title's disc list and its two parallel
// lists (serials, netplay policy texts); empty entries are skipped.
void app_disc_tables_fill(const std::vector<std::string>& discs, const std::vector<std::string>& serials,
                          const std::vector<std::string>& policies);
// The boot executable's file name from SYSTEM.CNF text ("" when none).
std::string config_system_cnf_boot_name(const char* text);
