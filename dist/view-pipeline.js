// The pipeline board: every tracked outreach thread as a card in the column
// of its status, sorted and filtered, with the domain ratings filled in the
// background.  A column draws its cards in slices as it is scrolled, so a
// board of thousands of threads opens as fast as one of a few dozen.
import { state, shared, callCommand, showToast, local, session, byId } from './state.js';
import { html, raw, setHtml } from './html.js';
import {
  OUTREACH_STATUSES,
  statusPill,
  potentialBadge,
  domainSummary,
  formatMoneyShort,
  formatShortDay,
  relativeDue,
  registrableDomain,
  breakable,
} from './formats.js';
import { registerView } from './registry.js';
import { fillDomainRatings } from './domain-ratings.js';
import { renderView } from './shell.js';

const SORT_KEY = 'tv-pipeline-sort';
// The filter text lives as long as the web view: a reload of the page keeps
// it, a new start of the program does not.
const FILTER_KEY = 'tv-pipeline-filter';
const SORTS = [
  ['terbaru', 'Terbaru diperbarui'],
  ['potensi', 'Potensi tertinggi'],
  ['populer', 'Paling populer'],
];
// Cards drawn per column at first and per step while it is scrolled.
const SLICE = 40;
// How close to a column's end (px) the next slice is drawn.
const AHEAD_PX = 600;

let rows = []; // the last list_outreach answer
let loaded = false;
let ticket = 0;
let filterText = session.get(FILTER_KEY) || '';
// Per status: the rows of the column as drawn, and how many are drawn.
let columns = new Map();
const drawn = new Map();

export function sortMode() {
  const v = local.get(SORT_KEY);
  return SORTS.some(([id]) => id === v) ? v : 'terbaru';
}

// ---- sorting and filtering ---------------------------------------------------------

function ratingOfRow(r) {
  return shared.domainCache.get(registrableDomain(r.contact_email)) || null;
}

// Rows with what the sort and the filter need, computed once per drawing.
function keyed(list) {
  return list.map((r) => {
    const info = ratingOfRow(r);
    const rated = info && !info.free_mail;
    const rank = info && info.tranco_rank !== null && info.tranco_rank !== undefined ? Number(info.tranco_rank) : NaN;
    return {
      r,
      info,
      score: rated ? Number(info.score) || 0 : -1,
      rank: Number.isFinite(rank) ? rank : Number.MAX_SAFE_INTEGER,
      updated: Number(r.updated_at) || 0,
    };
  });
}

function matches(r, needle) {
  if (!needle) return true;
  return [r.campaign, r.contact_email, r.contact_name, r.subject].some((v) =>
    String(v ?? '').toLowerCase().includes(needle),
  );
}

export function sortRows(items, mode) {
  const byUpdated = (a, b) => b.updated - a.updated;
  if (mode === 'potensi') return items.sort((a, b) => b.score - a.score || byUpdated(a, b));
  if (mode === 'populer') return items.sort((a, b) => a.rank - b.rank || b.score - a.score);
  return items.sort(byUpdated);
}

// ---- cards -------------------------------------------------------------------------

function followupPill(r) {
  if (r.bounced_at !== null && r.bounced_at !== undefined)
    return html`<span class="pill bounce" title="Alamat tidak menerima email">Bounce</span>`;
  if (r.auto_failed)
    return html`<span class="pill fu-failed" title="Follow-up otomatis gagal — buka menu Follow-up">FU${r.auto_next_step} gagal</span>`;
  if (r.auto_next_at !== null && r.auto_next_at !== undefined)
    return html`<span class="pill fu-auto" title="Follow-up otomatis">Auto FU${r.auto_next_step} · ${formatShortDay(r.auto_next_at)}</span>`;
  return null;
}

function card({ r, info }) {
  const summary = domainSummary(info);
  const price = r.price !== null && r.price !== undefined;
  const due = r.needs_followup
    ? html`<span class="pcard-due now">Follow-up sekarang</span>`
    : r.followup_due_at !== null && r.followup_due_at !== undefined
      ? html`<span class="pcard-due">Follow-up ${relativeDue(r.followup_due_at)}</span>`
      : null;
  return html`<article class="pcard" data-open="${r.last_message_id ?? ''}" data-thread="${r.thread_key}"><div class="pcard-top">${potentialBadge(info)}<span class="pcard-name" title="${r.contact_name || r.contact_email}">${r.contact_name || breakable(r.contact_email)}</span></div><div class="pcard-subject" title="${r.subject}">${r.subject || '(tanpa subjek)'}</div>${summary && html`<div class="pcard-domain">${summary}</div>`}<div class="pcard-foot">${r.campaign && html`<span class="chip small" title="${r.campaign}">${r.campaign}</span>`}${price && html`<span class="chip small price">${formatMoneyShort(r.price)}</span>`}${followupPill(r)}${due}</div></article>`;
}

// ---- the board ---------------------------------------------------------------------

function group() {
  const needle = filterText.trim().toLowerCase();
  const items = sortRows(
    keyed(rows.filter((r) => matches(r, needle))),
    sortMode(),
  );
  const out = new Map(OUTREACH_STATUSES.map((s) => [s, []]));
  for (const it of items) {
    const col = out.get(it.r.status);
    if (col) col.push(it);
  }
  return out;
}

