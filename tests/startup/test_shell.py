#!/usr/bin/env python3
"""The shell program qelsh80jp run as a user runs it.

Usage: test_shell.py SHELL SOURCE_DIR normal|sanitized DEFAULT_LIBRARY_DIR [timing]

With "timing" only the start-up time is measured (run alone, so that other
tests do not slow it down); without it everything else runs.

Script mode and piped standard input run through subprocess pipes; the
interactive loop runs on a real pseudo-terminal.  Every child gets a
fresh HOME, so that no start-up file of the person running the tests is
read.  Prints "N passed, N failed" and exits non-zero on any failure.
"""

import os
import pty
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

SHELL = None
SOURCE = None
SANITIZED = False
DEFAULT_LIBRARY = None


def environment(home, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QEL_")}
    env["HOME"] = home
    env["QEL_KANJICODE"] = ""
    # The plain command loop: the line editor, which a terminal able to
    # move its cursor gets, has tests of its own.
    env["TERM"] = "dumb"
    env.update(extra)
    return env


class ShellTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qelshell.")
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="latin-1") as f:
            f.write(text)
        return path

    def run_shell(self, args, stdin_text=None, **extra):
        return subprocess.run([SHELL] + args, input=stdin_text, capture_output=True,
                              text=True, encoding="latin-1", timeout=60,
                              env=environment(self.home, **extra), cwd=self.dir)


class ScriptMode(ShellTest):
    def test_variables_and_exit_status(self):
        script = self.write("script.qel",
                            "puts \"$argv|$argc|$argv0|$qel_interactive\"\nexit 3\n")
        r = self.run_shell([script, "a", "b c"])
        self.assertEqual(r.returncode, 3)
        self.assertEqual(r.stdout, "a {b c}|2|%s|0\n" % script)

    def test_no_arguments_after_the_script(self):
        script = self.write("script.qel", "puts \"$argv|$argc\"\n")
        r = self.run_shell([script])
        self.assertEqual((r.returncode, r.stdout), (0, "|0\n"))

    def test_output_is_flushed_without_exit(self):
        script = self.write("script.qel", "puts -nonewline unfinished\n")
        r = self.run_shell([script])
        self.assertEqual((r.returncode, r.stdout), (0, "unfinished"))

    def test_a_failing_script_prints_error_info(self):
        script = self.write("script.qel", "set x 1\nerror {it broke}\nputs never\n")
        r = self.run_shell([script])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertIn("it broke\n    while executing\n\"error {it broke}\"", r.stderr)

    def test_a_missing_script(self):
        missing = os.path.join(self.dir, "missing.qel")
        r = self.run_shell([missing])
        self.assertEqual(r.returncode, 1)
        self.assertIn('couldn\'t read file "%s": no such file or directory' % missing,
                      r.stderr)

    def test_argv0_is_the_full_path_of_the_program(self):
        # Run through a relative symbolic link: the program still names itself fully.
        os.symlink(SHELL, os.path.join(self.dir, "linked"))
        r = subprocess.run(["./linked", "-x"], input="puts $argv0\n", capture_output=True,
                           text=True, timeout=60, env=environment(self.home), cwd=self.dir)
        self.assertEqual(r.stdout, "%s\n" % os.path.realpath(SHELL))

    def test_japanese_names_pass_through_unchanged(self):
        # The second byte of this Shift-JIS character is a backslash (0x5C).
        kanji = b"\x95\x5c"
        top = os.path.join(os.fsencode(self.dir), kanji)
        os.makedirs(os.path.join(top, b"bin"))
        script = os.path.join(top, kanji + b".qel")
        with open(script, "wb") as f:
            f.write(b'puts "$argv0|$argv|$argc"\n')
        r = subprocess.run([SHELL.encode(), script, kanji, b"a b"], capture_output=True,
                           timeout=60, env=environment(self.home))
        self.assertEqual(r.stdout, script + b"|" + kanji + b" {a b}|2\n")
        # Inside the executable's own path as well.
        shell = os.path.join(top, b"bin", b"qelsh80jp")
        shutil.copy(SHELL, shell)
        r = subprocess.run([shell, b"-x"], input=b"puts $argv0\n", capture_output=True,
                           timeout=60, env=environment(self.home))
        self.assertEqual(r.stdout, shell + b"\n")

    def test_info_nameofexecutable_names_the_shell(self):
        r = self.run_shell([], "puts [info nameofexecutable]\n")
        self.assertEqual(r.stdout, "%s\n" % os.path.realpath(SHELL))


