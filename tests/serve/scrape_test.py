#!/usr/bin/python3
"""/metrics read by real Prometheus tools: promtool checks the text, and
Debian's prometheus, started here on 127.0.0.1 with its own configuration and
storage, scrapes two live drivers (one open on the loopback, one behind a
token) and the real `fuelcard-watch --serve` over the demo shop, and answers
for each item's stock.

LIVE_DRIVER names the live driver; browser_test.Backend starts it, so the
real `fuelcard-watch --serve` can take its place there.
"""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import browser_test

PROMETHEUS = '/usr/bin/prometheus'
PROMTOOL = '/usr/bin/promtool'
PATIENCE = 60  # seconds; a passing test never waits it out
TOKEN = 'scrape-token-0123456789abcdef'


def free_port():
    with socket.socket() as probe:
        probe.bind(('127.0.0.1', 0))
        return probe.getsockname()[1]


def fetch(url, token=None):
    request = urllib.request.Request(url)
    if token:
        request.add_header('Authorization', f'Bearer {token}')
    with urllib.request.urlopen(request, timeout=10) as answer:
        return answer.read().decode('utf-8')


def eventually(condition, message):
    deadline = time.monotonic() + PATIENCE
    while True:
        try:
            result = condition()
            if result:
                return result
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise AssertionError(message)
        time.sleep(0.1)


class Scraped(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='fc-scrape-')
        self.addCleanup(shutil.rmtree, self.folder, True)

    def backend(self, items, token=False):
        options = []
        if token:
            token_file = os.path.join(self.folder, 'token')
            with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), 'w') as file:
                file.write(TOKEN + '\n')
            options = ['--token-file', token_file]
        backend = browser_test.Backend(items, extra=options)
        self.addCleanup(backend.close)
        return backend

    def test_promtool_accepts_the_text(self):
        backend = self.backend(['油卡', 'card "2"\\x'])
        backend.check(0, 'stock 12')
        backend.check(1, 'figure </script>')
        backend.check(1, 'no_answer connection refused')
        text = fetch(backend.url + 'metrics')
        checked = subprocess.run([PROMTOOL, 'check', 'metrics'], input=text, text=True,
                                 capture_output=True, timeout=PATIENCE)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertNotIn('refused', text)
        self.assertNotIn('script', text)

    def test_prometheus_scrapes_each_items_stock(self):
        open_backend = self.backend(['油卡', 'card "2"', 'card 3'])
        open_backend.check(0, 'stock 12')
        open_backend.check(1, 'stock 0')
        open_backend.check(2, 'http_error 503')
        open_backend.check(2, 'stock 7')
        guarded = self.backend(['guarded'], token=True)
        guarded.check(0, 'stock 5')
        watcher = browser_test.Watcher(['watched 1', 'watched 2'], '9')
        self.addCleanup(watcher.close)

        port = free_port()
        config = os.path.join(self.folder, 'prometheus.yml')
        credentials = os.path.join(self.folder, 'token')
        with open(config, 'w') as file:
            file.write(f'''
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: open
    static_configs:
      - targets: ['{urllib.parse.urlsplit(open_backend.url).netloc}']
  - job_name: guarded
    authorization:
      type: Bearer
      credentials_file: {credentials}
    static_configs:
      - targets: ['{urllib.parse.urlsplit(guarded.url).netloc}']
  - job_name: watcher
    static_configs:
      - targets: ['{urllib.parse.urlsplit(watcher.url).netloc}']
''')
        log = open(os.path.join(self.folder, 'prometheus.log'), 'w')
        self.addCleanup(log.close)
        prometheus = subprocess.Popen(
            [PROMETHEUS, f'--config.file={config}',
             f'--storage.tsdb.path={os.path.join(self.folder, "data")}',
             f'--web.listen-address=127.0.0.1:{port}'],
            stdout=log, stderr=subprocess.STDOUT)

        def stop():
            prometheus.terminate()
            try:
                prometheus.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                prometheus.kill()
                prometheus.wait()
        self.addCleanup(stop)

        api = f'http://127.0.0.1:{port}/api/v1/query?query='

        def query(expression):
            answer = json.loads(fetch(api + urllib.parse.quote(expression)))
            return answer['data']['result']

        eventually(lambda: fetch(f'http://127.0.0.1:{port}/-/ready'), 'prometheus never got ready')
        # Two scrapes of each target.
        eventually(lambda: len(query('count_over_time(up[1m]) >= 2')) == 3,
                   'two scrapes of every target')
        self.assertEqual({r['metric']['job']: r['value'][1] for r in query('up')},
                         {'open': '1', 'guarded': '1', 'watcher': '1'})
        stocks = {r['metric']['item']: r['value'][1] for r in query('fuelcard_item_stock')}
        self.assertEqual(stocks, {'油卡': '12', 'card "2"': '0', 'card 3': '7', 'guarded': '5',
                                  'watched 1': '9', 'watched 2': '9'})
        watched = {(r['metric']['item'], r['metric']['product'], r['metric']['inventory'])
                   for r in query('fuelcard_item_stock{job="watcher"}')}
        self.assertEqual(watched, {('watched 1', '1', '1'), ('watched 2', '2', '2')})
        checks = {(r['metric']['item'], r['metric']['outcome']): r['value'][1]
                  for r in query('fuelcard_checks_total{job="open",item="card 3"} > 0')}
        self.assertEqual(checks, {('card 3', 'http_error'): '1', ('card 3', 'stock'): '1'})
        build = query('fuelcard_build_info{job!="watcher"}')
        self.assertEqual({r['metric']['version'] for r in build}, {'0.0.0-driver'})
        version = subprocess.run([browser_test.WATCH, '--version'], capture_output=True, text=True,
                                 timeout=PATIENCE).stdout.split()[-1]
        watcher_build = query('fuelcard_build_info{job="watcher"}')
        self.assertEqual([r['metric']['version'] for r in watcher_build], [version])


if __name__ == '__main__':
    if not (browser_test.DRIVER and browser_test.WATCH and browser_test.DEMO_SHOP):
        raise SystemExit('LIVE_DRIVER, FUELCARD_WATCH and DEMO_SHOP name the programs')
    unittest.main(verbosity=2)
