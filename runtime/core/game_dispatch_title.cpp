#include "runtime/core/game_dispatch_title.h"

#include <cstdio>
#include <cstring>

namespace {
const TitleCodeRecord* s_linked = nullptr;
}

int dispatch_game_title_register(const TitleCodeRecord* record) {
  if (s_linked && s_linked != record) {
    fprintf(stderr, "veldrun: two titles' translated code are linked (%s and %s); keeping the first\n",
            s_linked->name, record ? record->name : "?");
    return 1;
  }
  s_linked = record;
  return 1;
}

const TitleCodeRecord* dispatch_game_title_linked() { return s_linked; }

int dispatch_game_title_matches(const TitleCodeRecord* record, const char* game_id, const char* name) {
  if (!record || !record->table) return 0;
  const char* id = game_id ? game_id : "";
  if (record->game_id[0] && id[0]) return strcmp(record->game_id, id) == 0;
  return name && name[0] && strcmp(record->name, name) == 0;
}
