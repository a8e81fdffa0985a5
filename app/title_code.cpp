#include "app/title_code.h"

#include <cstdio>

#include "app/disc_setup.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/config/game_config.h"
#include "runtime/core/game_dispatch.h"
#include "runtime/core/game_dispatch_title.h"

uint32_t title_code_activate(const GameConfig& game, const std::string& disc_path) {
  const TitleCodeRecord* r = dispatch_game_title_linked();
  if (!r) return 0;
  if (!dispatch_game_title_matches(r, game.id.c_str(), game.name.c_str())) {
    // Name the running title, not only the one the linked code belongs to.
    const std::string& own = !game.name.empty() ? game.name : game.id;
    if (own.empty())
      printf("veldrun: this disc has no translated code in this build and runs interpreted (the translated code "
             "linked is \"%s\"'s)\n", r->name);
    else
      printf("veldrun: \"%s\" has no translated code in this build and runs interpreted (the translated code "
             "linked is \"%s\"'s)\n", own.c_str(), r->name);
    return 0;
  }
  // Compiled bodies may run only while RAM still holds the bytes they were
  // made from, which the guard compares against the title's executable.
  config_arm_text_image_guard(game.image_path.string(), game.load_address, disc_path);
  if (!bus_text_guard_armed()) {
    printf("veldrun: translated code of \"%s\" not installed: no executable to guard it\n", r->name);
    return 0;
  }
  dispatch_game_set_table(r->table);
  uint32_t end = ((r->text_end & 0x1FFFFFFFu) + 0xFFFu) & ~0xFFFu;
  printf("veldrun: translated code of \"%s\" installed (0x%08X..0x%08X)\n", r->name, r->text_start, r->text_end);
  return end;
}
