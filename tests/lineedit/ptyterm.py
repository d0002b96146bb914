"""A program run on a pseudo-terminal, and a small model of the screen.

Terminal runs a command with a pseudo-terminal as its standard input,
output and error, sends it keys and reads what it writes.  Screen keeps
the text of each line and the cursor position as a VT100-like terminal
would, decoding the program's output in the terminal's code (UTF-8, EUC
or Shift-JIS) and giving East Asian wide characters two columns, so that
a test can check where the program put the cursor.
"""

import codecs
import fcntl
import os
import pty
import select
import signal
import struct
import termios
import time
import unicodedata

COLUMNS = 80
ROWS = 24


def width(ch):
    if unicodedata.combining(ch):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


class Screen:
    def __init__(self, encoding):
        self.decoder = codecs.getincrementaldecoder(encoding)(errors="replace")
        self.rows = [[] for _ in range(ROWS)]
        self.row = 0
        self.col = 0
        self.pending = ""  # an escape sequence not yet complete

    def line(self, row=None):
        """The text of a row, without trailing blanks."""
        cells = self.rows[self.row if row is None else row]
        return "".join(c for c in cells if c is not None).rstrip()

    def _cell_row(self):
        row = self.rows[self.row]
        while len(row) < COLUMNS:
            row.append(" ")
        return row

    def _newline(self):
        if self.row == ROWS - 1:
            self.rows.pop(0)
            self.rows.append([])
        else:
            self.row += 1

    def _put(self, ch):
        w = width(ch)
        if w == 0:
            return
        if self.col + w > COLUMNS:
            self.col = 0
            self._newline()
        row = self._cell_row()
        # A wide character overwritten by half leaves a blank in its other half.
        if row[self.col] is None and self.col > 0:
            row[self.col - 1] = " "
        end = self.col + w
        if end < COLUMNS and row[end] is None:
            row[end] = " "
        row[self.col] = ch
        if w == 2:
            row[self.col + 1] = None
        self.col += w

    def _csi(self, params, final):
        private = params.startswith("?")
        nums = [int(p) if p.isdigit() else 0 for p in params.lstrip("?").split(";")] if params else []
        n = nums[0] if nums and nums[0] > 0 else 1
        row = self._cell_row()
        if private or final in "hlmr":
            return
        if final == "C":
            self.col = min(COLUMNS - 1, self.col + n)
        elif final == "D":
            self.col = max(0, self.col - n)
        elif final == "A":
            self.row = max(0, self.row - n)
        elif final == "B":
            self.row = min(ROWS - 1, self.row + n)
        elif final == "G":
            self.col = min(COLUMNS - 1, n - 1)
        elif final in "Hf":
            r = nums[0] if nums and nums[0] > 0 else 1
            c = nums[1] if len(nums) > 1 and nums[1] > 0 else 1
            self.row, self.col = r - 1, c - 1
        elif final == "K":
            mode = nums[0] if nums else 0
            if mode == 0:
                for i in range(self.col, COLUMNS):
                    row[i] = " "
            elif mode == 1:
                for i in range(0, self.col + 1):
                    row[i] = " "
            else:
                self.rows[self.row] = []
        elif final == "J":
            mode = nums[0] if nums else 0
            if mode == 2:
                self.rows = [[] for _ in range(ROWS)]
            else:
                for i in range(self.col, COLUMNS):
                    row[i] = " "
                for r in range(self.row + 1, ROWS):
                    self.rows[r] = []
        elif final == "P":
            del row[self.col:self.col + n]
            row.extend(" " * n)
        elif final == "@":
            for _ in range(n):
                row.insert(self.col, " ")
            del row[COLUMNS:]

    def feed(self, data):
        text = self.pending + self.decoder.decode(data)
        self.pending = ""
        i = 0
        while i < len(text):
            ch = text[i]
            if ch == "\x1b":
                if i + 1 >= len(text):
                    self.pending = text[i:]
                    return
                nxt = text[i + 1]
                if nxt == "[":
                    j = i + 2
                    while j < len(text) and not ("@" <= text[j] <= "~"):
                        j += 1
                    if j >= len(text):
                        self.pending = text[i:]
                        return
                    self._csi(text[i + 2:j], text[j])
                    i = j + 1
                    continue
                if nxt in "()":
                    i += 3
                    continue
                i += 2
                continue
            if ch == "\r":
                self.col = 0
            elif ch == "\n":
                self._newline()
            elif ch == "\b":
                self.col = max(0, self.col - 1)
            elif ch == "\t":
                self.col = min(COLUMNS - 1, (self.col // 8 + 1) * 8)
            elif ch in "\x07\x00":
                pass
            elif ord(ch) >= 0x20:
                self._put(ch)
            i += 1


class Terminal:
    """A program on a pseudo-terminal of COLUMNS x ROWS."""

    def __init__(self, argv, env, cwd, encoding):
        self.encoding = encoding
        self.screen = Screen(encoding)
        self.output = b""
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(cwd)
            os.execve(argv[0], argv, env)
        self.pid, self.fd = pid, fd
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        self.status = None

    def read(self, quiet=0.3, limit=10.0):
        """Reads until the program has been quiet for `quiet` seconds."""
        end = time.time() + limit
        while time.time() < end:
            ready, _, _ = select.select([self.fd], [], [], quiet)
            if not ready:
                return
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                return
            if not data:
                return
            self.output += data
            self.screen.feed(data)

    def send(self, keys):
        """Sends text (encoded in the terminal's code) or bytes."""
        data = keys.encode(self.encoding) if isinstance(keys, str) else keys
        for b in data:  # one byte at a time, as a person types
            os.write(self.fd, bytes([b]))
        self.read()

    def wait(self, limit=10.0):
        end = time.time() + limit
        while time.time() < end:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                self.read(quiet=0.05, limit=1)
                return self.status
            self.read(quiet=0.05, limit=0.2)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        raise TimeoutError("the program did not end")
