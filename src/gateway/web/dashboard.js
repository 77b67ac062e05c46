// Ordrelay's dashboard: signs in with a gateway token once (the session
// lives in an HttpOnly cookie), reads the state, then follows the event
// WebSocket, asking it after a reconnect for what came after the last event
// seen, so no change is missed. Every action is a POST with the session's
// CSRF token. No inline script or style: the page's CSP forbids both.
'use strict';

const $ = (id) => document.getElementById(id);
const SCOPES = { read: 1, trade: 2, admin: 3 };
const TABLES = ['orders', 'executions', 'portfolio', 'account'];
const KEYED = { orders: true, executions: true };  // rows keyed by their first cell, the order id
const MAX_LOG = 500;
const POLL_MS = 1000;
const REFRESH_DELAY_MS = 120;
const REFRESH_MIN_GAP_MS = 400;
const RECENT_KEPT = 4000;

const S = {
  csrf: '', scope: '', name: '',
  running: false,
  seq: 0,              // the last event applied (or included in a snapshot)
  run: '',             // the run of the program that numbered the events
  tableVersion: 0,     // the version of the keyed tables we hold (0: none, ask whole)
  tableSeq: 0,         // the sequence the order and execution tables were read at
  tables: {},          // name -> {columns, rows}
  rowIndex: {},        // name -> Map(order id -> tr)
  rowData: {},         // name -> Map(order id -> the row's cells)
  shown: {},           // name -> the keyed table's rows in the order shown
  view: {},            // name -> the first row in the page
  rowHeight: {},       // name -> a row's height in pixels, once measured
  scrollFrame: {},     // name -> a pending animation frame
  sort: {},            // name -> {col, dir}
  recent: [],          // recent OrderChanged events, re-applied over an older snapshot
  ws: null, wsTimer: null, wsDelay: 300,
  pollTimer: null,
  refreshTimer: null, refreshing: false, refreshWanted: new Set(), lastRefresh: 0,
  fills: [],           // [ms, shares]
  netliq: [],
  connection: null,
  logCount: 0,
};

// --- helpers ---------------------------------------------------------------
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function two(n) { return String(n).padStart(2, '0'); }

function clock(ms) {
  if (!ms) return '–';
  const d = new Date(ms);
  return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}

function ago(ms) {
  if (!ms) return 'never';
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  if (s < 60) return clock(ms) + ' (' + s + ' s ago)';
  if (s < 3600) return clock(ms) + ' (' + Math.floor(s / 60) + ' min ago)';
  return clock(ms);
}

function allowed(scope) { return (SCOPES[S.scope] || 0) >= (SCOPES[scope] || 9); }

async function api(path, body) {
  const opts = { credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    opts.method = 'POST';
    opts.headers['Content-Type'] = 'application/json';
    if (S.csrf) opts.headers['X-CSRF-Token'] = S.csrf;
    opts.body = JSON.stringify(body);
  }
  let r;
  try {
    r = await fetch(path, opts);
  } catch (e) {
    return { status: 0, ok: false, body: { error: { message: 'the gateway cannot be reached' } } };
  }
  let data = null;
  try { data = await r.json(); } catch (e) { data = null; }
  if (r.status === 401 && S.running && path !== '/v1/dash/signin') signedOut('The session ended; sign in again.');
  return { status: r.status, ok: r.ok, body: data };
}

function errorText(res) {
  return (res.body && res.body.error && res.body.error.message) || ('HTTP ' + res.status);
}

// --- sign-in ---------------------------------------------------------------
function showSignIn(message) {
  $('app').hidden = true;
  $('signin').hidden = false;
  $('signin-error').textContent = message || '';
  $('token').focus();
}

async function signIn(ev) {
  ev.preventDefault();
  const token = $('token').value.trim();
  $('token').value = '';
  const res = await api('/v1/dash/signin', { token });
  if (!res.ok) {
    $('signin-error').textContent = errorText(res);
    return;
  }
  begin(res.body);
}

