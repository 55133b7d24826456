#!/usr/bin/env python3
"""Tests of scripts/check_layers.py on small trees of its own making: every
include form is resolved (root-relative, relative to the including file,
"../d/x.h", <d/x.h>), an upward or sideways include fails, and so does a
circle of modules inside one library, however it is spelled.

Usage: scripts/check_layers_test.py (CHECK_LAYERS names another checker).
"""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECKER = os.environ.get('CHECK_LAYERS') or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                         'check_layers.py')

# Three layers: a runtime, a base module of the client's directory, and the
# rest of that directory above a second directory.
TABLE = textwrap.dedent('''\
    # layer library sources
    1 rt      rt
    2 base    app/base
    3 lower   lower
    3 side    side
    4 app     app
    ''')


def make_tree(root, files):
    """Writes cmake/layers.txt and every (path, text) of files under root.
    Each .cpp gets its .h, so that every module is whole."""
    os.makedirs(os.path.join(root, 'cmake'))
    with open(os.path.join(root, 'cmake', 'layers.txt'), 'w') as f:
        f.write(TABLE)
    base = {'rt/clock.h': '', 'app/base.h': '', 'lower/store.h': '', 'side/mark.h': '', 'app/loop.h': '',
            'app/run.h': ''}
    base.update(files)
    for path, text in base.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)


def check(files):
    """(status, output lines) of the checker on a tree holding files."""
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, files)
        done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout.splitlines()


class IncludeForms(unittest.TestCase):
    def test_every_form_of_an_allowed_include_passes(self):
        status, out = check({
            'lower/store.cpp': '#include "lower/store.h"\n#include "rt/clock.h"\n#include <rt/clock.h>\n'
                               '#include "../rt/clock.h"\n#include "store.h"\n#include <vector>\n'
                               '#include "generated/absent.h"\n',
            'app/run.cpp': '#include "run.h"\n#include "loop.h"\n#include "base.h"\n#include  "lower/store.h"\n',
            'app/loop.cpp': '# include <app/base.h>\n',
        })
        self.assertEqual(status, 0, out)

    def test_an_upward_include_fails_in_every_form(self):
        forms = [
            ('root-relative', 'lower/store.cpp', '#include "app/run.h"\n'),
            ('angle brackets', 'lower/store.cpp', '#include <app/run.h>\n'),
            ('parent directory', 'lower/store.cpp', '#include "../app/run.h"\n'),
            ('parent directory in a header', 'lower/store.h', '#include "../app/loop.h"\n'),
            ('spaces after the hash', 'rt/clock.h', '#  include "../app/base.h"\n'),
            ('sideways, parent directory', 'lower/store.cpp', '#include "../side/mark.h"\n'),
            ('sideways, angle brackets', 'side/mark.cpp', '#include <lower/store.h>\n'),
        ]
        for name, path, text in forms:
            with self.subTest(name):
                status, out = check({path: text})
                self.assertEqual(status, 1, out)
                self.assertTrue(any(line.startswith('upward include: ' + path) for line in out), out)

    def test_a_name_without_directory_is_looked_up_beside_the_including_file_first(self):
        # app/base.cpp's "run.h" is app/run.h (layer 4), not the root's run.h.
        status, out = check({'run.h': '', 'app/base.cpp': '#include "run.h"\n'})
        self.assertEqual(status, 1, out)
        self.assertIn('upward include: app/base.cpp (base, layer 2) includes app/run.h (app, layer 4)', out)
        # Nothing of that name beside it: the root's, which is in no layer.
        status, out = check({'run.h': '', 'rt/clock.cpp': '#include "run.h"\n'})
        self.assertEqual(status, 0, out)
        # Angle brackets never look beside the including file.
        status, out = check({'run.h': '', 'app/base.cpp': '#include <run.h>\n'})
        self.assertEqual(status, 0, out)


class Circles(unittest.TestCase):
    def test_two_modules_of_one_library_including_each_other_fail(self):
        for name, files in [
            ('headers', {'app/run.h': '#include "app/loop.h"\n', 'app/loop.h': '#include "app/run.h"\n'}),
            ('sources', {'app/run.cpp': '#include "loop.h"\n', 'app/loop.cpp': '#include <app/run.h>\n'}),
            ('parent form', {'app/run.cpp': '#include "../app/loop.h"\n', 'app/loop.cpp': '#include "run.h"\n'}),
        ]:
            with self.subTest(name):
                status, out = check(files)
                self.assertEqual(status, 1, out)
                self.assertIn('include circle: app/loop -> app/run -> app/loop', out)

    def test_a_longer_circle_is_named_along_its_way(self):
        status, out = check({
            'app/run.cpp': '#include "app/loop.h"\n',
            'app/loop.cpp': '#include "app/wait.h"\n',
            'app/wait.h': '',
            'app/wait.cpp': '#include "app/run.h"\n',
            'app/other.cpp': '#include "app/run.h"\n',  # leads into the circle, is not part of it
        })
        self.assertEqual(status, 1, out)
        self.assertEqual([line for line in out if line.startswith('include circle')],
                         ['include circle: app/loop -> app/wait -> app/run -> app/loop'])

    def test_a_module_including_its_own_header_and_a_one_way_chain_pass(self):
        status, out = check({
            'app/run.cpp': '#include "app/run.h"\n#include "app/loop.h"\n',
            'app/loop.cpp': '#include "app/loop.h"\n#include "app/base.h"\n',
            'app/base.cpp': '#include "app/base.h"\n#include "lower/store.h"\n',
        })
        self.assertEqual(status, 1, out)  # app/base is layer 2: lower/store is above it
        status, out = check({
            'app/run.cpp': '#include "app/run.h"\n#include "app/loop.h"\n',
            'app/loop.cpp': '#include "app/loop.h"\n#include "app/base.h"\n',
            'app/base.cpp': '#include "app/base.h"\n#include "rt/clock.h"\n',
        })
        self.assertEqual(status, 0, out)


if __name__ == '__main__':
    unittest.main()
