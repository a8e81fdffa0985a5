// Text translation: tables from the translations folder, applied to strings
// the game passes to its functions, to fixed text in RAM and to VRAM glyphs.
#pragma once
#include <cstddef>
#include <cstdint>

// Starts translation: the language is PSX_LANG when set, else `language`
// when not empty, else "en"; the tables are in `base_dir`/translations.
void xlate_init(const char* base_dir, const char* language);
// Changes the language (PSX_LANG still wins) and reloads when it differs.
void xlate_set_language(const char* language);
// The body of the `xlate` debug command for `op` ("stats" when null or empty):
// characters written into `buf` (at most size - 1, always terminated).
int xlate_report(const char* op, char* buf, size_t size);