function signedOut(message) {
  S.running = false;
  S.csrf = '';
  if (S.ws) { S.ws.onclose = null; S.ws.close(); S.ws = null; }
  clearTimeout(S.wsTimer);
  clearInterval(S.pollTimer);
  clearTimeout(S.refreshTimer);
  showSignIn(message);
}

async function signOut() {
  await api('/v1/dash/signout', {});
  signedOut('Signed out.');
}

// --- start -----------------------------------------------------------------
async function begin(session) {
  // A new session may face a restarted program, whose events count from 1 again.
  S.seq = 0;
  S.run = '';
  S.tableSeq = 0;
  S.tableVersion = 0;
  S.recent = [];
  S.fills = [];
  S.csrf = session.csrf;
  S.scope = session.scope;
  S.name = session.name;
  S.running = true;
  $('signin').hidden = true;
  $('app').hidden = false;
  $('who-name').textContent = session.name + ' (' + session.scope + ')';
  for (const b of document.querySelectorAll('[data-scope]')) b.hidden = !allowed(b.dataset.scope);
  const ok = await loadAll();
  if (!ok) return;
  // What the journal of events still holds before the snapshot feeds the
  // fills chart and the connection's story (their tables are already read).
  openSocket(Math.max(0, S.seq - 5000));
  S.pollTimer = setInterval(poll, POLL_MS);
}

async function loadAll() {
  const res = await api('/v1/dash/state?tables=' + TABLES.join(',') + '&log=1');
  if (!res.ok) {
    if (res.status !== 401) setLink('The state cannot be read: ' + errorText(res), true);
    return false;
  }
  S.seq = Math.max(S.seq, res.body.seq);
  applyState(res.body, true);
  renderLog(res.body.log || []);
  performance.mark('ordrelay-state');
  return true;
}

// --- state ------------------------------------------------------------------
function applyState(st, withTables) {
  showConnection(st.connection);
  showGuard(st.guard.halted, st.guard.reason);
  showPacing(st.pacing);
  renderAlerts(st.alerts || []);
  S.netliq = st.netLiquidation || [];
  drawNetLiq();
  let missing = false;
  for (const name of Object.keys(st.tables || {})) {
    const t = st.tables[name];
    if (t.full) {
      S.tables[name] = { columns: t.columns, rows: t.rows };
    } else {
      // Only the rows changed since our version came, with every id in order.
      const known = S.rowData[name] || new Map();
      const changed = new Map(t.rows.map((r) => [r[0], r]));
      const rows = [];
      for (const id of t.ids) {
        const r = changed.get(id) || known.get(id);
        if (r) rows.push(r); else missing = true;
      }
      S.tables[name] = { columns: t.columns, rows };
    }
    renderTable(name);
  }
  // The keyed tables always come together: the version covers both.
  if (st.tables && st.tables.orders && st.tables.executions) {
    S.tableSeq = st.seq;
    S.tableVersion = missing ? 0 : st.tableVersion;  // a row we lack: read them whole
    if (missing) want('orders', 'executions');
  }
  if (withTables) reapplyRecent(st.seq);
}

function showConnection(c) {
  S.connection = c;
  setText($('connection'), c.text || ['Not connected', 'Connecting', 'Connected', 'Connected'][c.state] || 'Not connected');
  $('lamp').className = 'lamp s' + Math.min(2, c.state || 0);
  setText($('conn-since'), ago(c.since));
  setText($('conn-reconnects'), String(c.reconnectsToday));
  setText($('conn-last'), ago(c.lastMessage));
  const paper = $('paper');
  if (c.state >= 2 || c.paper) {
    setText(paper, c.paper ? 'PAPER' : 'LIVE');
    paper.className = 'badge ' + (c.paper ? 'paper' : 'live');
  } else {
    setText(paper, '');
    paper.className = 'badge';
  }
}

