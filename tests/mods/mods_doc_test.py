#!/usr/bin/env python3
"""docs/mods.md against the readers: every key the manifest and state.toml
readers accept, and every refusal text they raise, appears in the guide.

    mods_doc_test.py SOURCE_DIR
"""
import glob
import os
import re
import sys

# Calls that name a key as their second argument, and the allowed-key lists.
KEY_CALL = re.compile(r'\b(?:mt_req_int|mt_req_bool|mt_req_str|mt_opt_str|mt_lenient_str|mt_lenient_int|'
                      r'mt_lenient_bool|mt_has|mt_table_array|toml::find)\(\s*\w+\s*,\s*"([a-z_0-9]+)"')
KEY_LIST = re.compile(r'kKeys\[\]\s*=\s*\{(.*?)\};', re.S)
REFUSAL = re.compile(r'mod_refuse\(((?:[^;])*?)\);', re.S)


def reader_sources(src):
    files = sorted(glob.glob(os.path.join(src, "mods", "mod_manifest*.cpp")))
    return files + [os.path.join(src, "mods", "mod_state.cpp")]


def main():
    src = sys.argv[1]
    with open(os.path.join(src, "docs", "mods.md")) as f:
        doc = f.read()
    keys, texts = set(), set()
    for path in reader_sources(src):
        with open(path) as f:
            code = f.read()
        keys.update(KEY_CALL.findall(code))
        for lst in KEY_LIST.findall(code):
            keys.update(re.findall(r'"([a-z_0-9]+)"', lst))
        for arg in REFUSAL.findall(code):
            # The fixed part of the text (a "<kind> " prefix or a named detail is added at run time).
            text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', arg)).replace('\\"', '"').strip()
            if text:
                texts.add(text)
    missing_keys = sorted(k for k in keys if "`%s`" % k not in doc)
    missing_texts = sorted(t for t in texts if t not in doc)
    for k in missing_keys:
        print("FAIL: key `%s` of the readers is not in docs/mods.md" % k)
    for t in missing_texts:
        print("FAIL: message %r is not in docs/mods.md" % t)
    if len(keys) < 50 or len(texts) < 50:
        print("FAIL: the readers' keys or messages were not found (%d keys, %d texts)" % (len(keys), len(texts)))
        return 1
    if missing_keys or missing_texts:
        return 1
    print("PASS: %d keys, %d messages" % (len(keys), len(texts)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
