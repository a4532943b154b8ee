"""A small device shell: enough of the POSIX shell language to run the command
lines that host tools send (quoting, $VAR, $(...), ;, &&, ||, |, redirections,
if/then/elif/else/fi, globs over the device root), dispatching each simple
command to a fixture answer or to a built-in handler (standin_commands).

Nothing here runs a host program: every command is simulated.
"""

import glob as globmod
import os
import re
import time

import standin_commands as commands

GLOB_CHARS = "*?["
MAX_CAPTURE = 64 * 1024 * 1024  # bound on output held between pipeline stages


class ShellSyntaxError(Exception):
    pass


class ShellExit(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


# --- input and output ends ----------------------------------------------------

class Input:
    """A byte source for a command's standard input."""

    def chunk(self):
        """Next piece of input, b"" at end of input."""
        return b""

    def read_all(self, limit=MAX_CAPTURE):
        parts = []
        total = 0
        while total < limit:
            c = self.chunk()
            if not c:
                break
            parts.append(c)
            total += len(c)
        return b"".join(parts)

    def read_exact(self, n):
        """Up to n bytes (fewer only at end of input)."""
        parts = []
        got = 0
        while got < n:
            c = self.chunk_max(n - got)
            if not c:
                break
            parts.append(c)
            got += len(c)
        return b"".join(parts)

    def chunk_max(self, n):
        c = getattr(self, "_left", b"") or self.chunk()
        self._left = c[n:]
        return c[:n]

    def lines(self):
        buf = b""
        while True:
            c = self.chunk()
            if not c:
                break
            buf += c
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                yield line + b"\n"
        if buf:
            yield buf


class BytesInput(Input):
    def __init__(self, data):
        self._data = data
        self._done = False

    def chunk(self):
        left = getattr(self, "_left", b"")
        if left:
            self._left = b""
            return left
        if self._done:
            return b""
        self._done = True
        return bytes(self._data)


class FileInput(Input):
    def __init__(self, path):
        self._f = open(path, "rb")

    def chunk(self):
        left = getattr(self, "_left", b"")
        if left:
            self._left = b""
            return left
        c = self._f.read(65536)
        if not c:
            self._f.close()
        return c


class Output:
    def write(self, data):
        raise NotImplementedError

    def flush(self):
        pass


class NullOutput(Output):
    def write(self, data):
        pass


class BufferOutput(Output):
    def __init__(self, limit=MAX_CAPTURE):
        self.buf = bytearray()
        self.limit = limit

    def write(self, data):
        room = self.limit - len(self.buf)
        if room > 0:
            self.buf += data[:room]


class FileOutput(Output):
    def __init__(self, path, append):
        self._f = open(path, "ab" if append else "wb")

    def write(self, data):
        self._f.write(data)

    def close(self):
        self._f.close()


class StreamCut(Exception):
    """A fixture answer with "cut": the stream ends without an exit status;
    the action "drop" also drops the connection."""

    def __init__(self, action="close"):
        super().__init__(action)
        self.action = action


class Context:
    """What a command sees: the device, its three streams, the variables,
    and a way to ask whether the host has gone away."""

    def __init__(self, device, server, stdin, out, err, env=None, service="shell",
                 cancelled=None):
        self.device = device
        self.server = server
        self.stdin = stdin
        self.out = out
        self.err = err
        self.env = env if env is not None else {"?": "0"}
        self.service = service
        self.cwd = "/"
        self._cancelled = cancelled or (lambda: False)
        self.after = []  # actions to run once the service has answered (reboot)
        self.taken = set()  # counted fixture entries used by the current line

    def derive(self, stdin=None, out=None, err=None):
        c = Context(self.device, self.server, stdin or self.stdin, out or self.out,
                    err or self.err, self.env, self.service, self._cancelled)
        c.cwd = self.cwd
        c.after = self.after
        c.taken = self.taken
        return c

    def cancelled(self):
        return self._cancelled()

    def write(self, text):
        self.out.write(text.encode("utf-8") if isinstance(text, str) else text)

    def error(self, text):
        self.err.write(text.encode("utf-8") if isinstance(text, str) else text)

    def host_path(self, path):
        return self.device.host_path(path, self.cwd)

    def device_path(self, path):
        return self.device.device_path(path, self.cwd)


# --- tokenizer ----------------------------------------------------------------
#
# A word is a list of parts: ("lit", text, quoted), ("var", name, quoted),
# ("sub", command line, quoted). Operators are plain strings.

class Word:
    __slots__ = ("parts", "start", "end")

    def __init__(self, parts, start, end):
        self.parts = parts
        self.start = start
        self.end = end

    def plain(self):
        """The text of an all-literal, unquoted word (for reserved words)."""
        if len(self.parts) == 1 and self.parts[0][0] == "lit" and not self.parts[0][2]:
            return self.parts[0][1]
        return None

    def is_assignment(self):
        if not self.parts or self.parts[0][0] != "lit" or self.parts[0][2]:
            return False
        return re.match(r"[A-Za-z_][A-Za-z0-9_]*=", self.parts[0][1]) is not None


class Op:
    __slots__ = ("op", "start", "end", "fd", "dup")

    def __init__(self, op, start, end, fd=None, dup=None):
        self.op = op
        self.start = start
        self.end = end
        self.fd = fd
        self.dup = dup


def _matching_paren(s, i):
    """Index of the ")" that closes the "$(" whose "(" is at s[i-1]."""
    depth = 1
    q = None
    while i < len(s):
        c = s[i]
        if q == "'":
            if c == "'":
                q = None
        elif q == '"':
            if c == "\\":
                i += 1
            elif c == '"':
                q = None
        elif c == "\\":
            i += 1
        elif c in "'\"":
            q = c
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return i
        i += 1
    raise ShellSyntaxError("unterminated $(")


def _read_dollar(s, i, quoted, parts):
    """s[i] is "$": append the expansion part, return the next index."""
    if i + 1 >= len(s):
        parts.append(("lit", "$", quoted))
        return i + 1
    c = s[i + 1]
    if c == "(":
        end = _matching_paren(s, i + 2)
        parts.append(("sub", s[i + 2:end], quoted))
        return end + 1
    if c == "{":
        end = s.find("}", i + 2)
        if end < 0:
            raise ShellSyntaxError("unterminated ${")
        parts.append(("var", s[i + 2:end], quoted))
        return end + 1
    if c in "?$#!0123456789":
        parts.append(("var", c, quoted))
        return i + 2
    m = re.match(r"[A-Za-z_][A-Za-z0-9_]*", s[i + 1:])
    if m:
        parts.append(("var", m.group(0), quoted))
        return i + 1 + m.end()
    parts.append(("lit", "$", quoted))
    return i + 1


def tokenize(s):
    toks = []
    i = 0
    n = len(s)
    while i < n:
        c = s[i]
        if c in " \t\r":
            i += 1
            continue
        if c == "#":
            while i < n and s[i] != "\n":
                i += 1
            continue
        if c == "\n":
            toks.append(Op(";", i, i + 1))
            i += 1
            continue
        # redirections, with an optional fd number in front
        m = re.match(r"(\d?)(>>|>&|<&|>\||>|<)(\d|-)?", s[i:])
        if m:
            fd = int(m.group(1)) if m.group(1) else None
            op = m.group(2)
            dup = None
            if op in (">&", "<&"):
                if m.group(3) is None:
                    m = None
                else:
                    dup = m.group(3)
            if m is not None:
                end = i + m.end() if dup is not None else i + len(m.group(1)) + len(op)
                toks.append(Op("redir", i, end, fd, (op, dup)))
                i = end
                continue
        if s.startswith("&>", i):
            toks.append(Op("redir", i, i + 2, None, ("&>", None)))
            i += 2
            continue
        two = s[i:i + 2]
        if two in ("&&", "||", ";;"):
            toks.append(Op(two, i, i + 2))
            i += 2
            continue
        if c in ";|&()":
            toks.append(Op(c, i, i + 1))
            i += 1
            continue
        # a word
        start = i
        parts = []
        lit = []

        def flush(quoted=False):
            if lit:
                parts.append(("lit", "".join(lit), quoted))
                lit.clear()

        while i < n and s[i] not in " \t\r\n;|&()<>":
            c = s[i]
            if c == "'":
                flush()
                end = s.find("'", i + 1)
                if end < 0:
                    raise ShellSyntaxError("unterminated quote")
                parts.append(("lit", s[i + 1:end], True))
                i = end + 1
            elif c == '"':
                flush()
                i += 1
                buf = []
                while True:
                    if i >= n:
                        raise ShellSyntaxError("unterminated double quote")
                    c = s[i]
                    if c == '"':
                        i += 1
                        break
                    if c == "\\" and i + 1 < n and s[i + 1] in '$`"\\\n':
                        buf.append(s[i + 1])
                        i += 2
                    elif c == "$":
                        if buf:
                            parts.append(("lit", "".join(buf), True))
                            buf = []
                        i = _read_dollar(s, i, True, parts)
                    elif c == "`":
                        if buf:
                            parts.append(("lit", "".join(buf), True))
                            buf = []
                        end = s.find("`", i + 1)
                        if end < 0:
                            raise ShellSyntaxError("unterminated backquote")
                        parts.append(("sub", s[i + 1:end], True))
                        i = end + 1
                    else:
                        buf.append(c)
                        i += 1
                parts.append(("lit", "".join(buf), True))
            elif c == "\\":
                flush()
                if i + 1 < n:
                    if s[i + 1] != "\n":
                        parts.append(("lit", s[i + 1], True))
                    i += 2
                else:
                    i += 1
            elif c == "$":
                flush()
                i = _read_dollar(s, i, False, parts)
            elif c == "`":
                flush()
                end = s.find("`", i + 1)
                if end < 0:
                    raise ShellSyntaxError("unterminated backquote")
                parts.append(("sub", s[i + 1:end], False))
                i = end + 1
            else:
                lit.append(c)
                i += 1
        flush()
        toks.append(Word(parts, start, i))
    return toks


# --- parser ---------------------------------------------------------------------
#
# list   := andor ((";" | "&") andor)*
# andor  := pipe (("&&" | "||") pipe)*
# pipe   := ["!"] command ("|" command)*
# command:= simple | if ... fi | "(" list ")" | "{" list "}"

RESERVED_END = ("then", "elif", "else", "fi", "}", "do", "done")


class Parser:
    def __init__(self, text):
        self.text = text
        self.toks = tokenize(text)
        self.i = 0

    def peek(self):
        return self.toks[self.i] if self.i < len(self.toks) else None

    def peek_reserved(self):
        t = self.peek()
        return t.plain() if isinstance(t, Word) else None

    def is_op(self, *ops):
        t = self.peek()
        return isinstance(t, Op) and t.op in ops

    def parse(self):
        node = self.parse_list(())
        if self.peek() is not None:
            raise ShellSyntaxError("unexpected %r" % self._tok_text(self.peek()))
        return node

    def _tok_text(self, t):
        return self.text[t.start:t.end]

    def parse_list(self, stop):
        items = []
        while True:
            while self.is_op(";"):
                self.i += 1
            t = self.peek()
            if t is None or self.is_op(")") or self.peek_reserved() in stop:
                break
            items.append(self.parse_andor())
            if self.is_op(";", "&"):
                self.i += 1
                continue
            break
        return ("list", items)

    def parse_andor(self):
        first = self.parse_pipe()
        rest = []
        while self.is_op("&&", "||"):
            op = self.peek().op
            self.i += 1
            while self.is_op(";"):
                self.i += 1
            rest.append((op, self.parse_pipe()))
        return ("andor", first, rest)

    def parse_pipe(self):
        negate = False
        if self.peek_reserved() == "!":
            negate = True
            self.i += 1
        start = self.peek().start if self.peek() is not None else len(self.text)
        cmds = [self.parse_command()]
        while self.is_op("|"):
            self.i += 1
            cmds.append(self.parse_command())
        end = self.toks[self.i - 1].end if self.i else start
        return ("pipe", cmds, negate, self.text[start:end])

    def expect_reserved(self, word):
        if self.peek_reserved() != word:
            raise ShellSyntaxError("expected %r" % word)
        self.i += 1

    def parse_command(self):
        t = self.peek()
        if t is None:
            raise ShellSyntaxError("missing command")
        word = self.peek_reserved()
        if word == "if":
            self.i += 1
            branches = []
            cond = self.parse_list(("then",))
            self.expect_reserved("then")
            body = self.parse_list(("elif", "else", "fi"))
            branches.append((cond, body))
            else_body = None
            while True:
                w = self.peek_reserved()
                if w == "elif":
                    self.i += 1
                    cond = self.parse_list(("then",))
                    self.expect_reserved("then")
                    body = self.parse_list(("elif", "else", "fi"))
                    branches.append((cond, body))
                elif w == "else":
                    self.i += 1
                    else_body = self.parse_list(("fi",))
                else:
                    self.expect_reserved("fi")
                    break
            return ("if", branches, else_body, self.parse_redirs())
        if word == "{":
            self.i += 1
            body = self.parse_list(("}",))
            self.expect_reserved("}")
            return ("group", body, self.parse_redirs())
        if isinstance(t, Op) and t.op == "(":
            self.i += 1
            body = self.parse_list(())
            if not self.is_op(")"):
                raise ShellSyntaxError("expected )")
            self.i += 1
            return ("group", body, self.parse_redirs())
        if word in ("for", "while", "until", "case", "do", "done", "function"):
            raise ShellSyntaxError("'%s' is not supported" % word)
        return self.parse_simple()

    def parse_redirs(self):
        redirs = []
        while self.is_op("redir"):
            op = self.peek()
            self.i += 1
            target = None
            if op.dup[1] is None:
                t = self.peek()
                if not isinstance(t, Word):
                    raise ShellSyntaxError("redirection without a target")
                target = t
                self.i += 1
            redirs.append((op, target))
        return redirs

    def parse_simple(self):
        assigns = []
        words = []
        redirs = []
        start = self.peek().start
        end = start
        while True:
            t = self.peek()
            if isinstance(t, Word):
                if not words and t.is_assignment():
                    assigns.append(t)
                else:
                    words.append(t)
                end = t.end
                self.i += 1
            elif isinstance(t, Op) and t.op == "redir":
                r = self.parse_redirs()
                redirs.extend(r)
                end = self.toks[self.i - 1].end
            else:
                break
        if not words and not assigns and not redirs:
            raise ShellSyntaxError("missing command")
        src_words = self.text[words[0].start:words[-1].end] if words else ""
        return ("simple", assigns, words, redirs, self.text[start:end], src_words)


# --- execution ------------------------------------------------------------------

class Shell:
    def __init__(self, ctx):
        self.ctx = ctx

    # expansion

    def expand_words(self, ctx, words):
        fields = []
        for w in words:
            fields.extend(self.expand_word(ctx, w))
        return fields

    def expand_word(self, ctx, word, split=True, do_glob=True):
        # each field: [text pieces, glob pattern pieces, has active glob]
        fields = [[[], [], False, False]]  # text, pattern, glob, quoted-or-nonempty

        def add(text, quoted):
            f = fields[-1]
            f[0].append(text)
            if quoted:
                f[1].append(globmod.escape(text) if text else "")
                f[3] = True
            else:
                f[1].append(text)
                if any(ch in text for ch in GLOB_CHARS):
                    f[2] = True
                if text:
                    f[3] = True

        for kind, val, quoted in word.parts:
            if kind == "lit":
                if quoted:
                    add(val, True)
                else:
                    add(val, False)
                    if val:
                        fields[-1][3] = True
                continue
            value = self.lookup(ctx, val) if kind == "var" else self.substitute(ctx, val)
            if quoted or not split:
                add(value, True)
                continue
            pieces = value.split()
            if not pieces:
                continue
            if value[:1].isspace() and fields[-1][0]:
                fields.append([[], [], False, False])
            for j, p in enumerate(pieces):
                if j:
                    fields.append([[], [], False, False])
                add(p, False)
                fields[-1][3] = True
            if value[-1:].isspace():
                fields.append([[], [], False, False])
        out = []
        for text, pat, has_glob, real in fields:
            if not real and not "".join(text):
                continue
            t = "".join(text)
            if has_glob and do_glob:
                matches = self.glob(ctx, "".join(pat))
                if matches:
                    out.extend(matches)
                    continue
            out.append(t)
        return out

    def glob(self, ctx, pattern):
        dev = ctx.device
        absolute = pattern.startswith("/")
        dev_pat = pattern if absolute else ctx.cwd.rstrip("/") + "/" + pattern
        host_pat = os.path.join(dev.root, dev_pat.lstrip("/"))
        res = []
        for hp in sorted(globmod.glob(host_pat)):
            rel = os.path.relpath(hp, dev.root)
            if rel.startswith(".."):
                continue
            dp = "/" + rel if rel != "." else "/"
            if not absolute:
                base = ctx.cwd.rstrip("/") + "/"
                dp = dp[len(base):] if dp.startswith(base) else dp
            res.append(dp)
        return res

    def lookup(self, ctx, name):
        if name in ctx.env:
            return ctx.env[name]
        if name == "$":
            return "4242"
        if name == "#":
            return "0"
        return ctx.device.fixture.get("environment", {}).get(name, "")

    def substitute(self, ctx, line):
        buf = BufferOutput()
        sub = ctx.derive(stdin=BytesInput(b""), out=buf)
        saved = ctx.env.get("?", "0")
        try:
            Shell(sub).run_text(sub, line)
        except ShellExit:
            pass
        ctx.env["?"] = saved
        return bytes(buf.buf).decode("utf-8", "replace").rstrip("\n")

    # running

    def run_text(self, ctx, line):
        node = Parser(line).parse()
        return self.run(ctx, node)

    def run(self, ctx, node):
        kind = node[0]
        if kind == "list":
            status = int(ctx.env.get("?", "0"))
            for item in node[1]:
                status = self.run(ctx, item)
            return status
        if kind == "andor":
            status = self.run(ctx, node[1])
            for op, pipe in node[2]:
                if (op == "&&") == (status == 0):
                    status = self.run(ctx, pipe)
            return status
        if kind == "pipe":
            status = self.run_pipe(ctx, node)
            ctx.env["?"] = str(status)
            return status
        if kind == "if":
            _, branches, else_body, redirs = node
            return self.with_redirs(ctx, redirs, lambda c: self.run_if(c, branches, else_body))
        if kind == "group":
            return self.with_redirs(ctx, node[2], lambda c: self.run(c, node[1]))
        if kind == "simple":
            return self.run_simple(ctx, node)
        raise ShellSyntaxError("unknown node %r" % kind)

    def run_if(self, ctx, branches, else_body):
        for cond, body in branches:
            if self.run(ctx, cond) == 0:
                return self.run(ctx, body)
        if else_body is not None:
            return self.run(ctx, else_body)
        return 0

    def run_pipe(self, ctx, node):
        _, cmds, negate, text = node
        if len(cmds) > 1:
            answer = commands.fixture_answer(ctx.device, text.strip(), ctx=ctx)
            if answer is not None:
                status = commands.play_answer(ctx, answer)
                return (0 if status else 1) if negate else status
        if len(cmds) == 1:
            status = self.run(ctx, cmds[0])
            return (0 if status else 1) if negate else status
        stdin = ctx.stdin
        status = 0
        for j, cmd in enumerate(cmds):
            last = j == len(cmds) - 1
            out = ctx.out if last else BufferOutput()
            stage = ctx.derive(stdin=stdin, out=out)
            status = self.run(stage, cmd)
            if not last:
                stdin = BytesInput(bytes(out.buf))
        if negate:
            return 0 if status else 1
        return status

    def with_redirs(self, ctx, redirs, body):
        if not redirs:
            return body(ctx)
        out, err, stdin = ctx.out, ctx.err, ctx.stdin
        opened = []
        try:
            for op, target in redirs:
                kind, dup = op.dup
                fd = op.fd
                if dup is not None:
                    # n>&m: fd n now writes where m writes
                    src = {"1": out, "2": err}.get(dup, NullOutput())
                    if kind == ">&":
                        if (fd if fd is not None else 1) == 2:
                            err = src
                        else:
                            out = src
                    continue
                path = self.expand_word(ctx, target, split=False, do_glob=False)
                path = path[0] if path else ""
                if kind == "<":
                    hp = ctx.host_path(path)
                    if not os.path.isfile(hp):
                        ctx.error("/system/bin/sh: can't open '%s': No such file or directory\n" % path)
                        return 1
                    stdin = FileInput(hp)
                    continue
                append = kind == ">>"
                if path == "/dev/null":
                    target_out = NullOutput()
                else:
                    hp = ctx.host_path(path)
                    if os.path.isdir(hp) or not os.path.isdir(os.path.dirname(hp)):
                        ctx.error("/system/bin/sh: can't create %s: %s\n" % (
                            path, "Is a directory" if os.path.isdir(hp) else "No such file or directory"))
                        return 1
                    target_out = FileOutput(hp, append)
                    opened.append(target_out)
                if kind == "&>":
                    out = err = target_out
                elif (fd if fd is not None else 1) == 2:
                    err = target_out
                else:
                    out = target_out
            return body(ctx.derive(stdin=stdin, out=out, err=err))
        finally:
            for f in opened:
                f.close()

    def run_simple(self, ctx, node):
        _, assigns, words, redirs, text, src_words = node
        if ctx.cancelled():
            raise ShellExit(130)
        for a in assigns:
            name, _, _ = a.parts[0][1].partition("=")
            first = ("lit", a.parts[0][1][len(name) + 1:], a.parts[0][2])
            value = self.expand_word(ctx, Word([first] + a.parts[1:], a.start, a.end),
                                     split=False, do_glob=False)
            if not words:
                ctx.env[name] = value[0] if value else ""
        if not words:
            return 0
        argv = self.expand_words(ctx, words)
        if not argv:
            return 0

        def body(c):
            return commands.run_command(c, argv, src_words.strip())
        status = self.with_redirs(ctx, redirs, body)
        ctx.env["?"] = str(status)
        return status


def run_line(ctx, line):
    """Run one command line; its exit status. The fixture's exact answers and
    patterns for the whole line win over interpretation."""
    dev = ctx.device
    stripped = line.strip()
    ctx.taken.clear()
    answer = commands.fixture_answer(dev, stripped, whole_line=True, ctx=ctx)
    if answer is not None:
        return commands.play_answer(ctx, answer)
    try:
        node = Parser(line).parse()
    except ShellSyntaxError as e:
        ctx.error("/system/bin/sh: syntax error: %s\n" % e)
        return 2
    sh = Shell(ctx)
    try:
        status = sh.run(ctx, node)
    except ShellExit as e:
        status = e.code
    return status


def sleep_cancellable(ctx, seconds):
    # What the command printed so far reaches the host before the pause, as
    # a device's output does: a host sees lines that arrive over time.
    for out in (ctx.out, ctx.err):
        try:
            out.flush()
        except StreamCut:
            raise
        except Exception:  # the host has gone; the pause ends at once below
            pass
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0 or ctx.cancelled():
            return
        time.sleep(min(left, 0.05))