function showGuard(halted, reason) {
  const g = $('guard');
  g.classList.toggle('halted', !!halted);
  setText(g, halted ? 'HALTED: ' + (reason || 'new orders are refused') : 'New orders allowed');
  $('halt').disabled = !!halted;
  $('resume').disabled = !halted;
}

function showPacing(p) {
  $('pacing').textContent = p.waiting > 0
    ? p.waiting + ' requests waiting, about ' + Math.ceil(p.drainMs / 1000) + ' s to send'
    : '';
}

function setLink(text, down) {
  const l = $('link');
  setText(l, text);
  l.classList.toggle('down', !!down);
}

async function poll() {
  if (!S.running) return;
  const res = await api('/v1/dash/state?tables=portfolio,account');
  if (!res.ok) return;
  applyState(res.body, false);
  // Rows also leave without an event (the sweep of finished orders).
  const counts = res.body.rowCounts || {};
  for (const name of Object.keys(KEYED))
    if (S.tables[name] && counts[name] !== undefined && counts[name] !== S.tables[name].rows.length) want(name);
}

// --- tables -----------------------------------------------------------------
// The keyed tables grow with the day (tens of thousands of executions):
// the page holds only the rows around what is scrolled into view, between
// two spacer rows as tall as the rows left out. A browser keeps several
// kilobytes of native memory for every row laid out, so a table drawn whole
// grows the page without bound however little its script holds.
const OVERSCAN = 40;  // rows kept above and below those in view

function renderTable(name) {
  const t = S.tables[name];
  const table = $(name);
  if (!t || !table) return;
  const head = table.tHead;
  const sort = S.sort[name];
  if (head.dataset.cols !== t.columns.join('|') || head.dataset.sort !== JSON.stringify(sort || null)) {
    head.textContent = '';
    const tr = el('tr');
    t.columns.forEach((c, i) => {
      const th = el('th', c);
      th.dataset.col = String(i);
      if (sort && sort.col === i) th.className = sort.dir > 0 ? 'asc' : 'desc';
      tr.appendChild(th);
    });
    if (name === 'orders' && allowed('trade')) tr.appendChild(el('th', ''));
    head.appendChild(tr);
    head.dataset.cols = t.columns.join('|');
    head.dataset.sort = JSON.stringify(sort || null);
  }
  let rows = t.rows;
  if (sort) rows = sortedRows(rows, sort);
  if (!KEYED[name]) {
    patchRows(name, table.tBodies[0], rows, t.columns);
  } else {
    S.shown[name] = rows;
    S.rowData[name] = new Map(t.rows.map((r) => [r[0], r]));
    renderWindow(name);
  }
  const count = $(name + '-count');
  if (count) setText(count, '(' + t.rows.length + ')');
}

function sortedRows(rows, sort) {
  // Each cell's key once, not at every comparison.
  const keyed = rows.map((r) => [sortKey(r[sort.col]), r]);
  keyed.sort((a, b) => sort.dir * compareKeys(a[0], b[0]));
  return keyed.map((k) => k[1]);
}

// Numbers compare as numbers when both cells are numbers, else as text.
function sortKey(text) {
  const s = String(text);
  const n = /^\s*[-+]?[\d.,]+\s*$/.test(s) ? parseFloat(s) : NaN;
  return { n: isNaN(n) ? null : n, s };
}

const collator = new Intl.Collator();
function compareKeys(x, y) {
  if (x.n !== null && y.n !== null) return x.n - y.n;
  return collator.compare(x.s, y.s);
}

// The rows of a keyed table from `first` to `end` (not included), as they
// are seen from the table's scroll position.
function windowOf(name, total) {
  const table = $(name);
  const box = table.parentElement;
  const h = S.rowHeight[name] || 22;
  const seen = Math.ceil(box.clientHeight / h) + 1;
  const size = seen + 2 * OVERSCAN;
  const top = Math.floor(Math.max(0, box.scrollTop - table.tHead.offsetHeight) / h);
  const first = Math.max(0, Math.min(top - OVERSCAN, total - size));
  return [first, Math.min(total, first + size)];
}

