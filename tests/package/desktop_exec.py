"""Prints, one per line, the arguments a launcher runs for a desktop entry's
Exec key, by the desktop entry rules: string escapes first (\\\\ is one
backslash), then arguments split at spaces, in double quotes of which \\",
\\`, \\$ and \\\\ stand for the character, and %% for a percent sign. Any
other field code is refused: the entry must name its program whole."""
import sys

path = sys.argv[1]
with open(path, encoding="utf-8") as f:
    lines = [l.rstrip("\n") for l in f if l.startswith("Exec=")]
if len(lines) != 1:
    sys.exit("expected one Exec line, found %d" % len(lines))
value = lines[0][len("Exec="):].replace("\\\\", "\\")

args, cur, quoted, have, i = [], "", False, False, 0
while i < len(value):
    c = value[i]
    if c == "%":
        if value[i + 1:i + 2] != "%":
            sys.exit("field code %s in Exec" % value[i:i + 2])
        cur += "%"
        i += 1
    elif quoted:
        if c == "\\" and i + 1 < len(value) and value[i + 1] in '"`$\\':
            cur += value[i + 1]
            i += 1
        elif c == '"':
            quoted = False
        else:
            cur += c
    elif c == '"':
        quoted, have = True, True
    elif c == " ":
        if have or cur:
            args.append(cur)
        cur, have = "", False
    else:
        cur += c
    i += 1
if quoted:
    sys.exit("unterminated quote in Exec")
if have or cur:
    args.append(cur)
for a in args:
    print(a)