class PipedInput(ShellTest):
    def test_no_prompts_and_no_results_are_printed(self):
        r = self.run_shell([], "set a 1\nputs out\n")
        self.assertEqual((r.returncode, r.stdout), (0, "out\n"))

    def test_commands_continue_across_lines(self):
        r = self.run_shell([], "set b {first\nsecond}\nputs $b\n")
        self.assertEqual(r.stdout, "first\nsecond\n")

    def test_errors_go_to_standard_error(self):
        r = self.run_shell([], "nosuchcommand 1\nputs after\n")
        self.assertEqual(r.stdout, "after\n")
        self.assertIn('invalid command name "nosuchcommand"\n', r.stderr)
        self.assertEqual(r.returncode, 0)

    def test_end_of_input_drops_a_partial_command(self):
        r = self.run_shell([], "puts done\nputs {never\n")
        self.assertEqual((r.returncode, r.stdout), (0, "done\n"))

    def test_a_last_line_without_newline_runs(self):
        r = self.run_shell([], "puts last")
        self.assertEqual(r.stdout, "last\n")

    def test_exit_status(self):
        r = self.run_shell([], "puts -nonewline x\nexit 4\nputs never\n")
        self.assertEqual((r.returncode, r.stdout), (4, "x"))

    def test_a_leading_dash_keeps_the_shell_interactive(self):
        r = self.run_shell(["-x", "a"], "puts \"$argv|$argc|$qel_interactive\"\n")
        self.assertEqual(r.stdout, "-x a|2|0\n")

    def test_the_rc_file_is_read_without_a_script(self):
        # Without a script the rc file is sourced whatever standard input is.
        with open(os.path.join(self.home, "qelshrc.qel"), "w") as f:
            f.write("set fromRc yes\n")
        r = self.run_shell([], "puts [set fromRc]\n")
        self.assertEqual(r.stdout, "yes\n")