function spacer(cls) {
  const tr = el('tr', null, 'spacer ' + cls);
  const td = el('td');
  td.colSpan = 99;
  tr.appendChild(td);
  return tr;
}

function renderWindow(name) {
  const rows = S.shown[name];
  const table = $(name);
  if (!rows || !table) return;
  const t = S.tables[name];
  const statusCol = t.columns.indexOf('Status');
  const body = table.tBodies[0];
  let above = body.firstChild, below = body.lastChild;
  if (!above || !above.classList.contains('above')) {
    body.textContent = '';
    above = body.appendChild(spacer('above'));
    below = body.appendChild(spacer('below'));
    S.rowIndex[name] = new Map();
  }
  const [first, end] = windowOf(name, rows.length);
  // Rows are kept by order id and only changed cells are written.
  const old = S.rowIndex[name];
  const index = new Map();
  let prev = above;
  for (let k = first; k < end; ++k) {
    const r = rows[k];
    let tr = index.has(r[0]) ? null : old.get(r[0]);
    if (tr) patchCells(tr, r, 1, statusCol);
    else tr = makeRow(name, r, t.columns, statusCol);
    if (!index.has(r[0])) index.set(r[0], tr);
    if (prev.nextSibling !== tr) body.insertBefore(tr, prev.nextSibling);
    prev = tr;
  }
  while (prev.nextSibling !== below) prev.nextSibling.remove();
  S.rowIndex[name] = index;
  S.view[name] = first;
  if (!S.rowHeight[name] && above.nextSibling !== below) {
    const h = above.nextSibling.getBoundingClientRect().height;
    if (h > 0) {
      S.rowHeight[name] = h;
      return renderWindow(name);  // the window sized by the real rows
    }
  }
  const h = S.rowHeight[name] || 22;
  const heightAbove = first * h + 'px', heightBelow = (rows.length - end) * h + 'px';
  if (above.firstChild.style.height !== heightAbove) above.firstChild.style.height = heightAbove;
  if (below.firstChild.style.height !== heightBelow) below.firstChild.style.height = heightBelow;
  above.hidden = first === 0;
  below.hidden = end === rows.length;
}

// Scrolling moves the window: at most once a frame.
function onScroll(name) {
  if (S.scrollFrame[name]) return;
  S.scrollFrame[name] = requestAnimationFrame(() => {
    S.scrollFrame[name] = 0;
    const rows = S.shown[name];
    if (rows && windowOf(name, rows.length)[0] !== S.view[name]) renderWindow(name);
  });
}

// A small table written in place, row by row: only the cells that changed.
function patchRows(name, body, rows, columns) {
  const statusCol = columns.indexOf('Status');
  let tr = body.firstChild;
  for (const r of rows) {
    if (tr && tr.children.length === r.length) {
      patchCells(tr, r, 0, statusCol);
      tr = tr.nextSibling;
    } else {
      const fresh = makeRow(name, r, columns, statusCol);
      if (tr) tr.replaceWith(fresh); else body.appendChild(fresh);
      tr = fresh.nextSibling;
    }
  }
  while (tr) { const next = tr.nextSibling; tr.remove(); tr = next; }
}

function patchCells(tr, r, from, statusCol) {
  for (let i = from; i < r.length; ++i) {
    const td = tr.children[i];
    if (td && setText(td, r[i]) && i === statusCol) td.className = 'st-' + r[i].replace(/\W/g, '');
  }
}

// Writes a cell's text into its one text node (no new node); true if it changed.
function setText(node, text) {
  const t = node.firstChild;
  if (t && t.nodeType === Node.TEXT_NODE && !t.nextSibling) {
    if (t.nodeValue === text) return false;
    t.nodeValue = text;
    return true;
  }
  if (node.textContent === text) return false;
  node.textContent = text;
  return true;
}

