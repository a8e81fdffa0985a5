// The protocol reference written from the command table, so the document a
// tool writer reads is the table the server dispatches through.
#include <cstdio>
#include <cstring>

#include "debug/dbg_internal.h"

namespace {

// Copied out with fputs, so a percent sign needs no doubling. The limits in the text are typed in
// by hand: 64 MiB is DBG_REPLY_LIMIT (67108864) and 30 seconds is 30 slices of 1000 ms from
// dbg_internal.h. Changing those values does not change this text. It ends under the Commands
// heading, where the generated part begins.
const char kIntro[] =
    "# Debug protocol\n"
    "\n"
    "<!-- Written from the command table in debug/dbg_commands.cpp by dbg_write_protocol_document;\n"
    "     regenerate with VELDRUN_WRITE_PROTOCOL_DOC=1 ctest -R debug_protocol_doc. -->\n"
    "\n"
    "The program answers tools on the same machine through a small JSON server. Start it with\n"
    "`--debug-port N` (or `[runtime] debug_port = N` in `game.toml`); it listens on 127.0.0.1 only\n"
    "and prints `veldrun: debug server LISTENING on 127.0.0.1:N`. A port that cannot be bound is\n"
    "reported on standard error with the system's reason, and the game runs on without the server.\n"
    "The bundled client is `tools/dbg_client.py` (Python standard library only; see the README).\n"
    "\n"
    "## Framing\n"
    "\n"
    "- One request per TCP connection: connect, send one line, read until the server closes.\n"
    "- A request is one line of at most 8191 bytes ended by `\\n` (a `\\r` before it is dropped). A\n"
    "  longer line is cut at 8191 bytes; a connection closed before the newline gets no reply.\n"
    "- The line is a JSON object with `\"cmd\"` (the command name) and its arguments as top-level\n"
    "  keys, for example `{\"cmd\":\"read_ram\",\"id\":7,\"addr\":\"0x80010000\",\"len\":16}`. A line\n"
    "  holding only a command name (`frame`) runs that command with no arguments.\n"
    "- The reply is one JSON line ended by `\\n`. A command that has nothing to say closes the\n"
    "  connection without bytes.\n"
    "- Commands run on the emulation thread between guest frames (at least once a frame). A request\n"
    "  that waits about 30 seconds for it gets `{\"ok\":false,\"error\":\"emu busy or frozen\"}`.\n"
    "  `ping` is answered at once by the server's own thread: `{\"id\":0,\"ok\":true,\"pong\":true,\n"
    "  \"io_thread\":true}`.\n"
    "- A reply larger than 64 MiB is replaced by the error `reply too large`.\n"
    "\n"
    "## Ids\n"
    "\n"
    "`\"id\"` is an optional integer (default 0) copied into the reply, so a tool can match replies to\n"
    "requests. The server does not check it for uniqueness.\n"
    "\n"
    "## Replies and errors\n"
    "\n"
    "A success starts `{\"id\":N,\"ok\":true` and carries the command's fields. Every failure has the\n"
    "shape `{\"id\":N,\"ok\":false,\"error\":\"text\"}`: a fixed English text, always under `error`.\n"
    "An unknown name answers `unknown command`; a command whose part is not in this build answers\n"
    "`<name>: not available in this build`. A refused request changes nothing.\n"
    "\n"
    "## Arguments\n"
    "\n"
    "Arguments are top-level keys of the request. Types below: `int` is a JSON number or a quoted\n"
    "number (`0x` for hexadecimal, a leading `0` octal); `hex` is an address or word in quoted\n"
    "hexadecimal with an optional `0x` (`\"0x80010000\"`); `text` is a JSON string; `number` is a\n"
    "decimal. A missing argument takes its default; `-1` usually means \"leave as it is\" (a setting\n"
    "command then only reports). Arguments without a default are optional unless marked required.\n"
    "Files a command writes (`path`) are taken inside the output folder (the memory-card folder given\n"
    "with `--memcard-dir`, else the folder of the cards: beside the program in a build tree,\n"
    "`$XDG_DATA_HOME/veldrun` when installed; never the working directory). A relative path is taken\n"
    "below it, an absolute one must lead into it; a path outside it is refused with \"path outside the\n"
    "state directory\".\n"
    "\n"
    "Reply fields list the keys past `id` and `ok`, nested ones included, in the order the command\n"
    "writes them.\n"
    "\n"
    "## Pad input\n"
    "\n"
    "`press`, `set_input` and the input routes (`input_route_append`, `input_route_start`) drive a\n"
    "controller in place of the local devices, headless and in a window alike. A pad word is 16 bits,\n"
    "active low (`0xFFFF`: nothing pressed); a pressed button clears its bit: Select `0x0001`, L3\n"
    "`0x0002`, R3 `0x0004`, Start `0x0008`, Up `0x0010`, Right `0x0020`, Down `0x0040`, Left `0x0080`,\n"
    "L2 `0x0100`, R2 `0x0200`, L1 `0x0400`, R1 `0x0800`, Triangle `0x1000`, Circle `0x2000`, Cross\n"
    "`0x4000`, Square `0x8000`. So Start alone is `0xFFF7`. `press` holds its word for `frames` frames;\n"
    "`set_input` holds it until `clear_input`.\n"
    "\n"
    "## Commands\n"
    "\n";

// One argument item "key type[ = default| required]" as a table row.
void write_arg(FILE* out, const char* item, size_t len) {
  // A private copy is needed because the item is a slice of a constant string without its own
  // terminator, and the parsing below writes terminators into it.
  char buf[256];
  // An item longer than 255 bytes is cut so that the terminator still fits.
  if (len >= sizeof buf) len = sizeof buf - 1;
  memcpy(buf, item, len);
  buf[len] = 0;
  char* type = strchr(buf, ' ');
  const char* deflt = "";
  const char* kind = "";
  if (type) {
    *type++ = 0;
    // "len int = 16" splits into key "len", type "int" and default "16". The search starts after
    // the key, so only the type part can hold either marker.
    char* eq = strstr(type, " = ");
    char* req = strstr(type, " required");
    if (eq) {
      *eq = 0;
      // Skips the three characters of " = ", the first of which has just become the end of the
      // type.
      deflt = eq + 3;
    } else if (req) {
      *req = 0;
      kind = "required";
    }
  }
  // Only a real default is set as code. Otherwise the third column holds the word "required" or
  // stays empty, and an item without a blank gets an empty type.
  if (*deflt) fprintf(out, "| `%s` | %s | `%s` |\n", buf, type, deflt);
  else fprintf(out, "| `%s` | %s | %s |\n", buf, type ? type : "", kind);
}

// Writes one command's section: heading, argument table, then reply. Each branch ends in a blank
// line so that the next heading starts a new Markdown block.
void write_command(FILE* out, const DbgCommand* c) {
  fprintf(out, "### `%s`\n\n", c->name);
  // Tested before the arguments and reply, which are left out for a command that has no handler.
  if (!c->handler) {
    fprintf(out, "Not available in this build: answers `%s: not available in this build`.\n\n", c->name);
    return;
  }
  if (c->args && *c->args) {
    fprintf(out, "| Argument | Type | Default |\n|---|---|---|\n");
    for (const char* p = c->args; *p;) {
      // Items are split at "; " with the blank, so a semicolon alone may appear inside a default.
      const char* end = strstr(p, "; ");
      size_t len = end ? (size_t)(end - p) : strlen(p);
      write_arg(out, p, len);
      p += len;
      // Steps over the separator. The last item has none, and p already stands on the terminator
      // that ends the loop.
      if (end) p += 2;
    }
    // The blank line closes the Markdown table; without it the reply text would be taken as
    // another row.
    fputc('\n', out);
  } else {
    fprintf(out, "No arguments.\n\n");
  }
  // The prefix is nine characters long, which is also the offset where the error text starts. The
  // length here and the offset below must change together with the prefix.
  if (c->reply && strncmp(c->reply, "refused: ", 9) == 0) {
    fprintf(out, "Always refused in this build: `%s`.\n\n", c->reply + 9);
  } else if (c->reply && *c->reply) {
    fprintf(out, "Reply:");
    for (const char* p = c->reply; *p;) {
      while (*p == ' ') p++;
      const char* end = strchr(p, ' ');
      size_t len = end ? (size_t)(end - p) : strlen(p);
      // Trailing blanks leave a zero length at the end of the string, which must not print an
      // empty pair of backticks.
      if (len) fprintf(out, " `%.*s`", (int)len, p);
      p += len;
    }
    fprintf(out, "\n\n");
  } else {
    fprintf(out, "Reply: `ok` only.\n\n");
  }
}

}  // namespace

