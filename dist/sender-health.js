// The sender-health rows of the settings dialog: one row per account with
// the SPF, DKIM and DMARC verdicts of its sending domain, the advice for
// each, and the check itself (cached by the back end for 7 days; the
// buttons always ask afresh).
import { state, callCommand, byId } from './state.js';
import { html, setHtml } from './html.js';
import { relativePast } from './formats.js';
import { onClick } from './registry.js';

const MARKS = { ok: '✓', warn: '!', bad: '✕' };
const ITEMS = [
  ['spf', 'SPF'],
  ['dkim', 'DKIM'],
  ['dmarc', 'DMARC'],
];

// Accounts whose "Detail" part the user left open, so a new check keeps it
// open.
const openDetails = new Set();

const rowEl = (accountId) => document.querySelector(`[data-auth-row="${CSS.escape(String(accountId))}"]`);

function pending(account) {
  return html`<div class="auth-head"><span class="auth-email">${account.email}</span><span class="spacer"></span><button type="button" class="btn small" data-auth-check="${account.id}">Cek</button></div><p class="hint auth-hint">Belum dicek</p>`;
}

// The rows, before anything is known.
export function senderHealthRows(accounts) {
  if (!accounts.length) return html`<p class="hint">Belum ada akun.</p>`;
  return accounts.map((a) => html`<div class="auth-row" data-auth-row="${a.id}">${pending(a)}</div>`);
}

function pill(name, item) {
  const status = item && typeof item.status === 'string' ? item.status : 'unknown';
  const mark = MARKS[status] || '?';
  const cls = MARKS[status] ? status : 'unknown';
  return html`<span class="pill auth-pill auth-${cls}" title="${(item && item.summary) || ''}">${name} ${mark}</span>`;
}

function detailItem(name, item) {
  const it = item || {};
  return html`<div class="auth-item"><div class="auth-item-head">${name} — ${it.summary || ''}</div>${
    it.record && html`<code class="auth-record">${it.record}</code>`
  }${
    it.fix &&
    html`<div class="auth-fix"><span>Perbaikan:</span> <code>${it.fix}</code> <button type="button" class="btn small ghost" data-copy="${it.fix}">Salin</button></div>`
  }</div>`;
}

function resultHtml(account, c) {
  const free = !!c.free_mail;
  const when = c.checked_at ? relativePast(c.checked_at) : '';
  const about = [c.provider, when && `dicek ${when}`].filter(Boolean).join(' · ');
  const pills = free ? html`<span class="pill auth-pill">Email pribadi</span>` : ITEMS.map(([k, n]) => pill(n, c[k]));
  const bad = c.overall === 'bad';
  const open = openDetails.has(String(account.id)) || bad;
  return html`<div class="auth-head"><span class="auth-email">${account.email}</span><span class="auth-pills">${pills}</span><span class="spacer"></span><button type="button" class="btn small" data-auth-check="${account.id}">Cek ulang</button></div><p class="hint auth-hint">${about}</p>${
    c.error && html`<p class="notice${free ? '' : ' error'} auth-error">${c.error}</p>`
  }${
    !free &&
    html`<details class="auth-detail"${open && html` open`}><summary>${c.overall === 'ok' ? 'Detail' : 'Detail & cara perbaikan'}</summary>${ITEMS.map(
      ([k, n]) => detailItem(n, c[k]),
    )}<p class="hint">Perubahan DNS butuh waktu (biasanya 5–60 menit). Setelah diubah, klik Cek ulang.</p></details>`
  }`;
}

function drawResult(account, check) {
  const row = rowEl(account.id);
  if (!row) return;
  setHtml(row, resultHtml(account, check));
  const details = row.querySelector('details.auth-detail');
  if (details)
    details.addEventListener('toggle', () => {
      if (details.open) openDetails.add(String(account.id));
      else openDetails.delete(String(account.id));
    });
}

// Checks one account's domain (the buttons force a new check) and redraws
// its row; a failure goes into the row's hint.
export async function checkSender(accountId, force) {
  const account = state.accounts.find((a) => String(a.id) === String(accountId));
  const row = rowEl(accountId);
  if (!account || !row) return;
  const hint = row.querySelector('.auth-hint');
  if (hint) hint.textContent = 'Mengecek DNS…';
  row.querySelectorAll('[data-auth-check]').forEach((b) => (b.disabled = true));
  try {
    const check = await callCommand('check_sender_auth', { accountId: Number(account.id), force: !!force });
    if (check) drawResult(account, check);
  } catch (e) {
    const now = rowEl(accountId);
    const h = now && now.querySelector('.auth-hint');
    if (h) h.textContent = e.message;
  } finally {
    const now = rowEl(accountId);
    if (now) now.querySelectorAll('[data-auth-check]').forEach((b) => (b.disabled = false));
  }
}

// After the dialog is drawn: cached checks are shown as they are, the other
// accounts are checked at once (from the cache when the back end has one).
export async function loadSenderHealth(accounts) {
  let cached = [];
  try {
    const got = await callCommand('sender_auth_cached', {});
    cached = Array.isArray(got) ? got : [];
  } catch {
    cached = [];
  }
  const byAddress = new Map(cached.map((c) => [String(c.email || '').toLowerCase(), c]));
  for (const a of accounts) {
    const c = byAddress.get(String(a.email || '').toLowerCase());
    if (c) drawResult(a, c);
    else checkSender(a.id, false);
  }
}

onClick('[data-auth-check]', (el) => checkSender(el.getAttribute('data-auth-check'), true));