class Pty:
    """The shell on a pseudo-terminal: type lines, read what the screen shows."""

    def __init__(self, args, env, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execve(SHELL, [SHELL] + args, env)
            finally:
                os._exit(127)
        self.output = b""

    def read_until(self, wanted, timeout=20):
        wanted = wanted.encode("latin-1")
        deadline = time.monotonic() + timeout
        while wanted not in self.output:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %r; screen: %r"
                                     % (wanted, self.output))
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    raise AssertionError("the shell ended while waiting for %r; screen: %r"
                                         % (wanted, self.output))
                self.output += data
        index = self.output.index(wanted) + len(wanted)
        seen, self.output = self.output[:index], self.output[index:]
        return seen.decode("latin-1")

    def type(self, line):
        os.write(self.fd, (line + "\n").encode("latin-1"))

    def wait(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            # Drain the screen so that the shell never blocks on a full terminal.
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                try:
                    self.output += os.read(self.fd, 4096)
                except OSError:
                    pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        raise AssertionError("the shell did not exit")


class Interactive(ShellTest):
    def start(self, args=()):
        return Pty(list(args), environment(self.home), self.dir)

    def test_a_first_session(self):
        sh = self.start()
        sh.read_until("% ")
        sh.type("set a 1")
        self.assertEqual(sh.read_until("% "), "set a 1\r\n1\r\n% ")
        # A command left open continues; without qel_prompt2 no prompt is shown.
        sh.type("set b {")
        sh.read_until("set b {\r\n")
        sh.type("x}")
        self.assertEqual(sh.read_until("% "), "x}\r\n\r\nx\r\n% ")
        sh.type("nosuch")
        self.assertEqual(sh.read_until("% "), 'nosuch\r\ninvalid command name "nosuch"\r\n% ')
        # An empty result prints nothing.
        sh.type("set e {}")
        self.assertEqual(sh.read_until("% "), "set e {}\r\n% ")
        sh.type("exit 7")
        self.assertEqual(sh.wait(), 7)

    def test_the_interactive_variables(self):
        sh = self.start()
        sh.read_until("% ")
        sh.type("set r \"$qel_interactive $argc [string length $argv]\"")
        self.assertEqual(sh.read_until("% "),
                         "set r \"$qel_interactive $argc [string length $argv]\"\r\n1 0 0\r\n% ")
        sh.type("exit")
        self.assertEqual(sh.wait(), 0)

    def test_prompts_come_from_the_prompt_scripts(self):
        # The prompts are built so that the echo of the typed line never shows them.
        sh = self.start()
        sh.read_until("% ")
        sh.type("set qel_prompt1 {puts -nonewline [string toupper p1:]}")
        sh.read_until("P1:")
        sh.type("set qel_prompt2 {puts -nonewline [string toupper p2:]}")
        sh.read_until("P1:")
        sh.type("set c {")
        self.assertEqual(sh.read_until("P2:"), "set c {\r\nP2:")
        sh.type("}")
        self.assertEqual(sh.read_until("P1:"), "}\r\n\r\n\r\nP1:")
        # A failing prompt script: its error, then "% " for a new command only.
        sh.type("set qel_prompt1 {error [string toupper bad1]}; "
                "set qel_prompt2 {error [string toupper bad2]}")
        sh.read_until("BAD1\r\n% ")
        sh.type("set d {")
        self.assertEqual(sh.read_until("BAD2\r\n"), "set d {\r\nBAD2\r\n")
        sh.type("}")
        self.assertEqual(sh.read_until("BAD1\r\n% "), "}\r\n\r\n\r\nBAD1\r\n% ")
        sh.type("exit 0")
        self.assertEqual(sh.wait(), 0)

    def test_end_of_input_ends_the_shell(self):
        sh = self.start()
        sh.read_until("% ")
        sh.type("set p {")
        sh.read_until("set p {\r\n")
        os.write(sh.fd, b"\x04")
        self.assertEqual(sh.wait(), 0)

    def test_the_rc_file_runs_first(self):
        with open(os.path.join(self.home, "qelshrc.qel"), "w") as f:
            f.write("set qel_prompt1 {puts -nonewline {rc> }}\n")
        sh = self.start()
        screen = sh.read_until("> ")
        sh.type("exit")
        sh.wait()
        self.assertEqual(screen, "rc> ")


class InteractiveLibrary(ShellTest):
    """What the script library adds to a session at the prompt."""

    def setUp(self):
        super().setUp()
        self.sh = Pty([], environment(self.home), self.dir)
        self.sh.read_until("% ")

    def tearDown(self):
        try:
            self.sh.type("exit")
            self.sh.wait()
        finally:
            super().tearDown()

    def command(self, line):
        """Types a line; answers what the shell printed after its echo."""
        self.sh.type(line)
        screen = self.sh.read_until("% ")
        echo = line + "\r\n"
        self.assertTrue(screen.startswith(echo), screen)
        return screen[len(echo):-2]

    def test_the_library_is_found_in_the_source_tree(self):
        r = self.run_shell([], "puts [list $qel_library $qel_version [info exists qelInit]]\n")
        self.assertEqual(r.stdout, "%s 8.0 0\n" % os.path.join(SOURCE, "library"))
        self.assertEqual(r.stderr, "")

    def test_qel_library_from_the_environment(self):
        lib = os.path.join(self.dir, "lib")
        os.mkdir(lib)
        with open(os.path.join(lib, "init.qel"), "w") as f:
            f.write("set fromOwnLibrary 1\n")
        r = self.run_shell([], "puts [list $qel_library $fromOwnLibrary]\n", QEL_LIBRARY=lib)
        self.assertEqual(r.stdout, "%s 1\n" % lib)

    def test_a_broken_library_gives_way_to_the_next_candidate(self):
        lib = os.path.join(self.dir, "lib")
        os.mkdir(lib)
        with open(os.path.join(lib, "init.qel"), "w") as f:
            f.write("error {broken library}\n")
        r = self.run_shell([], "puts $qel_library\n", QEL_LIBRARY=lib)
        self.assertEqual((r.stdout, r.stderr), ("%s\n" % os.path.join(SOURCE, "library"), ""))

    def test_the_search_order_around_the_executable(self):
        # A copy of the shell far from any library tries every candidate in order.
        if os.path.exists(os.path.join(DEFAULT_LIBRARY, "init.qel")):
            self.skipTest("a library is installed in " + DEFAULT_LIBRARY)
        top = os.path.join(self.dir, "a", "b")
        os.makedirs(os.path.join(top, "bin"))
        shell = os.path.join(top, "bin", "qelsh80jp")
        shutil.copy(SHELL, shell)
        r = subprocess.run([shell], input="puts alive\n", capture_output=True, text=True,
                           timeout=60, env=environment(self.home), cwd=self.dir)
        parent, grand = top, os.path.dirname(top)
        dirs = [DEFAULT_LIBRARY, parent + "/lib/qel8.0jp", grand + "/lib/qel8.0jp",
                parent + "/library", grand + "/library", grand + "/qel8.0jp/library",
                os.path.dirname(grand) + "/qel8.0jp/library"]
        self.assertEqual(r.stderr,
                         "application-specific initialization failed: Can't find a usable "
                         "init.qel in the following directories: \n    %s\n\n\n\n"
                         "This probably means that Qel wasn't installed properly.\n\n"
                         % " ".join(dirs))
        self.assertEqual(r.stdout, "alive\n")

    def test_an_external_program_runs_with_the_terminal(self):
        with open(os.path.join(self.dir, "hello.sh"), "w") as f:
            f.write("#!/bin/sh\necho \"out: $1 $2\"\nread line\necho \"read: $line\"\n")
        os.chmod(os.path.join(self.dir, "hello.sh"), 0o755)
        self.sh.type("./hello.sh a {b c}")
        self.sh.read_until("out: a b c\r\n")
        self.sh.type("typed line")
        self.assertIn("read: typed line\r\n", self.sh.read_until("% "))
        # A program's failure is an ordinary error.
        self.assertEqual(self.command("false"), "child process exited abnormally\r\n")

    def test_history_substitution(self):
        self.assertEqual(self.command("set w hello"), "hello\r\n")
        self.assertEqual(self.command("!!"), "set w hello\r\nhello\r\n")
        self.assertEqual(self.command("^hello^world"), "set w world\r\nworld\r\n")
        self.assertEqual(self.command("set v [history nextid]"), "5\r\n")
        self.assertEqual(self.command("!3"), "set w world\r\nworld\r\n")
        self.assertEqual(self.command("!set w"), "set w world\r\nworld\r\n")
        # Substituted commands are recorded as what they ran.
        info = self.command("history info 3")
        self.assertEqual(info, "     5  set w world\r\n     6  set w world\r\n"
                               "     7  history info 3\r\n")
        self.assertEqual(self.command("!nomatch"), 'no event matches "nomatch"\r\n')

    def test_unique_abbreviations_of_commands(self):
        self.assertEqual(self.command("proc longCommandName {} {return done}"), "")
        self.assertEqual(self.command("longComm"), "done\r\n")
        self.command("proc longCommandOther {} {}")
        self.assertEqual(self.command("longComm"),
                         'ambiguous command name "longComm": longCommandName longCommandOther\r\n')
        self.assertEqual(self.command("noSuchThing"), 'invalid command name "noSuchThing"\r\n')

    def test_a_procedure_left_open_continues(self):
        self.sh.type("proc x {} {")
        self.assertEqual(self.sh.read_until("proc x {} {\r\n"), "proc x {} {\r\n")
        self.sh.type("return 42")
        self.sh.read_until("return 42\r\n")
        self.assertEqual(self.command("}"), "")
        self.assertEqual(self.command("x"), "42\r\n")


class StartupTime(ShellTest):
    def test_an_empty_script_exits_quickly(self):
        script = self.write("empty.qel", "")
        times = []
        for _ in range(20):
            start = time.perf_counter()
            r = subprocess.run([SHELL, script], capture_output=True, timeout=60,
                               env=environment(self.home), cwd=self.dir)
            times.append(time.perf_counter() - start)
            self.assertEqual(r.returncode, 0)
        median = statistics.median(times) * 1000
        print("\nstart-up median of 20 runs: %.2f ms" % median, file=sys.stderr)
        if not SANITIZED:
            self.assertLess(median, 10.0)


def main():
    global SHELL, SOURCE, SANITIZED, DEFAULT_LIBRARY
    SHELL = os.path.abspath(sys.argv[1])
    SOURCE = os.path.abspath(sys.argv[2])
    SANITIZED = sys.argv[3] == "sanitized"
    DEFAULT_LIBRARY = sys.argv[4]
    timing = len(sys.argv) > 5 and sys.argv[5] == "timing"
    loader = unittest.defaultTestLoader
    if timing:
        suite = loader.loadTestsFromTestCase(StartupTime)
    else:
        suite = unittest.TestSuite(
            loader.loadTestsFromTestCase(case)
            for case in (ScriptMode, PipedInput, Interactive, InteractiveLibrary))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors)
    passed = result.testsRun - failed - len(result.skipped)
    print("%d passed, %d failed, %d skipped" % (passed, failed, len(result.skipped)))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
