#!/usr/bin/env python3
"""Checks that the guides and manual pages say what the programs do.

Usage: scripts/check_docs.py commands SOURCE BUILD
       scripts/check_docs.py manpages SOURCE BUILD

commands: every command line the guides show (README.md, docs/*.md,
tools/README.md: code blocks and inline code that begin with one of the
programs) is checked against the program built in BUILD. A line is split
into its simple commands as the shell would: at the operators outside
quotes, and into the command that runuser or sh -c is given. The client is run
with the arguments shown, in an empty directory of its own, without a
network (unshare --net) and without a terminal: a bad command line ends it
with status 2 at once, a good one with the status of a client that has no
settings. vnx3-status, which only reads, is run the same way. For
vnx3-setup, vnxserver and vnxsign each option shown must be one their own
usage lists, for vnxserver and vnxsign in the part of the usage of the
command shown. The kit's commands that can run here are then run for real,
in the order of each guide, in a scratch directory of the guide's own:
vnxsign, and vnxserver but for `run` (it serves until stopped) and projects
in a PostgreSQL database (`--db`); the build tree's programs, development
key and sample core stand for the installed ones (and `mycore`, the guides'
name for a project's own core, is the sample core). Each must end with
status 0. vnx3-setup, which makes users and services, is not run.

manpages: each page in docs/man renders with man(1) and groff without a
warning, and names every option the program's usage lists.

Exit status 0 when everything holds, 1 with each fault on standard error.
"""
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

PROGRAMS = ("vnx3", "vnx3-status", "vnx3-setup", "vnxserver", "vnxsign")
OPTION = re.compile(r"^--?[A-Za-z][A-Za-z0-9-]*$")


def program_paths(source, build):
    return {
        "vnx3": [os.path.join(build, "vnx3")],
        "vnx3-status": [os.path.join(build, "vnx3-status")],
        # The template runs as it is: --help needs none of its paths.
        "vnx3-setup": ["/bin/sh", os.path.join(source, "dist", "vnx3-setup.in")],
        "vnxserver": [os.path.join(build, "tools", "vnxserver")],
        "vnxsign": [os.path.join(build, "tools", "vnxsign")],
    }


def usage_text(argv):
    """The program's usage: what --help prints, else what a bare call prints."""
    for args in (["--help"], []):
        try:
            r = subprocess.run(argv + args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30,
                               cwd=tempfile.gettempdir())
        except (OSError, subprocess.TimeoutExpired):
            continue
        text = r.stdout + r.stderr
        if "Usage" in text or "usage" in text:
            return text
    return ""


# The client's usage line names its modes "[-mode]".
PLACEHOLDERS = {"-mode"}


