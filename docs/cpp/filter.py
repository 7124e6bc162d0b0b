"""Doxygen's input filter for velk's headers: the indented tables and layouts in their
/// comments (runs of lines whose text starts with two spaces or more, other than
Markdown lists) are shown as they are written, in a preformatted block, instead of being
run together into a paragraph. Line numbers are kept: the block opens at the end of the
line before and closes at the end of its last line.

    filter.py HEADER   (writes the filtered header to standard output)
"""
import re
import sys

TABLE = re.compile(r"^\s*///\s{2,}\S")
COMMENT = re.compile(r"^\s*///")
LIST = re.compile(r"^\s*///\s+[-*] ")

lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
i = 1
while i < len(lines):
    if TABLE.match(lines[i]) and COMMENT.match(lines[i - 1]) and not TABLE.match(lines[i - 1]):
        end = i
        while end + 1 < len(lines) and TABLE.match(lines[end + 1]):
            end += 1
        if not LIST.match(lines[i]):
            lines[i - 1] += " <pre>"
            lines[end] += "</pre>"
        i = end
    i += 1
sys.stdout.write("\n".join(lines))
