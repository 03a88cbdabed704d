// The live page: renders /api/v1/state's shape, then follows /events; when
// the stream fails it reads /api/v1/state every 5 s until the stream is back.
// Every text from the watcher goes into the page as text (textContent and
// attributes), never as markup.
'use strict';

(() => {
  const SVG = 'http://www.w3.org/2000/svg';
  const POLL_MS = 5000;
  const STREAM_RETRY_MS = 15000;
  const LIST_LENGTH = 50;
  const SPARK_SLOTS = 64;
  const EVENT_KINDS = ['check', 'change', 'failure', 'recovery', 'in_stock', 'out_of_stock'];
  const STATE_LABELS = {
    in_stock: 'In stock',
    out_of_stock: 'Out of stock',
    failing: 'Failing',
    unchecked: 'Not yet checked',
  };
  const FAILED = new Set(['no_answer', 'http_error', 'no_figure']);

  const view = {
    items: new Map(),      // index -> item as the state JSON gives it
    rows: new Map(),       // index -> {row, cells..., chartRow}
    thresholds: new Map(), // index -> in-stock threshold seen in events
    recent: new Map(),     // index -> {stock: [], outcome: []}, its last checks, oldest first
    recentUpTo: 0,         // the last event id the last checks above hold
    events: [],            // the event list, newest first
    eventIds: new Set(),
    running: true,
    mode: 'connecting',
  };
  let stream = null;
  let pollTimer = null;
  let retryTimer = null;
  let alerts = null; // {audio} once the person asked for alerts

  const $ = (id) => document.getElementById(id);

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function svgElement(tag, attributes) {
    const node = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
    return node;
  }

  // ---- times ----

  function millis(text) {
    const ms = text ? Date.parse(text) : NaN;
    return Number.isNaN(ms) ? null : ms;
  }

  function relative(ms) {
    const seconds = Math.max(0, Math.round((Date.now() - ms) / 1000));
    if (seconds < 5) return 'just now';
    if (seconds < 60) return `${seconds} s ago`;
    const minutes = Math.floor(seconds / 60);
    if (minutes < 60) return `${minutes} min ago`;
    const hours = Math.floor(minutes / 60);
    if (hours < 48) return `${hours} h ${minutes % 60} min ago`;
    return `${Math.floor(hours / 24)} days ago`;
  }

  function exact(ms) {
    return new Date(ms).toLocaleString(undefined, {
      year: 'numeric', month: '2-digit', day: '2-digit',
      hour: '2-digit', minute: '2-digit', second: '2-digit',
    });
  }

  // A <time> that keeps saying how long ago; the exact time on hover.
  function setTime(node, text) {
    const ms = millis(text);
    if (ms === null) {
      node.textContent = '—';
      node.removeAttribute('datetime');
      node.removeAttribute('title');
      delete node.dataset.ms;
      return;
    }
    node.dateTime = text;
    node.title = exact(ms);
    node.dataset.ms = String(ms);
    node.textContent = relative(ms);
  }

  function refreshTimes() {
    for (const node of document.querySelectorAll('time[data-ms]')) {
      node.textContent = relative(Number(node.dataset.ms));
    }
  }

  // ---- texts ----

  function stockText(item) {
    switch (item.outcome) {
      case null:
      case undefined: return {text: '—', known: false};
      case 'stock': return {text: String(item.stock), known: true};
      case 'figure': return {text: item.figure === null ? '' : item.figure, known: true};
      case 'no_figure': return {text: 'no figure', known: false};
      case 'http_error': return {text: `HTTP ${item.status}`, known: false};
      case 'no_answer': return {text: item.reason ? `no answer (${item.reason})` : 'no answer', known: false};
      default: return {text: String(item.outcome), known: false};
    }
  }

  function figureOf(outcome, figure, stock, status) {
    if (outcome === 'stock') return `stock ${stock}`;
    if (outcome === 'figure') return `figure “${figure === null ? '' : figure}”`;
    if (outcome === 'no_figure') return 'an answer without a figure';
    if (outcome === 'http_error') return status ? `HTTP ${status}` : 'an HTTP error';
    if (outcome === 'no_answer') return 'no answer';
    return '';
  }

  function eventText(event) {
    const now = figureOf(event.outcome, event.figure, event.stock, event.status);
    const reason = event.reason ? ` (${event.reason})` : '';
    switch (event.kind) {
      case 'change': {
        const before = event.previous_outcome
          ? figureOf(event.previous_outcome, event.previous, event.previous_stock, null)
          : null;
        return before ? `${now}, was ${before}` : `${now}, first check`;
      }
      case 'failure':
        return `${now}${reason}` + (event.failures_in_row > 1 ? `, ${event.failures_in_row} in a row` : '');
      case 'recovery':
        return `${now} after ${event.failures_in_row} failed check${event.failures_in_row === 1 ? '' : 's'}`;
      case 'in_stock': return `${now}, at or above ${event.in_stock_at}`;
      case 'out_of_stock': return `${now}, below ${event.in_stock_at}`;
      default: return now;
    }
  }

  const KIND_LABELS = {
    check: 'check', change: 'change', failure: 'failure', recovery: 'recovery',
    in_stock: 'in stock', out_of_stock: 'out of stock',
  };

  // ---- the header ----

  function setMode(mode) {
    view.mode = mode;
    const live = $('live');
    const shown = view.running ? mode : 'stopped';
    live.className = `live ${shown === 'live' ? 'live-stream' : shown}`;
    const texts = {
      connecting: 'connecting',
      live: 'live',
      polling: 'polling every 5 s',
      offline: 'offline',
      stopped: 'watcher stopped',
    };
    $('live-text').textContent = texts[shown] || shown;
    const notice = $('notice');
    let message = '';
    if (!view.running) message = 'The watcher has stopped; these are its last results.';
    else if (mode === 'polling') message = 'Live updates are unavailable; reading the state every 5 seconds instead.';
    else if (mode === 'offline') message = 'The watcher cannot be reached; trying again every 5 seconds.';
    notice.textContent = message;
    notice.hidden = message === '';
  }

  function renderCounts() {
    const counts = {in_stock: 0, out_of_stock: 0, failing: 0, unchecked: 0};
    for (const item of view.items.values()) counts[item.state] = (counts[item.state] || 0) + 1;
    for (const [state, count] of Object.entries(counts)) {
      const node = $(`count-${state}`);
      if (node) node.textContent = String(count);
    }
    const inStock = counts.in_stock;
    document.title = inStock > 0 ? `(${inStock} in stock) fuelcard-watch` : 'fuelcard-watch';
  }

  // ---- rows ----

  function cell(row, label, className) {
    const td = element('td', className);
    td.dataset.label = label;
    row.append(td);
    return td;
  }

  function makeRow(index) {
    const row = element('tr', 'item');
    row.dataset.index = String(index);
    const head = element('th');
    head.scope = 'row';
    const name = element('button', 'name');
    name.type = 'button';
    name.setAttribute('aria-expanded', 'false');
    name.setAttribute('aria-controls', `chart-${index}`);
    const ids = element('span', 'ids');
    head.append(name, ids);
    row.append(head);
    const stock = cell(row, 'Stock', 'stock');
    const badgeCell = cell(row, 'State');
    const badge = element('span', 'badge');
    badgeCell.append(badge);
    const checkCell = cell(row, 'Last check', 'when');
    const checked = element('time');
    checkCell.append(checked);
    const changeCell = cell(row, 'Last change', 'when');
    const changed = element('time');
    changeCell.append(changed);
    const tally = cell(row, 'Checks / failures', 'tally');
    const error = cell(row, 'Last error', 'error');
    const sparkCell = cell(row, 'Last 64 checks', 'spark-cell');
    const spark = svgElement('svg', {class: 'spark', viewBox: `0 0 ${SPARK_SLOTS * 2} 26`, role: 'img'});
    sparkCell.append(spark);

    const chartRow = element('tr', 'chart-row');
    chartRow.id = `chart-${index}`;
    chartRow.hidden = true;
    const chartCell = element('td');
    chartCell.colSpan = 8;
    chartRow.append(chartCell);

    const parts = {row, name, ids, stock, badge, checked, changed, tally, error, spark, chartRow, chartCell};
    name.addEventListener('click', (e) => {
      e.stopPropagation();
      toggleChart(index);
    });
    row.addEventListener('click', () => toggleChart(index));
    return parts;
  }

  function renderSpark(svg, item) {
    while (svg.firstChild) svg.firstChild.remove();
    const recent = view.recent.get(item.index) || {stock: [], outcome: []};
    const stocks = recent.stock;
    const outcomes = recent.outcome;
    const threshold = view.thresholds.get(item.index) || 1;
    const offset = SPARK_SLOTS - stocks.length;
    let top = 1;
    for (const value of stocks) if (typeof value === 'number' && value > top) top = value;
    svg.append(svgElement('line', {class: 'base', x1: 0, y1: 25.5, x2: SPARK_SLOTS * 2, y2: 25.5}));
    let inCount = 0;
    let failCount = 0;
    stocks.forEach((value, i) => {
      const outcome = outcomes[i];
      let height;
      let kind;
      if (FAILED.has(outcome)) {
        height = 26;
        kind = 'bar-fail';
        failCount += 1;
      } else if (typeof value === 'number') {
        height = 3 + Math.round((23 * Math.max(0, value)) / top);
        kind = value >= threshold ? 'bar-in' : 'bar-out';
        if (value >= threshold) inCount += 1;
      } else {
        height = 12;
        kind = 'bar-other';
      }
      svg.append(svgElement('rect', {
        class: kind, x: (offset + i) * 2, y: 26 - height, width: 1.6, height,
      }));
    });
    const last = stocks.length ? stocks[stocks.length - 1] : null;
    svg.setAttribute('aria-label', stocks.length
      ? `${stocks.length} checks: ${inCount} in stock, ${failCount} failed` +
        (typeof last === 'number' ? `, last ${last}` : '')
      : 'no checks yet');
  }

  function renderRow(item) {
    let parts = view.rows.get(item.index);
    const tbody = $('rows');
    if (!parts) {
      parts = makeRow(item.index);
      view.rows.set(item.index, parts);
      // Rows stay in the order of the watcher's items.
      const after = [...view.rows.keys()].filter((i) => i > item.index).sort((a, b) => a - b)[0];
      const before = after === undefined ? null : view.rows.get(after).row;
      tbody.insertBefore(parts.row, before);
      tbody.insertBefore(parts.chartRow, before);
    }
    parts.row.className = `item state-${item.state}`;
    parts.name.textContent = item.item;
    parts.ids.textContent = `${item.product} · ${item.inventory}`;
    const stock = stockText(item);
    parts.stock.textContent = stock.text;
    parts.stock.title = stock.text;
    parts.stock.classList.toggle('unknown', !stock.known);
    parts.stock.classList.toggle('figure', item.outcome === 'figure');
    parts.badge.className = `badge ${item.state}`;
    parts.badge.textContent = STATE_LABELS[item.state] || item.state;
    setTime(parts.checked, item.time);
    setTime(parts.changed, item.last_change);
    parts.tally.textContent = '';
    parts.tally.append(String(item.checks), ' / ');
    parts.tally.append(element('span', item.failures > 0 ? 'failures' : 'muted', item.failures));
    parts.error.textContent = '';
    if (item.last_error) {
      parts.error.append(element('span', 'text', item.last_error));
      const when = element('time');
      setTime(when, item.last_error_time);
      parts.error.append(when);
    } else {
      parts.error.append(element('span', 'muted', 'none'));
    }
    renderSpark(parts.spark, item);
  }

  // ---- the stock chart of the last 24 h ----

  function toggleChart(index) {
    const parts = view.rows.get(index);
    if (!parts) return;
    const open = parts.chartRow.hidden;
    parts.chartRow.hidden = !open;
    parts.name.setAttribute('aria-expanded', String(open));
    if (open) loadChart(index);
  }

  function chartMessage(parts, text) {
    parts.chartCell.textContent = '';
    parts.chartCell.append(element('p', 'chart-message', text));
  }

  async function loadChart(index) {
    const parts = view.rows.get(index);
    const item = view.items.get(index);
    if (!parts || !item) return;
    chartMessage(parts, 'Loading the last 24 hours…');
    try {
      const query = new URLSearchParams({item: item.item, since: '24h', points: '600'});
      const answer = await fetch(`/api/v1/history?${query}`, {cache: 'no-store', credentials: 'same-origin'});
      const body = await answer.json();
      if (!answer.ok) {
        chartMessage(parts, body && body.error ? body.error : `The history could not be read (HTTP ${answer.status}).`);
        return;
      }
      drawChart(parts, body, item);
    } catch (error) {
      chartMessage(parts, 'The history could not be read.');
    }
  }

  // Steps from the columns: each state holds until the next; a column's
  // lowest and highest stock become a vertical stroke, so no spike is lost.
  function drawChart(parts, history, item) {
    const columns = history.columns || [];
    const start = history.since_ms;
    const end = history.until_ms;
    if (!columns.length && !history.before) {
      chartMessage(parts, `No change of ${item.item} in the last 24 hours.`);
      return;
    }
    // Drawn at the size it is shown, so the labels keep their shape.
    const width = Math.max(320, Math.round(parts.chartCell.clientWidth - 24));
    const height = 220;
    const left = 44;
    const right = 12;
    const topPad = 12;
    const bottom = 26;
    let top = 1;
    const consider = (value) => { if (typeof value === 'number' && value > top) top = value; };
    if (history.before && typeof history.before.stock === 'number') consider(history.before.stock);
    for (const column of columns) consider(column.max);
    top = Math.ceil(top * 1.1);
    const x = (ms) => left + ((ms - start) / Math.max(1, end - start)) * (width - left - right);
    const y = (value) => topPad + (1 - value / top) * (height - topPad - bottom);

    const svg = svgElement('svg', {class: 'chart', viewBox: `0 0 ${width} ${height}`, role: 'img'});
    svg.setAttribute('aria-label', `Stock of ${item.item} over the last 24 hours, ${columns.length} points`);
    for (const fraction of [0, 0.5, 1]) {
      const value = Math.round(top * fraction);
      svg.append(svgElement('line', {class: 'grid', x1: left, x2: width - right, y1: y(value), y2: y(value)}));
      const label = svgElement('text', {class: 'axis', x: left - 6, y: y(value) + 4, 'text-anchor': 'end'});
      label.textContent = String(value);
      svg.append(label);
    }
    for (let hours = 0; hours <= 24; hours += 6) {
      const ms = start + hours * 3600 * 1000;
      const label = svgElement('text', {class: 'axis', x: x(ms), y: height - 8,
        'text-anchor': hours === 0 ? 'start' : hours === 24 ? 'end' : 'middle'});
      label.textContent = new Date(ms).toLocaleTimeString(undefined, {hour: '2-digit', minute: '2-digit'});
      svg.append(label);
    }

    let path = '';
    let level = null;
    const to = (ms, state) => {
      if (state.unwatched) {
        // Nobody watched from here on: the line ends without a mark.
        if (level !== null) path += ` H${x(ms).toFixed(1)}`;
        level = null;
        return;
      }
      if (state.failed) {
        if (level !== null) path += ` H${x(ms).toFixed(1)}`;
        level = null;
        svg.append(svgElement('rect', {class: 'fail', x: x(ms) - 1, y: height - bottom - 6, width: 2, height: 6}));
        return;
      }
      if (level === null) path += ` M${x(ms).toFixed(1)},${y(state.stock).toFixed(1)}`;
      else path += ` H${x(ms).toFixed(1)} V${y(state.stock).toFixed(1)}`;
      level = state.stock;
    };
    if (history.before) to(start, history.before);
    for (const column of columns) {
      to(column.first_ms, column.first);
      if (column.min !== null && column.max !== null && column.max > column.min) {
        const mid = x((column.first_ms + column.last_ms) / 2);
        svg.append(svgElement('line', {class: 'range', x1: mid, x2: mid, y1: y(column.min), y2: y(column.max)}));
      }
      if (column.failed && !column.first.failed && !column.last.failed) {
        svg.append(svgElement('rect', {class: 'fail', x: x(column.first_ms) - 1, y: height - bottom - 6, width: 2, height: 6}));
      }
      to(column.last_ms, column.last);
    }
    if (level !== null) path += ` H${x(end).toFixed(1)}`;
    svg.append(svgElement('path', {class: 'line', d: path.trim() || 'M0,0'}));
    parts.chartCell.textContent = '';
    parts.chartCell.append(svg);
  }

  // ---- the event list ----

  function addEvent(event, announce) {
    if (event.kind === 'check' || view.eventIds.has(event.id)) return;
    view.eventIds.add(event.id);
    view.events.unshift(event);
    view.events.sort((a, b) => b.id - a.id);
    while (view.events.length > LIST_LENGTH) view.eventIds.delete(view.events.pop().id);
    renderEvents();
    if (announce && event.kind === 'in_stock') alertInStock(event);
  }

  function renderEvents() {
    const list = $('events');
    list.textContent = '';
    for (const event of view.events) {
      const li = element('li', `event kind-${event.kind}`);
      const when = element('time', 'when');
      const ms = millis(event.time);
      if (ms !== null) {
        when.dateTime = event.time;
        when.title = exact(ms);
        when.textContent = new Date(ms).toLocaleTimeString(undefined, {hour: '2-digit', minute: '2-digit', second: '2-digit'});
      }
      li.append(when, element('span', `kind ${event.kind}`, KIND_LABELS[event.kind] || event.kind),
        element('span', 'item-name', event.item), element('span', 'what', eventText(event)));
      list.append(li);
    }
    $('no-events').hidden = view.events.length > 0;
  }

  // ---- alerts ----

  function beep() {
    if (!alerts || !alerts.audio) return;
    const audio = alerts.audio;
    const at = audio.currentTime;
    for (const [offset, pitch] of [[0, 880], [0.18, 1320]]) {
      const tone = audio.createOscillator();
      const gain = audio.createGain();
      tone.frequency.value = pitch;
      gain.gain.setValueAtTime(0.0001, at + offset);
      gain.gain.exponentialRampToValueAtTime(0.2, at + offset + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, at + offset + 0.16);
      tone.connect(gain).connect(audio.destination);
      tone.start(at + offset);
      tone.stop(at + offset + 0.17);
    }
  }

  function alertInStock(event) {
    if (!alerts) return;
    beep();
    if ('Notification' in window && Notification.permission === 'granted') {
      const stock = event.stock === null ? event.figure : event.stock;
      new Notification(`${event.item} is in stock`, {body: `Stock ${stock}`, tag: `fuelcard-${event.index}`});
    }
  }

  async function enableAlerts() {
    const button = $('alerts');
    if (alerts) {
      alerts = null;
      button.setAttribute('aria-pressed', 'false');
      button.textContent = 'Alert me when in stock';
      return;
    }
    const AudioContextType = window.AudioContext || window.webkitAudioContext;
    alerts = {audio: AudioContextType ? new AudioContextType() : null};
    if ('Notification' in window && Notification.permission === 'default') {
      try { await Notification.requestPermission(); } catch (error) { /* the sound still plays */ }
    }
    button.setAttribute('aria-pressed', 'true');
    button.textContent = 'Alerts on';
  }

  // ---- state and events ----

  // The snapshot and a state read with ?recent=1 give an item's last checks;
  // each check event after that adds its own.
  function keepRecent(item) {
    if (!item.recent || !Array.isArray(item.recent.stock) || !Array.isArray(item.recent.outcome)) return;
    view.recent.set(item.index, {stock: item.recent.stock.slice(-SPARK_SLOTS),
                                 outcome: item.recent.outcome.slice(-SPARK_SLOTS)});
  }

  function addRecent(event) {
    if (typeof event.index !== 'number' || !(event.id > view.recentUpTo)) return;
    const recent = view.recent.get(event.index) || {stock: [], outcome: []};
    recent.stock.push(typeof event.stock === 'number' ? event.stock : null);
    recent.outcome.push(event.outcome);
    if (recent.stock.length > SPARK_SLOTS) {
      recent.stock.shift();
      recent.outcome.shift();
    }
    view.recent.set(event.index, recent);
  }

  function applyItem(item) {
    if (!item || typeof item.index !== 'number') return;
    keepRecent(item);
    view.items.set(item.index, item);
    renderRow(item);
  }

  function applyState(state) {
    view.running = state.running !== false;
    if (typeof state.last_event_id === 'number') view.recentUpTo = state.last_event_id;
    for (const item of state.items || []) applyItem(item);
    renderCounts();
    for (const event of state.events || []) addEvent(event, false);
    $('version').textContent = state.version ? `fuelcard-watch ${state.version}` : '';
    const started = millis(state.started);
    $('started').textContent = started === null ? '' : `· running since ${exact(started)}`;
  }

  function applyEvent(event) {
    if (typeof event.in_stock_at === 'number') view.thresholds.set(event.index, event.in_stock_at);
    // Every check gives one check event; the others of the same check follow it.
    if (event.kind === 'check') addRecent(event);
    if (event.state) applyItem(event.state);
    renderCounts();
    addEvent(event, true);
  }

  // Polling notices a change to in stock by comparing with what it saw last.
  function applyPolledState(state) {
    const before = new Map([...view.items].map(([index, item]) => [index, item.state]));
    applyState(state);
    for (const item of state.items || []) {
      if (item.state === 'in_stock' && before.has(item.index) && before.get(item.index) !== 'in_stock') {
        alertInStock({item: item.item, stock: item.stock, figure: item.figure, index: item.index});
      }
    }
  }

  async function poll() {
    try {
      const answer = await fetch('/api/v1/state?recent=1', {cache: 'no-store', credentials: 'same-origin'});
      if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
      applyPolledState(await answer.json());
      if (view.mode !== 'live') setMode('polling');
    } catch (error) {
      if (view.mode !== 'live') setMode('offline');
    }
  }

  function startPolling() {
    if (pollTimer !== null) return;
    poll();
    pollTimer = setInterval(poll, POLL_MS);
  }

  function stopPolling() {
    if (pollTimer === null) return;
    clearInterval(pollTimer);
    pollTimer = null;
  }

  function connect() {
    retryTimer = null;
    if (!('EventSource' in window)) {
      setMode('polling');
      startPolling();
      return;
    }
    stream = new EventSource('/events');
    // A reconnect that resumes after the last event seen gets no snapshot.
    stream.addEventListener('open', () => {
      stopPolling();
      setMode('live');
    });
    stream.addEventListener('snapshot', (message) => {
      applyState(JSON.parse(message.data));
      stopPolling();
      setMode('live');
    });
    for (const kind of EVENT_KINDS) {
      stream.addEventListener(kind, (message) => applyEvent(JSON.parse(message.data)));
    }
    stream.addEventListener('error', () => {
      // The browser retries a dropped stream by itself; a refused one
      // (an error status) is closed for good, so try again later.
      setMode('polling');
      startPolling();
      if (stream && stream.readyState === EventSource.CLOSED) {
        stream = null;
        if (retryTimer === null) retryTimer = setTimeout(connect, STREAM_RETRY_MS);
      }
    });
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('alerts').addEventListener('click', enableAlerts);
    if (!('Notification' in window) && !(window.AudioContext || window.webkitAudioContext)) {
      $('alerts').hidden = true;
    }
    renderEvents();
    setMode('connecting');
    connect();
    setInterval(refreshTimes, 1000);
  });
})();
