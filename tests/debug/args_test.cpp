#include <gtest/gtest.h>

#include <string>

#include "debug/dbg.h"
#include "debug/dbg_internal.h"

namespace {
std::string arg(const char* req, const char* key, size_t size = 64) {
  char out[256];
  char* r = dbg_get_arg(req, key, out, size);
  return r ? std::string(r) : std::string("<absent>");
}
}  // namespace

TEST(DebugArgs, GetArgTable) {
  struct Case {
    const char* req;
    const char* key;
    const char* want;
  } cases[] = {
      {R"({"cmd":"read_ram","addr":4096})", "addr", "0x1000"},    // bare number is decimal
      {R"({"addr":"4096"})", "addr", "4096"},                      // quoted text kept as is
      {R"({"addr":"0x1000"})", "addr", "0x1000"},
      {R"({"myaddr":"0x5"})", "addr", "<absent>"},                 // a longer key does not match
      {R"({"tag":"\"addr\":7","addr":"0x9"})", "addr", "0x9"},     // the quoted key inside a value does not match
      {R"({"tag":"\"addr\":7"})", "addr", "<absent>"},
      {R"({"x":{"addr":1},"addr":2})", "addr", "0x2"},             // nested objects are skipped
      {R"({ "addr" : -5 , "y":1})", "addr", "-5"},
      {R"({"path":"a\"b\\c\n"})", "path", "a\"b\\c\n"},
      {R"({"path":"\u0041\u00e9"})", "path", "A?"},
      {R"({"flag":true})", "flag", "true"},
      {R"({"big":99999999999999999999999})", "big", "99999999999999999999999"},  // overflow: left as written
      {"frame", "cmd", "<absent>"},
      {R"({"cmd":"frame")", "cmd", "frame"},                       // missing brace after the value
      {R"({"cmd":"fra)", "cmd", "<absent>"},                       // unterminated string
      {R"({"cmd" "frame"})", "cmd", "<absent>"},                   // no colon
      {"", "cmd", "<absent>"},
  };
  for (const Case& c : cases) EXPECT_EQ(arg(c.req, c.key), c.want) << c.req;
  // Values are cut to the output size.
  EXPECT_EQ(arg(R"({"p":"abcdefgh"})", "p", 4), "abc");
}

