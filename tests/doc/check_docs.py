#!/usr/bin/env python3
"""Checks the command reference in doc/commands against the interpreter.

    check_docs.py QELTEST SOURCE-DIR [COMMAND-LIST-FILE]

Every built-in command (the rows of generic/qelBuiltins.h) and every
command named in COMMAND-LIST-FILE (one name a line) must have a page
doc/commands/<name>.md with the sections Synopsis, Description, Result,
Errors and Examples, and at least one example.

An example is a fenced block opened by ```qel.  Its last lines may state
what the block must give:

    # => text          the block's result is text ("# =>" alone: empty)
    # error: message   the block fails with this message
    # match: pattern   the result matches this glob pattern

A block without such a line must merely succeed.  The blocks of one page
run in order in one interpreter (so a later block may use what an
earlier one defined), in a fresh temporary working directory, through
the script test driver QELTEST, which prints the closing count.  The
pages are written in UTF-8; the examples run in EUC, the interpreter's
kanji code on Unix systems (QEL_KANJICODE=EUC).
"""

import os
import re
import subprocess
import sys
import tempfile

SECTIONS = ("Synopsis", "Description", "Result", "Errors", "Examples")
EXPECT = re.compile(r"^# (=>|error:|match:) ?(.*)$")


def builtin_names(src):
    with open(os.path.join(src, "generic", "qelBuiltins.h"), encoding="utf-8") as f:
        return re.findall(r'^QEL_BUILTIN\("([^"]+)"', f.read(), re.M)


def balanced(text):
    depth = 0
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            if i + 1 < len(text) and text[i + 1] == "\n":
                return False
            i += 2
            continue
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth < 0:
                return False
        i += 1
    return depth == 0 and i == len(text)


def quote(text):
    """One word of a script that stands for text unchanged."""
    if text == "":
        return "{}"
    if balanced(text):
        return "{" + text + "}"
    out = []
    for c in text:
        if c == "\n":
            out.append("\\n")
        elif c == "\t":
            out.append("\\t")
        elif c in '\\{}[]$";# ':
            out.append("\\" + c)
        else:
            out.append(c)
    return "".join(out)


def examples(page_text):
    """The (line, script, mode, expected) of each example of a page."""
    found = []
    lines = page_text.split("\n")
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```qel":
            start = i + 1
            j = start
            while j < len(lines) and lines[j].strip() != "```":
                j += 1
            body = lines[start:j]
            while body and body[-1].strip() == "":
                body.pop()
            mode, expected = None, None
            if body:
                m = EXPECT.match(body[-1])
                if m:
                    mode = {"=>": "-result", "error:": "-error", "match:": "-match"}[m.group(1)]
                    expected = m.group(2)
                    body.pop()
            found.append((start, "\n".join(body) + "\n", mode, expected))
            i = j
        i += 1
    return found


def main():
    qeltest, src = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    names = builtin_names(src)
    if len(sys.argv) > 3:
        with open(sys.argv[3], encoding="utf-8") as f:
            names += [n.strip() for n in f if n.strip() and not n.startswith("#")]
    docdir = os.path.join(src, "doc", "commands")
    problems = []
    pages = sorted(p[:-3] for p in os.listdir(docdir) if p.endswith(".md"))
    for name in names:
        if name not in pages:
            problems.append(f"no page doc/commands/{name}.md for the command {name}")

    with tempfile.TemporaryDirectory(prefix="qeldoc.") as tmp:
        files = []
        for page in pages:
            path = os.path.join(docdir, page + ".md")
            with open(path, encoding="utf-8") as f:
                text = f.read()
            if not text.startswith(f"# {page}\n"):
                problems.append(f"{page}.md: the page must open with '# {page}'")
            for section in SECTIONS:
                if not re.search(rf"^## {section}\s*$", text, re.M):
                    problems.append(f"{page}.md: no section '## {section}'")
            blocks = examples(text)
            if not blocks:
                problems.append(f"{page}.md: no example (a ```qel block)")
            tests = []
            for n, (line, script, mode, expected) in enumerate(blocks, 1):
                words = ["test", quote(f"{page}.md:{line}"), quote(script)]
                if mode is not None:
                    words += [mode, quote(expected)]
                tests.append(" ".join(words))
            rundir = os.path.join(tmp, page)
            os.mkdir(rundir)
            testfile = os.path.join(tmp, page + ".test")
            # Each page runs in a directory of its own, as its working directory.
            with open(testfile, "w", encoding="euc_jp") as f:
                f.write(f"cd {quote(rundir)}\n" + "\n".join(tests) + "\n")
            files.append(testfile)
        env = dict(os.environ, QEL_KANJICODE="EUC")
        run = subprocess.run([qeltest] + files, env=env, cwd=tmp)
    for p in problems:
        print("PROBLEM:", p)
    if problems:
        print(f"{len(problems)} problems with the pages")
    return 1 if problems or run.returncode != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