function makeRow(name, r, columns, statusCol) {
  const tr = el('tr');
  r.forEach((cell, i) => {
    const td = el('td');
    if (KEYED[name] && i === 0 && cell) {
      td.className = 'id';
      const a = el('a', cell);
      a.dataset.story = cell;
      td.appendChild(a);
    } else {
      td.textContent = cell;
    }
    if (i === statusCol) td.classList.add('st-' + cell.replace(/\W/g, ''));
    td.dataset.col = columns[i];
    tr.appendChild(td);
  });
  if (name === 'orders' && allowed('trade')) {
    const td = el('td');
    const cancel = el('button', 'Cancel', 'small');
    cancel.dataset.act = 'Cancel';
    cancel.dataset.id = r[0];
    const transmit = el('button', 'Transmit', 'small');
    transmit.dataset.act = 'Transmit';
    transmit.dataset.id = r[0];
    td.append(cancel, ' ', transmit);
    tr.appendChild(td);
  }
  if (KEYED[name]) tr.dataset.id = r[0];
  return tr;
}

function setCell(name, id, column, value) {
  const t = S.tables[name];
  if (!t) return false;
  const col = t.columns.indexOf(column);
  const row = S.rowData[name] && S.rowData[name].get(id);
  if (col < 0 || !row) return false;
  row[col] = value;
  // Only the rows in the window are in the page; the others show it when scrolled to.
  const tr = S.rowIndex[name] && S.rowIndex[name].get(id);
  const td = tr && tr.children[col];
  if (td && setText(td, value) && column === 'Status') td.className = 'st-' + value.replace(/\W/g, '');
  return true;
}

function patchOrder(ev) {
  const id = String(ev.OrderId);
  const known = setCell('orders', id, 'Status', ev.Status);
  setCell('orders', id, 'Last Error', ev.LastError);
  setCell('executions', id, 'Status', ev.Status);
  setCell('executions', id, 'Filled', String(ev.Filled));
  setCell('executions', id, 'Remaining', String(ev.Remaining));
  return known;
}

function reapplyRecent(seq) {
  for (const ev of S.recent) if (ev.seq > seq) patchOrder(ev);
}

// Rows come and go and cells beyond an event's fields change: the tables
// are read again shortly after a burst, at most every REFRESH_MIN_GAP_MS.
function want(...names) {
  for (const n of names) S.refreshWanted.add(n);
  if (S.refreshWanted.has('orders') || S.refreshWanted.has('executions')) {
    S.refreshWanted.add('orders');
    S.refreshWanted.add('executions');
  }
  if (S.refreshTimer || S.refreshing) return;
  // Big tables are read less often: about a millisecond for every ten rows.
  const rows = (S.tables.orders ? S.tables.orders.rows.length : 0) +
               (S.tables.executions ? S.tables.executions.rows.length : 0);
  const minGap = Math.max(REFRESH_MIN_GAP_MS, rows / 10);
  const gap = Math.max(REFRESH_DELAY_MS, S.lastRefresh + minGap - Date.now());
  S.refreshTimer = setTimeout(refresh, gap);
}

async function refresh() {
  S.refreshTimer = null;
  if (!S.running || S.refreshWanted.size === 0) return;
  const names = [...S.refreshWanted];
  S.refreshWanted.clear();
  S.refreshing = true;
  S.lastRefresh = Date.now();
  const res = await api('/v1/dash/state?tables=' + names.join(',') + '&after=' + S.tableVersion);
  S.refreshing = false;
  if (res.ok) applyState(res.body, true);
  else names.forEach((n) => S.refreshWanted.add(n));
  if (S.refreshWanted.size) want();
}