function columnCards(status) {
  const list = columns.get(status) || [];
  if (!list.length) return html`<p class="col-empty">Kosong</p>`;
  return list.slice(0, drawn.get(status) || SLICE).map(card);
}

// Draws the board from `rows`.  With `fresh` the columns start again at the
// top; otherwise each keeps its drawn cards and its scroll position (a
// redraw for new ratings must not move what the user looks at).
function drawBoard(fresh) {
  const board = byId('pipeline-board');
  if (!board) return;
  const started = performance.now();
  const scroll = new Map();
  if (!fresh) board.querySelectorAll('[data-col-cards]').forEach((el) => scroll.set(el.dataset.colCards, el.scrollTop));
  columns = group();
  for (const s of OUTREACH_STATUSES) {
    const n = columns.get(s).length;
    drawn.set(s, fresh ? Math.min(n, SLICE) : Math.min(n, Math.max(drawn.get(s) || 0, SLICE)));
  }
  setHtml(
    board,
    OUTREACH_STATUSES.map(
      (s) =>
        html`<section class="col${columns.get(s).length ? '' : ' folded'}" data-col="${s}"><header class="col-head">${statusPill(s)}<span class="col-count">${columns.get(s).length}</span></header><div class="col-cards" data-col-cards="${s}">${columnCards(s)}</div></section>`,
    ),
  );
  if (!fresh) board.querySelectorAll('[data-col-cards]').forEach((el) => (el.scrollTop = scroll.get(el.dataset.colCards) || 0));
  board.querySelectorAll('[data-col-cards]').forEach(fillColumn);
  performance.measure('tv-pipeline-draw', { start: started, end: performance.now() });
}

// Draws the next slices of a column while its end is near the visible part.
function fillColumn(el) {
  // A column that is not laid out has no visible part to fill.
  if (!el.clientHeight) return;
  const status = el.dataset.colCards;
  const list = columns.get(status) || [];
  let n = drawn.get(status) || 0;
  while (n < list.length && el.scrollTop + el.clientHeight + AHEAD_PX >= el.scrollHeight) {
    const next = Math.min(list.length, n + SLICE);
    el.insertAdjacentHTML('beforeend', String(html`${list.slice(n, next).map(card)}`));
    n = next;
    drawn.set(status, n);
  }
}

function redrawBoard() {
  if (state.view === 'pipeline') drawBoard(false);
}

function head() {
  const sort = sortMode();
  return html`<div class="page-head"><h1>Pipeline outreach</h1><div class="page-tools"><label class="inline-field"><span>Urutkan</span><select id="pipeline-sort">${SORTS.map(
    ([id, label]) => html`<option value="${id}"${id === sort ? raw(' selected') : ''}>${label}</option>`,
  )}</select></label><input type="search" id="pipeline-filter" class="filter-input" placeholder="Filter kontak / domain…" value="${filterText}"><button type="button" class="btn primary" data-action="compose-outreach">Outreach baru</button></div></div>`;
}

function wire(page) {
  const sort = page.querySelector('#pipeline-sort');
  sort.addEventListener('change', () => {
    local.set(SORT_KEY, sort.value);
    drawBoard(true);
  });
  const filter = page.querySelector('#pipeline-filter');
  filter.addEventListener('input', () => {
    filterText = filter.value;
    session.set(FILTER_KEY, filterText);
    drawBoard(true);
  });
  const board = page.querySelector('#pipeline-board');
  // Scroll events do not bubble: the board listens in the capture phase.
  board.addEventListener(
    'scroll',
    (ev) => {
      const el = ev.target;
      if (el instanceof Element && el.matches('[data-col-cards]')) fillColumn(el);
    },
    true,
  );
}

// Draws the page, keeping its head (and the filter being typed in) when it
// is already shown, then loads the records again.
export async function renderPipeline(main) {
  const mine = ++ticket;
  const started = performance.now();
  let page = main.querySelector('[data-page="pipeline"]');
  if (!page) {
    setHtml(
      main,
      html`<div class="page board-page" data-page="pipeline">${head()}<div class="board" id="pipeline-board"></div></div>`,
    );
    page = main.querySelector('[data-page="pipeline"]');
    wire(page);
    if (loaded) drawBoard(true);
  }
  let list;
  try {
    list = await callCommand('list_outreach', {});
  } catch (e) {
    if (mine === ticket) showToast(e.message, true);
    return;
  }
  if (mine !== ticket || state.view !== 'pipeline' || !page.isConnected) return;
  rows = Array.isArray(list) ? list : [];
  const fresh = !loaded;
  loaded = true;
  drawBoard(fresh);
  performance.measure('tv-pipeline-render', { start: started, end: performance.now() });
  fillDomainRatings(rows, redrawBoard);
}

registerView('pipeline', {
  render: renderPipeline,
  // New mail can be a prospect's answer, which moves its record.
  on: {
    synced: (n) => n > 0 && renderView(),
    'background-mail': () => renderView(),
  },
});
