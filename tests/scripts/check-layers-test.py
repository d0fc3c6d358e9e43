#!/usr/bin/env python3
"""The include check against small trees made for each case: every kind of
wrong include and a circle must be found, allowed includes must pass."""
import importlib.util
import io
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location('check_layers', os.path.join(HERE, '..', '..', 'scripts', 'check-layers.py'))
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)


def run_on(files, comments=True):
    """Runs the check on a tree holding `files` (path -> text), each .cpp
    file given its two-line comment unless `comments` is false; returns the
    exit status and the output."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            if comments and path.endswith('.cpp'):
                text = '// What the file holds,\n// and why it is separate.\n' + text
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), 'w') as f:
                f.write(text)
        out = io.StringIO()
        saved = sys.argv, check_layers.KNOWN_WRONG_INCLUDES, check_layers.KNOWN_CIRCLES
        sys.argv = ['check-layers.py', root]
        check_layers.KNOWN_WRONG_INCLUDES, check_layers.KNOWN_CIRCLES = set(), []
        try:
            with redirect_stdout(out):
                status = check_layers.main()
        finally:
            sys.argv, check_layers.KNOWN_WRONG_INCLUDES, check_layers.KNOWN_CIRCLES = saved
        return status, out.getvalue()


BASE = {
    'kest/include/kest/kest-memory.h': '',
    'kest/include/kest/kest.h': '#include "kest/kest-memory.h"\n',
    'kest/foundation/list.h': '#include "kest/kest-memory.h"\n',
    'kest/wire/header.h': '#include "kest/foundation/list.h"\n',
    'kest/platform/fd-io.h': '#include "kest/foundation/list.h"\n',
    'kest/message/message.h': '#include "kest/wire/header.h"\n#include "kest/platform/fd-io.h"\n',
    'kest/loop/watch.h': '#include "kest/platform/fd-io.h"\n',
    'kest/transport/transport.h': '#include "kest/message/message.h"\n#include "kest/loop/watch.h"\n',
    'kest/connection/connection.h': '#include "kest/transport/transport.h"\n',
    'bus/core/context.h': '#include "kest/connection/connection.h"\n#include <stdio.h>\n',
    'tools/send/send.cpp': '#include <kest/kest.h>\n#include "kest/kest-memory.h"\n#include "send/send-contents.h"\n',
    'tools/send/send-contents.h': '#include <stdlib.h>\n',
}


class CheckLayers(unittest.TestCase):
    def test_a_sound_tree_passes(self):
        status, out = run_on(BASE)
        self.assertEqual(status, 0, out)
        self.assertIn('layers respected, no circles', out)

    def test_each_wrong_include_is_reported(self):
        cases = [
            ('kest/foundation/list.h', '#include "kest/platform/fd-io.h"\n', 'foundation may not include platform'),
            ('kest/wire/header.h', '#include "kest/platform/fd-io.h"\n', 'wire may not include platform'),
            ('kest/platform/fd-io.h', '#include "kest/message/message.h"\n', 'platform may not include message'),
            ('kest/loop/watch.h', '#include "kest/message/message.h"\n', 'loop may not include message'),
            ('kest/transport/transport.cpp', '#include "kest/connection/connection.h"\n',
             'transport may not include connection'),
            ('kest/connection/bus.cpp', '#include "bus/core/context.h"\n', 'the library includes the daemon'),
            ('kest/include/kest/kest-bus.h', '#include "kest/foundation/list.h"\n',
             'a public header includes an internal one'),
            ('tools/send/main.cpp', '#include "kest/foundation/list.h"\n', 'a tool includes an internal header'),
            ('tools/send/other.cpp', '#include "bus/core/context.h"\n', 'a tool includes an internal header'),
        ]
        for path, text, why in cases:
            with self.subTest(path=path, text=text):
                files = dict(BASE)
                files[path] = text
                status, out = run_on(files)
                self.assertEqual(status, 1, out)
                self.assertIn(why, out)

    def test_a_circle_is_reported_with_its_files(self):
        files = dict(BASE)
        files['bus/driver/driver.h'] = '#include "bus/routing/dispatch.h"\n'
        files['bus/routing/dispatch.h'] = ''
        files['bus/routing/dispatch.cpp'] = '#include "bus/routing/dispatch.h"\n#include "bus/driver/driver.h"\n'
        status, out = run_on(files)
        self.assertEqual(status, 1, out)
        self.assertIn('include circle: bus/driver/driver bus/routing/dispatch', out)

    def test_a_file_without_its_comment_is_reported(self):
        files = dict(BASE)
        files['kest/foundation/list.cpp'] = '// One line only.\n#include "kest/foundation/list.h"\n'
        status, out = run_on(files, comments=False)
        self.assertEqual(status, 1, out)
        self.assertIn('kest/foundation/list.cpp:1: does not start with a two-line comment', out)
        self.assertIn('tools/send/send.cpp:1: does not start with a two-line comment', out)

    def test_a_header_and_its_file_are_one_unit(self):
        files = dict(BASE)
        files['kest/foundation/list.cpp'] = '#include "kest/foundation/list.h"\n'
        status, out = run_on(files)
        self.assertEqual(status, 0, out)


if __name__ == '__main__':
    unittest.main()
