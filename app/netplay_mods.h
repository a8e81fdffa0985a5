// Mods on a netplay start, in place of the local activation: the title's
// netplay profile, the host's plan or LAN mods when the title's sessions carry
// package mods, else only this player's own-view features. The session layer
// that fills the host offer is not in this build, so the offer is empty.
#pragma once
#include <cstdint>
#include <string>

struct NetplayHostOffer;

// The profile variant an offered display aspect asks for: 1 for 16:9, 2 for
// 21:9, 0 otherwise (no offer, no aspect, or a term not positive).
uint32_t app_netplay_offer_aspect_class(const NetplayHostOffer* offer);
// Prints why and answers false when the mods cannot be brought into the
// session's form; the start-up then ends with status 1.
bool app_netplay_activate_mods(bool package_mods, const std::string& disc);
