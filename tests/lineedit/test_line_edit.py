#!/usr/bin/env python3
"""The interactive shell's line editing, through a pseudo-terminal.

    test_line_edit.py SHELL

Each test starts SHELL on a pseudo-terminal in a fresh home directory,
types keys as a person would, and checks what the screen shows (the line
and the cursor column, wide characters taking two columns) and what the
shell evaluated (the commands write their results to files).  The
terminal's code comes from LANG, as it does for users.  Prints
"N passed, N failed" and exits with 1 when a test failed.
"""

import os
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ptyterm import Terminal  # noqa: E402

SHELL = os.path.abspath(sys.argv[1])
LEFT, RIGHT, UP = b"\x1b[D", b"\x1b[C", b"\x1b[A"
BACKSPACE, CTRL_A, CTRL_D, CTRL_E, CTRL_K, ENTER = b"\x7f", b"\x01", b"\x04", b"\x05", b"\x0b", b"\r"

# Terminal codes: Python's codec and a locale name that says it.
CODES = {"EUC": ("euc_jp", "ja_JP.eucJP"), "SJIS": ("shift_jis", "ja_JP.SJIS"),
         "UTF-8": ("utf-8", "ja_JP.UTF-8")}


def start(code, home):
    encoding, lang = CODES[code]
    env = {"HOME": home, "TERM": "vt100", "LANG": lang, "PATH": "/usr/bin:/bin"}
    for name in ("QEL_LIBRARY", "LD_LIBRARY_PATH"):
        if name in os.environ:
            env[name] = os.environ[name]
    if code == "UTF-8":
        # The interpreter knows no UTF-8: it takes every byte alone.
        with open(os.path.join(home, "qelshrc.qel"), "w") as f:
            f.write("kanji scanKanjiToken 0\n")
    else:
        env["QEL_KANJICODE"] = code
    term = Terminal([SHELL], env, home, encoding)
    term.read()
    return term


def save_command(var, name):
    """A command that writes the value of var to the file name."""
    return f"set f [open {name} w]; puts -nonewline $f ${var}; close $f\r"


def read_file(home, name, encoding):
    with open(os.path.join(home, name), "rb") as f:
        return f.read().decode(encoding)


def check(what, got, expected):
    if got != expected:
        raise AssertionError(f"{what}: expected {expected!r}, got {got!r}")


def edit_japanese(code):
    """Type a command with Japanese text, move left over two wide
    characters, delete the two before the cursor, and run it."""
    home = tempfile.mkdtemp(prefix="qeledit.")
    encoding = CODES[code][0]
    term = start(code, home)
    s = term.screen
    check("prompt", (s.line(), s.col), ("%", 2))
    term.send("set v 日本語です")
    check("typed", (s.line(), s.col), ("% set v 日本語です", 18))
    term.send(LEFT * 2)
    check("after two lefts", (s.line(), s.col), ("% set v 日本語です", 14))
    term.send(BACKSPACE * 2)
    check("after two deletions", (s.line(), s.col), ("% set v 日です", 10))
    term.send(RIGHT)
    check("after a right", s.col, 12)
    term.send(ENTER)
    term.send(save_command("v", "out"))
    term.send(CTRL_D)
    check("exit status", term.wait(), 0)
    check("value evaluated", read_file(home, "out", encoding), "日です")


def editing_keys():
    """Start and end of the line, killing to the end, inserting."""
    home = tempfile.mkdtemp(prefix="qeledit.")
    term = start("EUC", home)
    s = term.screen
    term.send("set w 漢字かな")
    term.send(CTRL_A)
    check("start of line", s.col, 2)
    term.send(RIGHT * 6 + "<".encode())
    check("inserted", s.line(), "% set w <漢字かな")
    term.send(RIGHT * 2 + CTRL_K)
    check("killed to the end", (s.line(), s.col), ("% set w <漢字", 13))
    term.send(CTRL_E + ">".encode() + ENTER)
    term.send(save_command("w", "out"))
    term.send(CTRL_D)
    check("exit status", term.wait(), 0)
    check("value evaluated", read_file(home, "out", "euc_jp"), "<漢字>")


def history_across_sessions():
    """A line of one session is recalled with Up in the next."""
    home = tempfile.mkdtemp(prefix="qeledit.")
    term = start("SJIS", home)
    term.send("set h 歴史表示\r")  # 表 has the trail byte 0x5C in Shift-JIS
    term.send(CTRL_D)
    check("first exit status", term.wait(), 0)
    check("history file kept",
          os.path.exists(os.path.join(home, ".qelsh_history")), True)

    term = start("SJIS", home)
    s = term.screen
    term.send(UP)
    check("recalled", (s.line(), s.col), ("% set h 歴史表示", 16))
    term.send(ENTER)
    term.send(save_command("h", "out"))
    term.send(UP * 2 + ENTER)  # the recalled line again, then once more saved
    term.send(save_command("h", "out2"))
    term.send("exit 3\r")
    check("exit status from exit", term.wait(), 3)
    check("value evaluated", read_file(home, "out", "shift_jis"), "歴史表示")
    check("value evaluated again", read_file(home, "out2", "shift_jis"), "歴史表示")


def continuation_lines():
    """An open brace continues on the next line, without a prompt."""
    home = tempfile.mkdtemp(prefix="qeledit.")
    term = start("EUC", home)
    s = term.screen
    term.send("proc p {} {\r")
    check("continuation prompt", (s.line(), s.col), ("", 0))
    term.send("return 続き }\r")
    term.send("set r [p]\r")
    term.send(save_command("r", "out"))
    term.send(CTRL_D)
    check("exit status", term.wait(), 0)
    check("value evaluated", read_file(home, "out", "euc_jp"), "続き")


def piped_input_is_plain():
    """Standard input from a pipe: no editor, no prompt, no history."""
    home = tempfile.mkdtemp(prefix="qeledit.")
    env = dict(os.environ, HOME=home, TERM="vt100", LANG="ja_JP.eucJP")
    run = subprocess.run([SHELL], input=b"set x [expr {6 * 7}]\nputs $x\n",
                         capture_output=True, env=env, cwd=home, timeout=30)
    check("output", run.stdout, b"42\n")
    check("exit status", run.returncode, 0)
    check("no history file", os.path.exists(os.path.join(home, ".qelsh_history")), False)


TESTS = [("edit Japanese text, EUC", lambda: edit_japanese("EUC")),
         ("edit Japanese text, Shift-JIS", lambda: edit_japanese("SJIS")),
         ("edit Japanese text, UTF-8", lambda: edit_japanese("UTF-8")),
         ("editing keys", editing_keys),
         ("history across sessions", history_across_sessions),
         ("continuation lines", continuation_lines),
         ("piped input is plain", piped_input_is_plain)]


def main():
    passed = failed = 0
    for name, test in TESTS:
        try:
            test()
            passed += 1
            print(f"ok: {name}")
        except Exception:  # report every failure, then go on
            failed += 1
            print(f"FAILED: {name}")
            traceback.print_exc(file=sys.stdout)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