// Walks the table three times: to count, to list the names and to write the sections. The table
// must end with an entry whose name is null, as there is no other bound.
void dbg_write_protocol_document(FILE* out, const DbgCommand* table) {
  fputs(kIntro, out);
  int n = 0;
  // Commands without a handler are counted and listed too.
  for (const DbgCommand* c = table; c->name; c++) n++;
  fprintf(out, "%d commands, in the order the server looks them up:\n\n", n);
  // Wrapped near 100 columns so the list reads in a plain editor too.
  size_t col = 0;
  for (const DbgCommand* c = table; c->name; c++) {
    // The width a name adds to the current line: its letters, two backticks, and the comma and
    // blank before it.
    size_t w = strlen(c->name) + 4;
    if (c != table) {
      fputc(',', out);
      // With col at 90, a name of 8 letters needs 12 more and would reach 102, so it moves to a
      // new line. The comma stays behind on the old line.
      if (col + w > 100) {
        fputc('\n', out);
        col = 0;
      } else {
        fputc(' ', out);
        col += 2;
      }
    }
    fprintf(out, "`%s`", c->name);
    // Only the name and its backticks are added here, since the separator was already counted if
    // one was written on this line. After a wrap, the 8-letter name leaves col at 10.
    col += w - 2;
  }
  fprintf(out, ".\n\n");
  for (const DbgCommand* c = table; c->name; c++) write_command(out, c);
}
