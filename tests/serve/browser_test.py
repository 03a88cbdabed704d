#!/usr/bin/python3
"""The live page in a real browser: Debian's Chromium, headless, driven by
chromium-driver through python3-selenium, against the program behind the
page on 127.0.0.1.

The program is the live driver (LIVE_DRIVER: a board and a live server fed
by commands on stdin) where a case needs hand-fed checks, and the real
`fuelcard-watch --serve 127.0.0.1:0` (FUELCARD_WATCH) over the demo shop
(DEMO_SHOP) where the shop's script can give what the case needs.

LIVE_PAGE_SCREENSHOT, when set, names the PNG the screenshot test writes.
"""

import json
import os
import select
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
from datetime import datetime, timedelta, timezone

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

DRIVER = os.environ.get('LIVE_DRIVER', '')
WATCH = os.environ.get('FUELCARD_WATCH', '')
DEMO_SHOP = os.environ.get('DEMO_SHOP', '')
CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'
PATIENCE = 20  # seconds; a passing test never waits it out

XSS_NAME = '"><svg onload=alert(1)>'
XSS_FIGURE = '</script><img src=x onerror=alert(1)>'


class Backend:
    """The program serving the page, fed one check at a time."""

    def __init__(self, items, history=None, max_streams=None, extra=()):
        command = [DRIVER, *extra]
        for name in items:
            command += ['--item', name]
        if history:
            command += ['--history', history]
        if max_streams is not None:
            command += ['--max-streams', str(max_streams)]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, bufsize=1)
        self.url = self._line(self.process.stderr).strip()
        if not self.url.startswith('http://127.0.0.1:'):
            raise RuntimeError(f'the driver did not start: {self.url!r}')

    def _line(self, stream):
        ready, _, _ = select.select([stream], [], [], PATIENCE)
        if not ready:
            raise RuntimeError('the driver did not answer')
        return stream.readline()

    def check(self, index, found):
        """One check of item `index`: 'stock 12', 'figure TEXT', 'http_error 503', ..."""
        self.process.stdin.write(f'check {index} {found}\n')
        answer = self._line(self.process.stdout)
        if not answer.startswith('ok'):
            raise RuntimeError(answer)

    def close(self):
        try:
            self.process.stdin.write('quit\n')
            self.process.stdin.close()
            self.process.wait(timeout=PATIENCE)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


def read_line(stream, what):
    ready, _, _ = select.select([stream], [], [], PATIENCE)
    if not ready:
        raise RuntimeError(f'{what} did not answer')
    return stream.readline()