TEST(DebugArgs, ArgIntTable) {
  struct Case {
    const char* req;
    int32_t want;
  } cases[] = {
      {R"({"n":42})", 42},       {R"({"n":"42"})", 42},       {R"({"n":-5})", -5},
      {R"({"n":"0x10"})", 16},   {R"({"n":010})", 8},        {R"({"n":"abc"})", 7},
      {R"({"n":"-"})", 7},       {R"({"n":true})", 7},        {R"({})", 7},
      {R"({"n":99999999999})", INT32_MAX},                    {R"({"n":-99999999999})", INT32_MIN},
      {R"({"n":12abc})", 12},    {R"({"m":1})", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(dbg_arg_int(c.req, "n", 7), c.want) << c.req;
}

TEST(DebugArgs, HexRuleAndRanges) {
  EXPECT_EQ(dbg_parse_hex_arg("0x1000"), 0x1000u);
  EXPECT_EQ(dbg_parse_hex_arg("4096"), 0x4096u);
  EXPECT_EQ(dbg_parse_hex_arg("0XbFc00000"), 0xBFC00000u);
  EXPECT_EQ(dbg_parse_hex_arg(nullptr), 0u);
  struct Addr {
    const char* text;
    int ok;
    uint32_t want;
  } addrs[] = {{"0x1000", 1, 0x1000}, {"4096", 1, 0x4096}, {"0XbFc00000", 1, 0xBFC00000}, {"FFFFFFFF", 1, 0xFFFFFFFF},
               {"zz", 0, 0},          {"-16", 0, 0},       {"", 0, 0},                  {"0x", 0, 0},
               {"123456789", 0, 0},   {"12 ", 0, 0},       {"+5", 0, 0}};
  for (const Addr& a : addrs) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(dbg_parse_address(a.text, &v), a.ok) << a.text;
    EXPECT_EQ(v, a.ok ? a.want : 0xDEADBEEF) << a.text;
  }

  uint64_t slo, shi;
  uint32_t alo, ahi;
  int32_t n;
  EXPECT_EQ(dbg_parse_range_args("{}", &slo, &shi, &alo, &ahi, &n), 256);
  EXPECT_EQ(alo, 0u);
  EXPECT_EQ(ahi, 0xFFFFFFFFu);
  EXPECT_EQ(dbg_parse_range_args(R"({"count":0})", &slo, &shi, &alo, &ahi, &n), 1);
  // The result is the stored, capped count: callers size buffers from it.
  EXPECT_EQ(dbg_parse_range_args(R"({"count":5000,"seq_lo":"0x10","addr_lo":"80000000"})", &slo, &shi, &alo, &ahi, &n), 2048);
  EXPECT_EQ(n, 2048);
  EXPECT_EQ(slo, 16u);
  EXPECT_EQ(alo, 0x80000000u);
}

TEST(DebugArgs, EscapeAndHexWords) {
  char out[64];
  dbg_json_escape("a\"b\\c\n\x01", out, sizeof out);
  EXPECT_STREQ(out, "a\\\"b\\\\c\\n\\u0001");
  dbg_json_escape("ab\"", out, 4);  // an escape is never split
  EXPECT_STREQ(out, "ab");

  uint32_t words[3] = {1, 0xDEADBEEF, 3};
  char buf[128];
  size_t pos = 0;
  dbg_format_hex_words(buf, sizeof buf, &pos, words, 3);
  EXPECT_STREQ(buf, "[\"0x00000001\",\"0xDEADBEEF\",\"0x00000003\"]");
  char small[24];
  pos = 0;
  dbg_format_hex_words(small, sizeof small, &pos, words, 3);
  EXPECT_STREQ(small, "[\"0x00000001\"]");
}

// Well-formed UTF-8 passes as it is; every byte outside it becomes U+FFFD,
// so a reply is always valid UTF-8 whatever the text it echoes.
TEST(DebugArgs, EscapeReplacesBytesOutsideWellFormedUtf8) {
  const std::string R = "\\ufffd";
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE"},
      {"\xFF\xFE", R + R},
      {"\xC0\xAF", R + R},              // overlong "/"
      {"\xE0\x80\xAF", R + R + R},      // overlong, three bytes
      {"\xED\xA0\x80", R + R + R},      // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xF5\x80", R + R},
      {"a\xE2\x82", "a" + R + R},       // cut at the end
      {"\xC3(", R + "("},               // lead byte without its continuation
      {"\x80x", R + "x"},
      {"\x7F\x1B[0m", "\\u007f\\u001b[0m"},
  };
  for (const Case& c : cases) {
    char out[128];
    dbg_json_escape(c.in, out, sizeof out);
    EXPECT_EQ(std::string(out), c.want) << c.in;
  }
  char small[4];
  dbg_json_escape("a\xE2\x82\xAC", small, sizeof small);  // a sequence is never split either
  EXPECT_STREQ(small, "a");
}

TEST(DebugArgs, CardTransactionObject) {
  static CardTxnRecord t;
  t = CardTxnRecord();
  t.txn_seq = 7;
  t.slot = 1;
  t.cmd = 0x52;
  t.sector = 0x3F;
  t.bytes = 2;
  t.acks = 2;
  t.end_reason = 9;  // not a known code
  t.tx[0] = 0x81;
  t.tx[1] = 0x52;
  t.rx[1] = 0x5A;
  dbg_reply_begin();
  dbg_card_txn_json(&t, 1);
  dbg_piece_send();
  std::string r(g_dbg_reply.data, g_dbg_reply.length);
  dbg_reply_end(0);
  std::string joined;
  for (char c : r)
    if (c != '\n') joined += c;
  EXPECT_EQ(joined,
            "{\"txn_seq\":7,\"slot\":1,\"cmd\":\"0x52\",\"sector\":\"0x003F\",\"bytes\":2,\"acks\":2,\"start_byte_seq\":0,"
            "\"end_byte_seq\":0,\"start_func\":\"0x00000000\",\"end_func\":\"0x00000000\",\"end_reason\":\"unknown\","
            "\"terminal_state\":0,\"live\":true,\"tx\":[\"0x81\",\"0x52\"],\"rx\":[\"0x00\",\"0x5A\"]}");
}
