#!/usr/bin/python3
"""fuelcard-watch --serve end to end: the real watcher over the demo shop,
its event stream read raw, the token and address rules, and the end by
SIGTERM with a stream open. Everything listens on 127.0.0.1 only.

FUELCARD_WATCH and DEMO_SHOP name the programs (browser_test's Watcher
starts them).
"""

import http.client
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import browser_test
from browser_test import PATIENCE, DemoShop, Watcher

TOKEN = 'watch-token-0123456789abcdef'


def connect(url):
    parts = urllib.parse.urlsplit(url)
    return http.client.HTTPConnection(parts.hostname, parts.port, timeout=PATIENCE)


def read_events(answer, count):
    """The first `count` events of a stream, as (event, id) pairs."""
    events, fields = [], {}
    while len(events) < count:
        line = answer.fp.readline().decode('utf-8')
        if not line:
            raise AssertionError(f'the stream ended after {events}')
        line = line.rstrip('\n')
        if line:
            name, _, value = line.partition(': ')
            fields[name] = value
        elif 'data' in fields:
            events.append((fields.get('event', 'message'), int(fields['id'])))
            fields = {}
        else:
            fields = {}
    return events


def private_file(folder, name, text, mode=0o600):
    path = os.path.join(folder, name)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT, mode), 'w') as file:
        file.write(text)
    os.chmod(path, mode)  # whatever the umask
    return path


class ServedWatch(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='fc-watch-serve-')
        self.addCleanup(shutil.rmtree, self.folder, True)

    def watch(self, items, script='5', extra=()):
        watcher = Watcher(items, script, extra)
        self.addCleanup(watcher.close)
        return watcher

    def test_stream_starts_with_the_snapshot_and_ids_increase(self):
        watcher = self.watch(['card 1', 'card 2'])
        connection = connect(watcher.url)
        self.addCleanup(connection.close)
        connection.request('GET', '/events')
        answer = connection.getresponse()
        self.assertEqual(answer.status, 200)
        self.assertTrue(answer.getheader('Content-Type').startswith('text/event-stream'))
        events = read_events(answer, 6)  # the watcher checks every 0.2 s: events keep coming
        self.assertEqual(events[0][0], 'snapshot')
        self.assertNotIn('snapshot', [name for name, _ in events[1:]])
        ids = [number for _, number in events]
        self.assertEqual(ids, sorted(set(ids)), 'ids increase')

    def test_sigterm_ends_the_watcher_with_a_stream_open(self):
        watcher = self.watch(['card 1'])
        connection = connect(watcher.url)
        self.addCleanup(connection.close)
        connection.request('GET', '/events')
        answer = connection.getresponse()
        read_events(answer, 2)
        started = time.monotonic()
        watcher.process.send_signal(signal.SIGTERM)
        watcher.process.wait(timeout=PATIENCE)
        self.assertLess(time.monotonic() - started, 2.5)
        answer.fp.read()  # the stream ended with the watcher (else this times out)

    def test_token_file_guards_every_request(self):
        token_file = private_file(self.folder, 'token', TOKEN + '\n')
        watcher = self.watch(['card 1'], extra=['--serve-token-file', token_file])
        self.assertNotIn(TOKEN, watcher.first_line)
        for headers, status in (({}, 401), ({'Authorization': f'Bearer {TOKEN}'}, 200)):
            with self.subTest(headers=headers):
                connection = connect(watcher.url)
                self.addCleanup(connection.close)
                connection.request('GET', '/api/v1/state', headers=headers)
                answer = connection.getresponse()
                answer.read()
                self.assertEqual(answer.status, status)

    def test_refusals_exit_2_with_the_reason(self):
        shop = DemoShop('5')
        self.addCleanup(shop.close)
        open_token = private_file(self.folder, 'open-token', TOKEN, mode=0o644)
        cases = [
            # Beyond the loopback without a token: refused before anything listens.
            (['--serve', '0.0.0.0:0'], 'needs a token file'),
            (['--serve', '127.0.0.1:0', '--serve-token-file', open_token], 'chmod 600'),
            (['--serve', shop.host], 'cannot listen'),  # the shop holds the port
            (['--serve', '127.0.0.1'], 'must be ADDR:PORT'),
            (['--serve', '127.0.0.1:65536'], 'must be ADDR:PORT'),
        ]
        history = os.path.join(self.folder, 'history.jsonl')
        for arguments, reason in cases:
            with self.subTest(arguments=arguments):
                ended = subprocess.run([browser_test.WATCH, '--host', shop.host, '--item', '1:1',
                                        '--history', history, *arguments], capture_output=True,
                                       text=True, timeout=PATIENCE)
                self.assertFalse(os.path.exists(history), 'a refused watch began')
                self.assertEqual(ended.returncode, 2, ended.stderr)
                self.assertIn(reason, ended.stderr)
                self.assertNotIn(TOKEN, ended.stderr)
                self.assertEqual(ended.stdout, '')

    def test_serve_from_the_config_file(self):
        config = private_file(self.folder, 'watch.toml', 'serve = "127.0.0.1:0"\n')
        shop = DemoShop('5')
        self.addCleanup(shop.close)
        process = subprocess.Popen([browser_test.WATCH, '--config', config, '--host', shop.host,
                                    '--item', '1:1', '--count', '1'],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        first = browser_test.read_line(process.stderr, 'the watcher')
        process.stderr.read()
        process.wait(timeout=PATIENCE)
        process.stderr.close()
        self.assertRegex(first, r'^fuelcard-watch: serving the live page at http://127\.0\.0\.1:\d+/$')
        self.assertEqual(process.returncode, 0)


if __name__ == '__main__':
    if not (browser_test.WATCH and browser_test.DEMO_SHOP):
        raise SystemExit('FUELCARD_WATCH and DEMO_SHOP name the programs')
    unittest.main(verbosity=2)
