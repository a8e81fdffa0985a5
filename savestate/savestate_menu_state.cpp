// The menu's open flag and selection, apart from its drawing so that the
// host-overlay query links without the renderer.
#include "savestate/savestate_menu.h"

namespace {
int s_open, s_selected, s_drawn;
}

int savestate_menu_set(int open, int slot) {
  const int sel = slot <= 0 ? 0 : slot > 11 ? 11 : slot;
  const int is_open = open != 0;
  if (is_open != s_open || sel != s_selected) s_drawn = 0;
  s_open = is_open;
  s_selected = sel;
  return sel;
}

void savestate_menu_invalidate() { s_drawn = 0; }
int savestate_menu_is_open() { return s_open; }
int savestate_menu_selected() { return s_selected; }
int savestate_menu_needs_redraw() { return !s_drawn; }
void savestate_menu_mark_drawn() { s_drawn = 1; }