def end_process(process):
    if process.poll() is None:
        process.terminate()
    try:
        process.wait(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class DemoShop:
    """The demo shop on a free port of 127.0.0.1, every item following `script`."""

    def __init__(self, script):
        self.process = subprocess.Popen([DEMO_SHOP, '--port', '0', '--script', script],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.host = '127.0.0.1:' + read_line(self.process.stdout, 'the demo shop').strip()

    def set_script(self, steps):
        """Every item starts over at the first of these steps."""
        request = urllib.request.Request(f'http://{self.host}/demo/script', data=steps.encode(),
                                         method='POST')
        with urllib.request.urlopen(request, timeout=PATIENCE) as answer:
            answer.read()

    def close(self):
        end_process(self.process)
        self.process.stdout.close()


class Watcher:
    """fuelcard-watch --serve 127.0.0.1:0 checking `items` at the demo shop
    every 0.2 s; the URL is the first line of its stderr, the rest is kept."""

    def __init__(self, items, script, extra=()):
        self.shop = DemoShop(script)
        command = [WATCH, '--serve', '127.0.0.1:0', '--host', self.shop.host, '--period', '0.2',
                   '--quiet', *extra]
        for number, name in enumerate(items, 1):
            command += ['--item', f'{number}:{number}={name}']
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
        self.first_line = read_line(self.process.stderr, 'the watcher')
        self.url = self.first_line.rsplit(' ', 1)[-1].strip()
        self.stderr = []
        self.reader = threading.Thread(target=lambda: self.stderr.extend(self.process.stderr))
        self.reader.start()
        if not self.url.startswith('http://127.0.0.1:'):
            self.close()
            raise RuntimeError(f'the watcher did not serve: {self.first_line!r}')

    def close(self):
        end_process(self.process)
        self.reader.join()
        self.process.stderr.close()
        self.shop.close()


def history_file(folder, item, hours=24):
    """A history file with a day of changes of `item`, a start record and a failure."""
    path = os.path.join(folder, 'history.jsonl')
    now = datetime.now(timezone.utc)
    lines = [json.dumps({'record': 'start', 'time': now.isoformat()})]
    stock = 40
    for minute in range(hours * 60, 0, -37):
        time_text = (now - timedelta(minutes=minute)).isoformat(timespec='milliseconds')
        stock = max(0, stock + (7 if minute % 5 == 0 else -3))
        failed = minute % 11 == 0
        lines.append(json.dumps({
            'time': time_text, 'item': item, 'product': '1', 'inventory': '2',
            'outcome': 'no_answer' if failed else 'stock',
            'figure': None if failed else str(stock), 'stock': None if failed else stock,
            'previous': None, 'status': 0 if failed else 200, 'latency_ms': 40}, ensure_ascii=False))
    with open(path, 'w', encoding='utf-8') as file:
        file.write('\n'.join(lines) + '\n')
    return path


class Browser:
    """A fresh headless Chromium with its own profile."""

    # Stands in for the Notification API and records the sounds started, so
    # the alert on in-stock can be seen without a desktop.
    RECORDER = '''
      window.__notes = [];
      window.__tones = 0;
      window.Notification = class {
        constructor(title, options) { window.__notes.push({title, body: options && options.body}); }
        static get permission() { return 'granted'; }
        static requestPermission() { return Promise.resolve('granted'); }
      };
      const start = OscillatorNode.prototype.start;
      OscillatorNode.prototype.start = function (...args) { window.__tones += 1; return start.apply(this, args); };
    '''

    def __init__(self, width=1280, height=900, dark=False, record_alerts=False):
        self.profile = tempfile.mkdtemp(prefix='fc-chromium-')
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                         '--disable-background-networking', '--disable-component-update',
                         '--disable-sync', f'--user-data-dir={self.profile}',
                         f'--window-size={width},{height}', '--lang=en-US']:
            options.add_argument(argument)
        if os.geteuid() == 0:
            options.add_argument('--no-sandbox')
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL', 'performance': 'ALL'})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        if dark:
            self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {
                'features': [{'name': 'prefers-color-scheme', 'value': 'dark'}]})
        if record_alerts:
            self.driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument',
                                        {'source': self.RECORDER})

    def close(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)

    def wait_for(self, condition, timeout=PATIENCE, message=''):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(
            lambda driver: condition(), message)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def cell(self, index, selector):
        return self.driver.find_element(By.CSS_SELECTOR, f'tr.item[data-index="{index}"] {selector}')

    def text(self, index, selector):
        elements = self.driver.find_elements(By.CSS_SELECTOR, f'tr.item[data-index="{index}"] {selector}')
        return elements[0].text if elements else None

    def console_errors(self):
        return [entry for entry in self.driver.get_log('browser') if entry['level'] == 'SEVERE']

    def requested_urls(self, page_url):
        """What the documents under page_url asked for (not the browser's own new-tab page)."""
        urls = []
        for entry in self.driver.get_log('performance'):
            message = json.loads(entry['message'])['message']
            params = message.get('params', {})
            if (message.get('method') == 'Network.requestWillBeSent'
                    and params.get('documentURL', '').startswith(page_url)):
                urls.append(params['request']['url'])
        return urls