// --- events -----------------------------------------------------------------
function openSocket(since) {
  if (!S.running) return;
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(proto + '//' + location.host + '/v1/events?since=' + since +
                           (S.run ? '&run=' + encodeURIComponent(S.run) : ''));
  S.ws = ws;
  let expect = since;
  ws.onopen = () => {
    S.wsDelay = 300;
    setLink('Live', false);
  };
  ws.onmessage = (m) => {
    let ev;
    try { ev = JSON.parse(m.data); } catch (e) { return; }
    if (ev.seq > expect + 1 && expect > 0) {
      // The stream no longer held everything missed: read the tables again.
      want('orders', 'executions');
    }
    expect = Math.max(expect, ev.seq);
    if (ev.signal !== 'Reset' && ev.run) S.run = ev.run;
    onEvent(ev);
  };
  ws.onclose = async () => {
    if (S.ws !== ws || !S.running) return;
    S.ws = null;
    setLink('Live updates interrupted; catching up…', true);
    const res = await api('/v1/dash/state');
    if (!res.ok && res.status === 401) return;  // the sign-in is shown
    if (res.ok && res.body.seq < S.seq) {
      // The program started again: its events count afresh.
      if (!(await readAgain())) return;
    }
    S.wsTimer = setTimeout(() => openSocket(S.seq), S.wsDelay);
    S.wsDelay = Math.min(S.wsDelay * 2, 5000);
  };
}

// Everything read again, as for a new session: the events' numbers are another run's.
function readAgain() {
  S.seq = 0;
  S.tableSeq = 0;
  S.tableVersion = 0;
  S.recent = [];
  return loadAll();
}

function onEvent(ev) {
  if (ev.signal === 'Reset') {
    // The program started again since the events we saw: the gateway
    // numbers afresh and replays nothing of ours.
    S.run = ev.run;
    readAgain();
    return;
  }
  const fresh = ev.seq > S.seq;
  if (fresh) S.seq = ev.seq;
  switch (ev.signal) {
    case 'OrderChanged':
      if (ev.seq > S.tableSeq) {
        S.recent.push(ev);
        if (S.recent.length > RECENT_KEPT) S.recent.splice(0, S.recent.length - RECENT_KEPT);
        patchOrder(ev);
        want('orders', 'executions');
      }
      break;
    case 'ExecutionAdded':
      S.fills.push([fillTime(ev.Time), ev.Shares]);
      if (S.fills.length > 20000) S.fills.splice(0, S.fills.length - 20000);
      drawFills();
      if (ev.seq > S.tableSeq) want('executions', 'portfolio');
      break;
    case 'ConnectionChanged':
      storyLine(ev.Text);
      if (fresh) {
        showConnection(Object.assign({}, S.connection || {}, { state: ev.State, text: ev.Text, since: Date.now() }));
        want('orders', 'executions');
      }
      break;
    case 'Message':
      if (ev.seq > S.tableSeq || fresh) addLog({ time: Date.now(), code: ev.Code, text: ev.Text, highlighted: ev.Highlighted }, ev.seq);
      break;
    case 'GuardChanged':
      if (fresh) showGuard(ev.Halted, ev.Reason);
      break;
  }
}

function fillTime(text) {
  // TWS's "yyyymmdd  hh:mm:ss"; else the time it arrived.
  const m = /^(\d{4})(\d{2})(\d{2})\s+(\d{2}):(\d{2}):(\d{2})/.exec(text || '');
  if (!m) return Date.now();
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]).getTime();
}

function storyLine(text) {
  const li = el('li', clock(Date.now()) + '  ' + text);
  const list = $('connection-story');
  list.insertBefore(li, list.firstChild);
  while (list.children.length > 50) list.lastChild.remove();
}

// --- log, alerts ------------------------------------------------------------
function logRow(line) {
  const tr = el('tr', null, line.highlighted ? 'highlight' : '');
  tr.append(el('td', clock(line.time)), el('td', line.code ? String(line.code) : ''), el('td', line.text));
  if (line.highlighted) tr.title = 'highlighted';
  return tr;
}

