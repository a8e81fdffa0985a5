// A title's translated code linked into the program. The generated unit of
// a title announces its game code table before main runs; start-up installs
// it only when the title being started is the one it was translated from.
#pragma once
#include <cstdint>

struct GameCodeTable;

struct TitleCodeRecord {
  const char* game_id;  // game.toml [game] id ("" when the file has none)
  const char* name;     // game.toml [game] name
  const GameCodeTable* table;
  uint32_t text_start;  // the translated text, as guest addresses [start, end)
  uint32_t text_end;
};

// Called by the generated unit's static initialiser; returns 1. A second
// record (two titles linked into one program) is refused loudly.
int dispatch_game_title_register(const TitleCodeRecord* record);
// The linked title's record, or nullptr when the program has none.
const TitleCodeRecord* dispatch_game_title_linked();
// 1 when the linked record was made from the title with this id and name:
// the ids must be equal when both are given, else the names.
int dispatch_game_title_matches(const TitleCodeRecord* record, const char* game_id, const char* name);