def usage_options(text):
    found = set()
    for line in text.splitlines():
        # The client answers --help with "Bad argument: --help" and its usage.
        if line.startswith("Bad argument"):
            continue
        found.update(re.findall(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)(?![\w=])", line))
    return found - PLACEHOLDERS


def command_sections(text, program):
    """For vnxserver and vnxsign: command name -> the options of its part
    of the usage; "" holds the options that go with every command."""
    sections = {"": set()}
    current = ""
    for line in text.splitlines():
        m = re.match(r"^\s+" + re.escape(program) + r"\s+([a-z][a-z-]*)\b", line)
        if m:
            current = m.group(1)
            sections.setdefault(current, set())
        elif re.match(r"^\s{0,3}\S", line) and not line.startswith("Usage"):
            current = ""
        sections.setdefault(current, set()).update(usage_options(line))
    # "In place of <dir>, --db ..." and --help go with every command.
    sections[""].update({"--help"})
    return sections


def guide_files(source):
    files = [os.path.join(source, "README.md"), os.path.join(source, "tools", "README.md")]
    files += sorted(glob.glob(os.path.join(source, "docs", "*.md")))
    return [f for f in files if os.path.exists(f)]


def shown_commands(path):
    """(line number, command text) of each command the guide shows: the
    lines of code blocks (continuation lines joined) and inline code."""
    lines = open(path, encoding="utf-8").read().splitlines()
    out = []
    fenced = False
    previous_blank = True
    in_block = False
    pending, pending_at = "", 0
    for number, line in enumerate(lines, 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        indented = re.match(r"^( {4,}|\t)\S", line) is not None
        if pending and line.strip():
            in_block = True  # a continuation line of the command above
        elif indented and (previous_blank or in_block) and not line.lstrip().startswith(("|", "-", "*")):
            in_block = True
        elif line.strip():
            in_block = False
        code = fenced or in_block
        previous_blank = not line.strip()
        if code:
            text = line.strip()
            if pending:
                text = pending + " " + text
            else:
                pending_at = number
            if text.endswith("\\"):
                pending = text[:-1].rstrip()
                continue
            pending = ""
            out.append((pending_at, text))
        else:
            for span in re.findall(r"`([^`]+)`", line):
                out.append((number, span))
    return out


# The characters of the shell's control operators and brackets: a token of
# these alone ends one simple command ("&&", ";", ");", "|", ...).
OPERATOR_CHARS = "();|&"


def shell_tokens(text):
    """The words and control operators of a shell line. The line is split
    into tokens by shlex first and only then at its operators, so that an
    operator inside quotes (sh -c '... && ...') stays part of its word and
    the quotes are taken off whole words. A redirection is one word
    ("2>/dev/null", ">", "2>&1"). None when the quoting does not close."""
    lexer = shlex.shlex(text, posix=True, punctuation_chars=OPERATOR_CHARS)
    lexer.whitespace_split = True
    lexer.commenters = ""
    try:
        raw = list(lexer)
    except ValueError:
        return None
    tokens = []
    for t in raw:
        if tokens and tokens[-1].endswith((">", "<")) and t.startswith("&") and t.strip(OPERATOR_CHARS) == "":
            tokens[-1] += "&"  # ">&" of "2>&1": the descriptor follows
            t = t[1:]
            if not t:
                continue
        elif tokens and tokens[-1].endswith(">&") and t.strip(OPERATOR_CHARS) != "":
            tokens[-1] += t
            continue
        # "$(" comes out as a word ending in "$" before "(": the "$" goes.
        if t.endswith("$") and t.strip(OPERATOR_CHARS) != "":
            t = t[:-1]
            if not t:
                continue
        tokens.append(t)
    return tokens


def is_operator(token):
    return token != "" and token.strip(OPERATOR_CHARS) == ""


REDIRECTION = re.compile(r"^\d*(>>?|<|>&|&>)")
# "<dir>", "<core executable>": a placeholder of a synopsis, no redirection.
PLACEHOLDER = re.compile(r"^\[?<[A-Za-z]")


def strip_wrappers(words):
    """The words without the commands that only run the next one (sudo,
    setsid, exec, time, nice and its -n N) and environment assignments."""
    while words:
        if words[0] == "nice" and words[1:2] == ["-n"]:
            words = words[3:]
        elif words[0] == "nice" and len(words) > 1 and re.match(r"^-\d+$", words[1]):
            words = words[2:]
        elif words[0] in ("sudo", "setsid", "exec", "time", "nice") or re.match(r"^[A-Z_]+=", words[0]):
            words = words[1:]
        else:
            break
    return words


def split_commands(text):
    """The simple commands of a shell line (split at ;, &&, ||, |, &, $( and
    subshell brackets outside quotes), each a list of words with sudo, env
    assignments and wrappers (setsid, runuser ..., sh -c '...') taken off;
    the command a wrapper's -c names is split the same way."""
    text = text.split(" #")[0]
    tokens = shell_tokens(text)
    if tokens is None:
        return []
    parts, current = [], []
    for t in tokens:
        if is_operator(t):
            parts.append(current)
            current = []
        else:
            current.append(t)
    parts.append(current)
    result = []
    for words in parts:
        words = strip_wrappers(words)
        if words and words[0] == "runuser":
            if "-c" in words:
                result += split_commands(words[words.index("-c") + 1]) if words.index("-c") + 1 < len(words) else []
            elif "--" in words:
                result += split_commands(shlex.join(words[words.index("--") + 1:]))
            continue
        if words and os.path.basename(words[0]) in ("sh", "bash", "dash") and "-c" in words:
            at = words.index("-c") + 1
            if at < len(words):
                result += split_commands(words[at])
            continue
        # Redirections go, with the file a lone operator names;
        # <placeholders> stay (the synopsis lines).
        kept = []
        skip = False
        for w in words:
            if skip:
                skip = False
            elif PLACEHOLDER.match(w) or not REDIRECTION.match(w):
                kept.append(w)
            elif REDIRECTION.match(w).end() == len(w):
                skip = True
        words = kept
        if words:
            result.append(words)
    return result


_no_network = None


def no_network():
    """The command prefix that runs a program in a network namespace with
    only lo: unshare --net as root, in a user namespace of its own else."""
    global _no_network
    if _no_network is None:
        for prefix in (["unshare", "--net", "--"], ["unshare", "--map-root-user", "--net", "--"]):
            try:
                if subprocess.run(prefix + ["true"], capture_output=True, timeout=30).returncode == 0:
                    _no_network = prefix
                    break
            except (OSError, subprocess.TimeoutExpired):
                pass
        else:
            sys.exit("check_docs: cannot make a network namespace (unshare --net) to run the client in")
    return _no_network


def run_shown(argv, words):
    """Runs a program with the words shown in an empty directory without a
    network or terminal; returns (status, output)."""
    with tempfile.TemporaryDirectory() as scratch:
        cmd = no_network() + argv + words
        try:
            r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60, cwd=scratch,
                               env={"PATH": "/usr/bin:/bin", "LANG": "C", "HOME": scratch})
        except subprocess.TimeoutExpired:
            return -1, "did not end within 60 s"
        return r.returncode, r.stdout + r.stderr


def check_commands(source, build):
    paths = program_paths(source, build)
    usages = {p: usage_text(argv) for p, argv in paths.items()}
    faults = []
    for p, text in usages.items():
        if not text:
            faults.append(f"{p}: no usage text from {' '.join(paths[p])}")
    checked = 0
    for guide in guide_files(source):
        rel = os.path.relpath(guide, source)
        runnable = []
        variables = {}
        for number, text in shown_commands(guide):
            m = re.match(r"^([A-Z_]+)=(\S+)$", text.strip())
            if m:
                variables[m.group(1)] = m.group(2)
            for words in split_commands(text):
                name = os.path.basename(words[0])
                if name not in PROGRAMS or not usages.get(name):
                    continue
                args = words[1:]
                if not args and name in ("vnxserver", "vnxsign", "vnx3-setup"):
                    continue  # the program named, not a command shown
                where = f"{rel}:{number}: `{' '.join(words)}`"
                checked += 1
                if name in ("vnx3", "vnx3-status"):
                    status, output = run_shown(paths[name], args)
                    if status == 2 or status < 0:
                        faults.append(f"{where}: {name} refuses it (status {status}):\n{output.strip()[:600]}")
                    continue
                known = usage_options(usages[name])
                if name in ("vnxserver", "vnxsign"):
                    sections = command_sections(usages[name], name)
                    positional = [a for a in args if not a.startswith("-")]
                    command = positional[0] if positional else ""
                    if not command or command not in sections:
                        faults.append(f"{where}: {name} has no command '{command}'")
                        continue
                    known = sections[command] | sections[""] | {"--db"}
                bad = False
                for a in args:
                    if a == "--":
                        break
                    if OPTION.match(a) and a not in known:
                        bad = True
                        faults.append(f"{where}: {name} does not take {a} (its usage: {' '.join(sorted(known))})")
                if not bad and name in ("vnxserver", "vnxsign"):
                    runnable.append((where, name, [expand(a, variables) for a in args]))
        faults += run_kit_commands(paths, build, runnable)
    if checked < 20:
        faults.append(f"only {checked} commands found in the guides: is the search broken?")
    print(f"check_docs: {checked} commands of the guides checked")
    return faults


def expand(word, variables):
    for name, value in variables.items():
        word = word.replace("${" + name + "}", value).replace("$" + name, value)
    return word


def run_kit_commands(paths, build, commands):
    """Runs the kit's commands of one guide that can run here, in order, in
    one scratch directory; returns the faults."""
    faults = []
    samplecore = os.path.join(build, "tools", "samplecore")
    with tempfile.TemporaryDirectory() as scratch:
        for where, name, args in commands:
            positional = [a for a in args if not a.startswith("-")]
            if not positional or positional[0] == "run" or "--db" in args:
                continue
            if any(re.search(r"[<>\[\]]|\.\.\.|^[A-Z]+$", a) for a in args):
                continue  # a synopsis with placeholders, not a command
            mapped = []
            for a in args:
                a = re.sub(r"^build[\w-]*/corekey", os.path.join(build, "corekey"), a)
                if a.endswith("/libexec/vornex/samplecore") or a == "mycore":
                    a = samplecore
                mapped.append(a)
            r = subprocess.run(no_network() + paths[name] + mapped, stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=120, cwd=scratch,
                               env={"PATH": "/usr/bin:/bin", "LANG": "C", "HOME": scratch})
            if r.returncode != 0:
                faults.append(f"{where}: ends with status {r.returncode} when run:\n{(r.stdout + r.stderr).strip()[:600]}")
            else:
                print(f"check_docs: ran {where}")
    return faults


def check_manpages(source, build):
    paths = program_paths(source, build)
    pages = {
        "vnx3": "vnx3.1",
        "vnx3-status": "vnx3-status.1",
        "vnx3-setup": "vnx3-setup.8",
        "vnxserver": "vnxserver.1",
        "vnxsign": "vnxsign.1",
    }
    faults = []
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", MANWIDTH="80", MAN_KEEP_FORMATTING="0")
    for program, page in pages.items():
        path = os.path.join(source, "docs", "man", page)
        if not os.path.exists(path):
            faults.append(f"{page}: missing")
            continue
        renders = [["groff", "-man", "-ww", "-z", path]]
        if shutil.which("man"):
            renders.append(["man", "--warnings", "-l", path])
        for cmd in renders:
            if not shutil.which(cmd[0]):
                continue
            r = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=60)
            if r.returncode != 0 or r.stderr.strip():
                faults.append(f"{page}: {' '.join(cmd[:-1])} warns:\n{r.stderr.strip()}")
        # Every option of the program's usage is on its page (in roff, a
        # dash is written \-).
        # Comment lines (.\") say nothing to a reader and do not count.
        text = open(path, encoding="utf-8").read()
        text = "\n".join(l for l in text.splitlines() if not l.startswith('.\\"')).replace("\\-", "-")
        usage = usage_text(paths[program])
        for option in sorted(usage_options(usage)):
            if option in ("-h",) or not re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", text):
                if option != "-h":
                    faults.append(f"{page}: does not describe {option} (from {program}'s usage)")
        for section in ("SYNOPSIS", "OPTIONS|COMMANDS", "EXIT STATUS", "FILES", "EXAMPLES"):
            if not re.search(r"^\.SH (" + section + r")\b", text, re.M):
                faults.append(f"{page}: no {section} section")
    print(f"check_docs: {len(pages)} manual pages checked")
    return faults


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("commands", "manpages"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, source, build = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    faults = check_commands(source, build) if mode == "commands" else check_manpages(source, build)
    for f in faults:
        print(f, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