let logSeq = 0;
function renderLog(lines) {
  const body = $('messages').tBodies[0];
  body.textContent = '';
  for (let i = lines.length - 1; i >= 0 && body.children.length < MAX_LOG; --i) body.appendChild(logRow(lines[i]));
  logSeq = S.seq;
}

function addLog(line, seq) {
  if (seq <= logSeq) return;
  logSeq = seq;
  const body = $('messages').tBodies[0];
  body.insertBefore(logRow(line), body.firstChild);
  while (body.children.length > MAX_LOG) body.lastChild.remove();
}

function renderAlerts(alerts) {
  const body = $('alerts').tBodies[0];
  const sig = alerts.length ? alerts.length + ':' + alerts[alerts.length - 1].time : '0';
  if (body.dataset.sig === sig) return;
  body.dataset.sig = sig;
  body.textContent = '';
  for (let i = alerts.length - 1; i >= 0; --i) {
    const a = alerts[i];
    const tr = el('tr', null, a.accepted ? '' : 'refused');
    tr.append(el('td', clock(a.time)), el('td', a.token), el('td', a.key),
      el('td', a.accepted ? 'Accepted' : 'Refused'), el('td', a.detail));
    body.appendChild(tr);
  }
}

// --- charts (plain SVG) -----------------------------------------------------
const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs, text) {
  const e = document.createElementNS(SVG, tag);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}

function frame(chart, lo, hi, t0, t1) {
  chart.textContent = '';
  chart.append(svg('line', { x1: 50, y1: 120, x2: 398, y2: 120, class: 'axis' }),
    svg('line', { x1: 50, y1: 4, x2: 50, y2: 120, class: 'axis' }),
    svg('text', { x: 2, y: 10 }, short(hi)), svg('text', { x: 2, y: 120 }, short(lo)),
    svg('text', { x: 50, y: 134 }, clock(t0)), svg('text', { x: 352, y: 134 }, clock(t1)));
}

function short(v) {
  return Math.round(v).toLocaleString();
}

function drawNetLiq() {
  const chart = $('netliq-chart');
  const pts = S.netliq;
  const sig = pts.length ? pts.length + ':' + pts[pts.length - 1][0] : '0';
  if (chart.dataset.sig === sig) return;
  chart.dataset.sig = sig;
  if (!pts.length) { chart.textContent = ''; chart.append(svg('text', { x: 150, y: 70 }, 'no value yet')); return; }
  let lo = Infinity, hi = -Infinity;
  for (const [, v] of pts) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  if (hi - lo < 1e-9) { const pad = Math.max(1, Math.abs(hi) * 0.001); hi += pad; lo -= pad; }
  const t0 = pts[0][0], t1 = Math.max(Date.now(), t0 + 1000);
  frame(chart, lo, hi, t0, t1);
  const x = (t) => 50 + (t - t0) / (t1 - t0) * 348;
  const y = (v) => 120 - (v - lo) / (hi - lo) * 114;
  let d = '';
  pts.forEach(([t, v], i) => { d += (i ? ' L' : 'M') + x(t).toFixed(1) + ' ' + y(v).toFixed(1); });
  d += ' L' + x(t1).toFixed(1) + ' ' + y(pts[pts.length - 1][1]).toFixed(1);
  chart.append(svg('path', { d, class: 'line' }));
}