class LivePage(unittest.TestCase):
    def start(self, items, **backend_options):
        self.backend = Backend(items, **backend_options)
        self.addCleanup(self.backend.close)

    def open(self, **browser_options):
        browser = Browser(**browser_options)
        self.addCleanup(browser.close)
        browser.driver.get(self.backend.url)
        return browser

    def assert_clean(self, browser):
        self.assertEqual(browser.console_errors(), [])
        urls = browser.requested_urls(self.backend.url)
        self.assertIn(self.backend.url + 'app.js', urls)
        foreign = [url for url in urls if not url.startswith(self.backend.url)]
        self.assertEqual(foreign, [], 'the page asked another host')

    def test_rows_follow_the_engine_without_a_reload(self):
        self.start(['油卡', 'card 2', 'card 3'])
        self.backend.check(0, 'stock 12')
        self.backend.check(1, 'http_error 503')
        browser = self.open()
        browser.wait_for(lambda: browser.text(0, '.stock') == '12', message='first stock')
        self.assertEqual(browser.text(0, '.badge'), 'In stock')
        self.assertEqual(browser.text(1, '.stock'), 'HTTP 503')
        self.assertEqual(browser.text(1, '.badge'), 'Failing')
        self.assertEqual(browser.text(2, '.badge'), 'Not yet checked')
        counts = {state: browser.driver.find_element(By.ID, f'count-{state}').text
                  for state in ('in_stock', 'out_of_stock', 'failing', 'unchecked')}
        self.assertEqual(counts, {'in_stock': '1', 'out_of_stock': '0', 'failing': '1', 'unchecked': '1'})
        browser.wait_for(lambda: browser.driver.find_element(By.ID, 'live-text').text == 'live')
        events_before = len(browser.driver.find_elements(By.CSS_SELECTOR, '#events li'))

        browser.js('window.__same_page = true;')
        self.backend.check(0, 'stock 0')
        self.backend.check(1, 'stock 5')
        # A change reaches the page within two seconds, on the same page.
        browser.wait_for(lambda: browser.text(0, '.stock') == '0', timeout=2, message='change shown')
        browser.wait_for(lambda: browser.text(1, '.badge') == 'In stock', timeout=2)
        self.assertTrue(browser.js('return window.__same_page === true;'))
        self.assertEqual(browser.text(0, '.badge'), 'Out of stock')
        self.assertIn('2 /', browser.text(0, '.tally'))
        # The sparklines: the check the snapshot held and the one the stream brought.
        spark = lambda row: browser.cell(row, 'svg.spark').get_attribute('aria-label')
        self.assertEqual(spark(0), '2 checks: 1 in stock, 0 failed, last 0')
        self.assertEqual(spark(1), '2 checks: 1 in stock, 1 failed, last 5')
        browser.wait_for(lambda: len(browser.driver.find_elements(By.CSS_SELECTOR, '#events li'))
                         >= events_before + 4, message='event list grew')
        newest = browser.driver.find_element(By.CSS_SELECTOR, '#events li').text
        self.assertIn('card 2', newest)
        self.assert_clean(browser)

    def test_falls_back_to_reading_the_state_when_the_stream_is_refused(self):
        self.start(['card 1'], max_streams=0)  # every /events answers 503
        self.backend.check(0, 'stock 4')
        browser = self.open()
        browser.wait_for(lambda: browser.text(0, '.stock') == '4', message='state read')
        notice = browser.driver.find_element(By.ID, 'notice')
        browser.wait_for(lambda: notice.is_displayed() and 'every 5 seconds' in notice.text,
                         message='fallback notice')
        self.assertEqual(browser.driver.find_element(By.ID, 'live-text').text, 'polling every 5 s')
        self.backend.check(0, 'stock 9')
        browser.wait_for(lambda: browser.text(0, '.stock') == '9', message='polled change')
        self.assertEqual(browser.cell(0, 'svg.spark').get_attribute('aria-label'),
                         '2 checks: 2 in stock, 0 failed, last 9')
        urls = browser.requested_urls(self.backend.url)
        self.assertIn(self.backend.url + 'events', urls)
        self.assertEqual([url for url in urls if not url.startswith(self.backend.url)], [])

    def test_names_and_figures_show_as_text(self):
        self.start([XSS_NAME, 'plain'])
        self.backend.check(0, 'figure ' + XSS_FIGURE)
        self.backend.check(1, 'stock 1')
        browser = self.open()
        browser.wait_for(lambda: browser.text(0, '.stock') == XSS_FIGURE, message='figure shown')
        self.assertEqual(browser.text(0, 'button.name'), XSS_NAME)
        self.backend.check(0, 'figure ' + XSS_FIGURE + '2')  # and through the stream
        browser.wait_for(lambda: browser.text(0, '.stock') == XSS_FIGURE + '2')
        with self.assertRaises(NoAlertPresentException):
            browser.driver.switch_to.alert.text
        self.assertEqual(browser.js('return document.querySelectorAll("img, svg[onload]").length;'), 0)
        events_text = browser.driver.find_element(By.ID, 'events').text
        self.assertIn(XSS_NAME, events_text)
        self.assert_clean(browser)

    def test_dark_and_narrow_layouts(self):
        self.start(['card 1', 'card 2'])
        self.backend.check(0, 'stock 3')
        dark = self.open(dark=True)
        dark.wait_for(lambda: dark.text(0, '.stock') == '3')
        self.assertEqual(dark.js('return getComputedStyle(document.body).backgroundColor;'),
                         'rgb(13, 17, 23)')
        self.assertEqual(dark.js('return getComputedStyle(document.body).color;'), 'rgb(230, 237, 243)')

        wide = self.open()
        wide.wait_for(lambda: wide.text(0, '.stock') == '3')
        self.assertEqual(wide.js('return getComputedStyle(document.body).backgroundColor;'),
                         'rgb(244, 246, 248)')
        self.assertEqual(wide.js('return getComputedStyle(document.querySelector("tr.item")).display;'),
                         'table-row')

        narrow = self.open(width=420, height=900)
        narrow.wait_for(lambda: narrow.text(0, '.stock') is not None)
        row = 'document.querySelector("tr.item")'
        self.assertEqual(narrow.js(f'return getComputedStyle({row}).display;'), 'grid')
        self.assertEqual(narrow.js('return getComputedStyle(document.querySelector("thead")).position;'),
                         'absolute')
        self.assertEqual(narrow.js(
            'return getComputedStyle(document.querySelector("td.stock"), "::before").content;'), '"Stock"')
        # A card fits the screen: no sideways scrolling.
        self.assertLessEqual(narrow.js('return document.documentElement.scrollWidth;'),
                             narrow.js('return window.innerWidth;'))
        for browser in (dark, wide, narrow):
            self.assert_clean(browser)

    def test_chart_of_the_last_day_by_mouse_or_keyboard(self):
        folder = tempfile.mkdtemp(prefix='fc-history-')
        self.addCleanup(shutil.rmtree, folder, True)
        self.start(['油卡', 'card 2'], history=history_file(folder, '油卡'))
        self.backend.check(0, 'stock 8')
        browser = self.open()
        browser.wait_for(lambda: browser.text(0, '.stock') == '8')
        browser.cell(0, '.stock').click()
        browser.wait_for(lambda: browser.driver.find_elements(By.CSS_SELECTOR, '#chart-0 svg.chart path.line'),
                         message='chart drawn')
        path = browser.driver.find_element(By.CSS_SELECTOR, '#chart-0 path.line').get_attribute('d')
        self.assertGreater(path.count('V'), 10)
        self.assertTrue(browser.driver.find_elements(By.CSS_SELECTOR, '#chart-0 rect.fail'))
        self.assertEqual(browser.cell(0, 'button.name').get_attribute('aria-expanded'), 'true')
        # The keyboard: the item's name is a button.
        button = browser.cell(1, 'button.name')
        button.send_keys(Keys.ENTER)
        browser.wait_for(lambda: 'No change of card 2' in
                         browser.driver.find_element(By.ID, 'chart-1').text, message='empty chart')
        button.send_keys(Keys.SPACE)
        browser.wait_for(lambda: not browser.driver.find_element(By.ID, 'chart-1').is_displayed())
        self.assert_clean(browser)

    def test_table_semantics_and_labels(self):
        self.start(['card 1'])
        self.backend.check(0, 'stock 2')
        browser = self.open()
        browser.wait_for(lambda: browser.text(0, '.stock') == '2')
        find = browser.driver.find_elements
        self.assertEqual(len(find(By.CSS_SELECTOR, 'table caption')), 1)
        self.assertEqual(len(find(By.CSS_SELECTOR, 'thead th[scope="col"]')), 8)
        self.assertEqual(len(find(By.CSS_SELECTOR, 'tbody tr.item th[scope="row"] button')), 1)
        spark = browser.cell(0, 'svg.spark')
        self.assertEqual(spark.get_attribute('role'), 'img')
        self.assertIn('1 checks', spark.get_attribute('aria-label'))
        self.assertEqual(browser.driver.find_element(By.ID, 'events').get_attribute('aria-live'), 'polite')
        self.assertTrue(browser.cell(0, 'time').get_attribute('title'))  # the exact time on hover

    def test_alert_when_an_item_comes_into_stock(self):
        self.start(['card 1'])
        self.backend.check(0, 'stock 0')
        browser = self.open(record_alerts=True)
        browser.wait_for(lambda: browser.text(0, '.stock') == '0')
        browser.wait_for(lambda: browser.driver.find_element(By.ID, 'live-text').text == 'live')
        browser.driver.find_element(By.ID, 'alerts').click()
        browser.wait_for(lambda: browser.driver.find_element(By.ID, 'alerts').get_attribute('aria-pressed') == 'true')
        self.backend.check(0, 'stock 6')
        browser.wait_for(lambda: browser.js('return window.__notes.length;') == 1, message='notified')
        self.assertEqual(browser.js('return window.__notes[0].title;'), 'card 1 is in stock')
        self.assertGreater(browser.js('return window.__tones;'), 0)
        self.backend.check(0, 'stock 7')  # still in stock: no second alert
        browser.wait_for(lambda: browser.text(0, '.stock') == '7')
        self.assertEqual(browser.js('return window.__notes.length;'), 1)

    def test_screenshot(self):
        target = os.environ.get('LIVE_PAGE_SCREENSHOT')
        if not target:
            self.skipTest('LIVE_PAGE_SCREENSHOT not set')
        folder = tempfile.mkdtemp(prefix='fc-history-')
        self.addCleanup(shutil.rmtree, folder, True)
        items = ['油卡 100元', '油卡 200元', '油卡 500元', '加油卡 1000元']
        self.start(items, history=history_file(folder, '油卡 200元'))
        for n in range(48):
            self.backend.check(0, f'stock {0 if n < 30 else 3 + (n * 7) % 10}')
        for n in range(60):
            self.backend.check(1, 'no_answer timeout' if n in (22, 23, 41) else f'stock {40 - n // 4}')
        for n in range(40):
            self.backend.check(2, 'http_error 503' if n > 34 else f'stock {(n // 6) % 2}')
        browser = self.open(width=1280, height=1000)
        browser.wait_for(lambda: browser.text(1, '.stock') == '26')
        browser.cell(1, '.stock').click()
        browser.wait_for(lambda: browser.driver.find_elements(By.CSS_SELECTOR, '#chart-1 path.line'))
        self.backend.check(0, 'stock 11')
        browser.wait_for(lambda: browser.text(0, '.stock') == '11')
        browser.driver.save_screenshot(target)


