#!/usr/bin/env bash
# Fails, listing them, where a tracked C++ file swallows an exception in an empty handler:
# `catch (...) {}` or the same written over lines, `} catch (...) {` with `}` next. Drop an
# exception with basekit::ignoreExceptions and a comment that says why, or report it
# (CONTRIBUTING.md, Exceptions). A handler with only a comment in it is not refused here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
git ls-files -z -- '*.cpp' '*.h' '*.hpp' '*.cc' | /usr/bin/python3 -c '
import re, sys

def code_only(text):
    """Comments become "#" (so a handler with a comment in it is not empty, and a "catch"
    inside a comment is no handler); string and character literals are blanked."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append("#" * (j - i))
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", "#", text[i:j]))
        elif text[i] == "\"" and i > 0 and text[i - 1] == "R":
            m = re.match(r"\"([^(\s]*)\(", text[i:])
            end = ")" + (m.group(1) if m else "") + "\""
            j = text.find(end, i + 1)
            j = n if j < 0 else j + len(end)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
        elif text[i] in "\"\x27" and not (text[i] == "\x27" and i > 0 and text[i - 1].isalnum()):
            quote, j = text[i], i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
        else:
            j = i + 1
            out.append(text[i])
        i = j
    return "".join(out)

handler = re.compile(r"\bcatch\s*\((?:[^()]|\([^()]*\))*\)\s*\{\s*\}")
found = []
for name in sys.stdin.read().split("\0"):
    if not name:
        continue
    try:
        with open(name, encoding="utf-8", errors="replace") as f:
            text = code_only(f.read())
    except FileNotFoundError:
        continue
    for m in handler.finditer(text):
        found.append(f"{name}:{text.count(chr(10), 0, m.start()) + 1}")
if found:
    print(f"check-catch: {len(found)} empty catch handler(s); use basekit::ignoreExceptions with its"
          " reason, or report the failure:", file=sys.stderr)
    for place in found:
        print(f"  {place}", file=sys.stderr)
    sys.exit(1)
print("check-catch: no empty catch handlers")
'
