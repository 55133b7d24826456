#!/usr/bin/env python3
"""Tests of scripts/check_docs.py: how it splits a shell line into the
commands it checks (operators inside quotes stay in their word, wrappers
such as runuser and sh -c are opened, redirections go, placeholders stay),
and, on a guide of its own making with stand-in programs, that a command
inside sh -c '... && ...' is run and a bad one there is reported.

Usage: scripts/check_docs_test.py (CHECK_DOCS names another checker).
"""
import importlib.util
import os
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECKER = os.environ.get('CHECK_DOCS') or os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_docs.py')


def load_checker():
    found = importlib.util.spec_from_file_location('check_docs', CHECKER)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class SplitCommands(unittest.TestCase):
    def test_each_line_gives_the_commands_a_shell_would_run(self):
        split = load_checker().split_commands
        cases = [
            # The docs' own lines: the command inside the quotes is found.
            ("runuser -u vornex -- sh -c 'cd /var/lib/vornex && vnx3 -queueinfo'",
             [['cd', '/var/lib/vornex'], ['vnx3', '-queueinfo']]),
            ("runuser -u vornex -- sh -c 'cd /var/lib/vornex/7 && vnx3 -send all'",
             [['cd', '/var/lib/vornex/7'], ['vnx3', '-send', 'all']]),
            ("ExecStart=/bin/sh -c 'vnx3-status --prometheus > /p/v.prom.tmp && mv /p/v.prom.tmp /p/v.prom'",
             [['vnx3-status', '--prometheus'], ['mv', '/p/v.prom.tmp', '/p/v.prom']]),
            ("runuser -u vornex -- vnx3 -queueinfo", [['vnx3', '-queueinfo']]),
            ("bash -c \"vnx3 -send 'all'\"", [['vnx3', '-send', 'all']]),
            # Every operator outside quotes ends a command; inside, none does.
            ("cd a; vnx3 -queueinfo || echo no | tee x & wait", [['cd', 'a'], ['vnx3', '-queueinfo'], ['echo', 'no'],
                                                                 ['tee', 'x'], ['wait']]),
            ("vnx3 'a && b;c'", [['vnx3', 'a && b;c']]),
            ("x=$(vnx3 -queueinfo); echo ok", [['x='], ['vnx3', '-queueinfo'], ['echo', 'ok']]),
            ('cd build && ctest -j "$(nproc)"', [['cd', 'build'], ['ctest', '-j', '$(nproc)']]),
            # Redirections go, with the file a lone operator names.
            ("(cd d && exec vnx3 -verbosity 3 </dev/null >out 2>&1) &", [['cd', 'd'], ['vnx3', '-verbosity', '3']]),
            ("vnx3 -delete 3 2> err", [['vnx3', '-delete', '3']]),
            ("sudo FOO=1 setsid vnx3 -send 2 >>log", [['vnx3', '-send', '2']]),
            ("runuser -u vornex -- sh -c \"umask 027 && cd /d/$n && exec setsid nice -n 19 vnx3 -verbosity 3 \"\
             \"</dev/null >>console.txt 2>&1\" &",
             [['umask', '027'], ['cd', '/d/$n'], ['vnx3', '-verbosity', '3']]),
            ("nice -5 vnx3 -queueinfo", [['vnx3', '-queueinfo']]),
            # A synopsis keeps its placeholders; a comment goes.
            ("vnxserver add-core <dir> <core number> <bundle>",
             [['vnxserver', 'add-core', '<dir>', '<core', 'number>', '<bundle>']]),
            ("vnxsign keygen a b   # a pair", [['vnxsign', 'keygen', 'a', 'b']]),
            # Quoting that does not close is no command.
            ("vnx3 -send 'all", []),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(split(line), expected)


# A stand-in for each program: prints a usage, records its arguments, and
# refuses -bogus with status 2 as the client refuses a bad command line.
STAND_IN = textwrap.dedent('''\
    #!/bin/sh
    echo "$0 $*" >> {record}
    case " $* " in
      *" --help "*|"  ") echo "Usage: $0 [-queueinfo] [-send N|all] [-delete N]"; exit 0 ;;
      *" -bogus "*) echo "Bad argument: -bogus"; exit 2 ;;
    esac
    exit 1
    ''')


class CommandsInAGuide(unittest.TestCase):
    def test_a_command_inside_sh_c_is_run_and_a_bad_one_there_reported(self):
        with tempfile.TemporaryDirectory() as root:
            source, build = os.path.join(root, 'src'), os.path.join(root, 'build')
            record = os.path.join(root, 'record.txt')
            for path in ('build/vnx3', 'build/vnx3-status', 'build/tools/vnxserver', 'build/tools/vnxsign',
                         'src/dist/vnx3-setup.in'):
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, 'w') as f:
                    f.write(STAND_IN.format(record=record))
                os.chmod(full, stat.S_IRWXU)
            with open(os.path.join(source, 'README.md'), 'w') as f:
                f.write(textwrap.dedent('''\
                    # A guide

                        runuser -u vornex -- sh -c 'cd /var/lib/vornex && vnx3 -queueinfo'
                        runuser -u vornex -- sh -c 'cd /var/lib/vornex/7 && vnx3 -bogus'

                    and inline: `sh -c 'true && vnx3-status -send all'`.
                    '''))
            r = subprocess.run([sys.executable, CHECKER, 'commands', source, build], capture_output=True, text=True,
                               timeout=300)
            if 'cannot make a network namespace' in r.stderr:
                self.skipTest(r.stderr.strip())
            runs = ''
            if os.path.exists(record):
                with open(record) as f:
                    runs = f.read()
            self.assertIn('/vnx3 -queueinfo\n', runs, r.stdout + r.stderr)
            self.assertIn('/vnx3-status -send all\n', runs, r.stdout + r.stderr)
            self.assertIn("README.md:4: `vnx3 -bogus`: vnx3 refuses it (status 2)", r.stderr)
            self.assertNotIn('README.md:3:', r.stderr)
            self.assertEqual(r.returncode, 1)


if __name__ == '__main__':
    unittest.main()