// Drawn at most once a second: a burst of fills must not redraw it at every frame.
let fillsDrawn = 0;
function drawFills() {
  if (fillsDrawn) return;
  fillsDrawn = setTimeout(() => {
    fillsDrawn = 0;
    const chart = $('fills-chart');
    const f = S.fills;
    if (!f.length) { chart.textContent = ''; chart.append(svg('text', { x: 150, y: 70 }, 'no fills yet')); return; }
    let t0 = Infinity, t1 = -Infinity;
    for (const [t] of f) { t0 = Math.min(t0, t); t1 = Math.max(t1, t); }
    t1 = Math.max(t1, t0 + 60000);
    const buckets = 40, width = (t1 - t0) / buckets;
    const sums = new Array(buckets).fill(0);
    for (const [t, n] of f) sums[Math.min(buckets - 1, Math.floor((t - t0) / width))] += n;
    const hi = Math.max(1, ...sums);
    frame(chart, 0, hi, t0, t1);
    sums.forEach((n, i) => {
      if (!n) return;
      const h = n / hi * 114;
      chart.append(svg('rect', { x: (50 + i * 348 / buckets + 1).toFixed(1), y: (120 - h).toFixed(1),
        width: (348 / buckets - 2).toFixed(1), height: h.toFixed(1), class: 'bar' }));
    });
  }, 1000);
}

// --- actions ----------------------------------------------------------------
async function act(name, body, what) {
  const out = $('action-result');
  out.className = '';
  out.textContent = what + '…';
  const res = await api('/v1/dash/action/' + name, body);
  out.textContent = res.ok ? what + ': done' : what + ': ' + errorText(res);
  out.className = res.ok ? '' : 'bad';
  want('orders', 'executions');
}

async function showStory(id) {
  $('story-title').textContent = 'Order ' + id;
  $('story-lines').textContent = 'Reading the journal…';
  $('story-dialog').showModal();
  const res = await api('/v1/dash/order?id=' + encodeURIComponent(id));
  $('story-lines').textContent = res.ok
    ? (res.body.lines.length ? res.body.lines.join('\n') : 'The journal holds nothing of this order.')
    : errorText(res);
}

function wire() {
  $('signin-form').addEventListener('submit', signIn);
  $('signout').addEventListener('click', signOut);
  $('panic').addEventListener('click', () => {
    $('panic-confirm').value = '';
    $('panic-go').disabled = true;
    $('panic-dialog').showModal();
    $('panic-confirm').focus();
  });
  $('panic-confirm').addEventListener('input', () => { $('panic-go').disabled = $('panic-confirm').value !== 'PANIC'; });
  $('panic-dialog').addEventListener('close', () => {
    if ($('panic-dialog').returnValue === 'go' && $('panic-confirm').value === 'PANIC')
      act('PANIC', { Confirm: 'PANIC' }, 'PANIC');
  });
  $('halt').addEventListener('click', () => { $('halt-reason').value = ''; $('halt-dialog').showModal(); });
  $('halt-dialog').addEventListener('close', () => {
    if ($('halt-dialog').returnValue === 'go') act('Halt', { Reason: $('halt-reason').value }, 'Halt');
  });
  $('resume').addEventListener('click', () => act('Resume', {}, 'Resume'));
  for (const name of Object.keys(KEYED))
    $(name).parentElement.addEventListener('scroll', () => onScroll(name), { passive: true });
  for (const name of TABLES) {
    $(name).addEventListener('click', (e) => {
      const th = e.target.closest('th');
      if (th && th.dataset.col !== undefined) {
        const col = +th.dataset.col;
        const cur = S.sort[name];
        S.sort[name] = cur && cur.col === col ? (cur.dir > 0 ? { col, dir: -1 } : null) : { col, dir: 1 };
        renderTable(name);
        return;
      }
      const story = e.target.closest('[data-story]');
      if (story) return showStory(story.dataset.story);
      const b = e.target.closest('button[data-act]');
      if (b) act(b.dataset.act, { OrderId: b.dataset.id }, b.dataset.act + ' ' + b.dataset.id);
    });
  }
  setInterval(() => { if (S.connection && S.running) showConnection(S.connection); }, 1000);
}

async function boot() {
  wire();
  const res = await api('/v1/dash/session');
  if (res.ok) begin(res.body);
  else showSignIn('');
}

boot();