class LivePageOfTheWatcher(unittest.TestCase):
    """The page of the real watcher: what the shop answers reaches the rows."""

    def open(self, items, script):
        self.watcher = Watcher(items, script)
        self.addCleanup(self.watcher.close)
        browser = Browser()
        self.addCleanup(browser.close)
        browser.driver.get(self.watcher.url)
        return browser

    def test_rows_follow_the_shop_without_a_reload(self):
        browser = self.open(['油卡', 'card 2'], '12')
        for index in (0, 1):
            browser.wait_for(lambda: browser.text(index, '.stock') == '12', message='first stock')
            self.assertEqual(browser.text(index, '.badge'), 'In stock')
        browser.wait_for(lambda: browser.driver.find_element(By.ID, 'live-text').text == 'live')
        browser.js('window.__same_page = true;')
        self.watcher.shop.set_script('0')
        # The next check of each item shows within two seconds, on the same page.
        for index in (0, 1):
            browser.wait_for(lambda: browser.text(index, '.stock') == '0', timeout=2,
                             message='change shown')
            self.assertEqual(browser.text(index, '.badge'), 'Out of stock')
        self.assertTrue(browser.js('return window.__same_page === true;'))
        self.assertEqual(browser.console_errors(), [])

    def test_a_figure_from_the_shop_shows_as_text(self):
        browser = self.open(['card 1'], urllib.parse.quote(XSS_FIGURE, safe=''))
        browser.wait_for(lambda: browser.text(0, '.stock') == XSS_FIGURE, message='figure shown')
        with self.assertRaises(NoAlertPresentException):
            browser.driver.switch_to.alert.text
        self.assertEqual(browser.js('return document.querySelectorAll("img").length;'), 0)
        self.assertEqual(browser.console_errors(), [])


if __name__ == '__main__':
    if not (DRIVER and WATCH and DEMO_SHOP):
        raise SystemExit('LIVE_DRIVER, FUELCARD_WATCH and DEMO_SHOP name the programs')
    unittest.main(verbosity=2)
