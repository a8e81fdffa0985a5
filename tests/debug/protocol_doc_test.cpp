// docs/debug-protocol.md is the command table written out: a test run with
// VELDRUN_WRITE_PROTOCOL_DOC=1 rewrites it, every other run fails when the
// table and the document differ.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "debug/dbg.h"
#include "debug/dbg_internal.h"
#include "tests/debug/dbg_test_support.h"

namespace {

std::string document_of(const DbgCommand* table) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  dbg_write_protocol_document(f, table);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

std::string doc_path() {
  const char* src = getenv("VELDRUN_SOURCE_DIR");
  return std::string(src ? src : ".") + "/docs/debug-protocol.md";
}

}  // namespace

TEST(DebugProtocolDoc, DocumentIsTheTable) {
  std::string want = document_of(dbg_commands);
  const char* write = getenv("VELDRUN_WRITE_PROTOCOL_DOC");
  if (write && strcmp(write, "1") == 0) {
    std::ofstream(doc_path(), std::ios::binary) << want;
  }
  std::ifstream in(doc_path(), std::ios::binary);
  ASSERT_TRUE(in) << doc_path() << " is missing";
  std::stringstream have;
  have << in.rdbuf();
  // The first differing line tells which command drifted.
  std::istringstream a(want), b(have.str());
  std::string la, lb;
  int line = 0;
  while (true) {
    bool ga = (bool)std::getline(a, la), gb = (bool)std::getline(b, lb);
    line++;
    if (!ga && !gb) break;
    ASSERT_EQ(ga ? la : "<end>", gb ? lb : "<end>")
        << doc_path() << " line " << line
        << " differs from the command table; rewrite it with VELDRUN_WRITE_PROTOCOL_DOC=1 ctest -R debug_protocol_doc";
  }
  // Every command of the table has its own section.
  int sections = 0;
  for (size_t at = 0; (at = want.find("\n### `", at)) != std::string::npos; at++) sections++;
  EXPECT_EQ(sections, (int)DBG_COMMAND_COUNT);
}

// The descriptions follow the grammar the document is written from: known
// types, a default or "required" after the type, no key twice.
TEST(DebugProtocolDoc, ArgumentsParse) {
  const std::set<std::string> types = {"int", "hex", "text", "number"};
  for (const DbgCommand* c = dbg_commands; c->name; c++) {
    ASSERT_NE(c->args, nullptr) << c->name;
    ASSERT_NE(c->reply, nullptr) << c->name;
    std::set<std::string> keys;
    std::string args = c->args;
    size_t p = 0;
    while (p < args.size()) {
      size_t end = args.find("; ", p);
      std::string item = args.substr(p, end == std::string::npos ? std::string::npos : end - p);
      p = end == std::string::npos ? args.size() : end + 2;
      std::istringstream words(item);
      std::string key, type, rest;
      words >> key >> type;
      std::getline(words, rest);
      EXPECT_TRUE(types.count(type)) << c->name << ": " << item;
      EXPECT_TRUE(rest.empty() || rest == " required" || rest.rfind(" = ", 0) == 0) << c->name << ": " << item;
      EXPECT_TRUE(keys.insert(key).second) << c->name << ": " << key << " twice";
    }
  }
}

// A table row is written with its arguments, defaults and fields.
TEST(DebugProtocolDoc, OneCommandWrittenOut) {
  const DbgCommand table[] = {{"read_ram", dbg_commands[0].handler, "addr hex required; len int = 1", "addr len hex"},
                              {"gone", nullptr, "", ""},
                              {"stub", dbg_commands[0].handler, "", "refused: not in this build"},
                              {nullptr, nullptr, nullptr, nullptr}};
  std::string doc = document_of(table);
  EXPECT_NE(doc.find("3 commands, in the order the server looks them up:\n\n`read_ram`, `gone`, `stub`.\n"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("### `read_ram`\n\n| Argument | Type | Default |\n|---|---|---|\n| `addr` | hex | required |\n"
                     "| `len` | int | `1` |\n\nReply: `addr` `len` `hex`\n"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("### `gone`\n\nNot available in this build: answers `gone: not available in this build`.\n"),
            std::string::npos);
  EXPECT_NE(doc.find("### `stub`\n\nNo arguments.\n\nAlways refused in this build: `not in this build`.\n"),
            std::string::npos);
}

// The table tells what the handlers do: a command it marks as always refused
// answers that error, and one with a required argument refuses a bare request.
TEST(DebugProtocolDoc, TableMatchesTheHandlers) {
  CpuContext cpu;
  dbg_test_machine(&cpu);
  std::string dir = dbg_test_temp_dir("protocol");
  dbg_set_output_dir(dir.c_str());
  for (const DbgCommand* c = dbg_commands; c->name; c++) {
    if (!c->handler || strcmp(c->name, "quit") == 0) continue;
    std::string reply = dbg_test_run(std::string("{\"cmd\":\"") + c->name + "\",\"id\":3}");
    if (strncmp(c->reply, "refused: ", 9) == 0)
      EXPECT_EQ(reply, std::string("{\"id\":3,\"ok\":false,\"error\":\"") + (c->reply + 9) + "\"}\n") << c->name;
    if (strstr(c->args, " required"))
      EXPECT_NE(reply.find("\"ok\":false,"), std::string::npos) << c->name << ": " << reply;
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}
