// The interface shell: sidebar with badges and accounts, routing of
// state.view to the registered views, the full synchronisation, the dialog
// root and the one delegated click handler.  The shell imports no view:
// views, dialogs and sidebar pieces register with registry.js.
import { openUrl } from './platform.js';
import { state, shared, callCommand, showToast, byId, accountById } from './state.js';
import { html, raw, setHtml } from './html.js';
import { folderIcon, folderLabel, formatTime } from './formats.js';
import { notifyNewMail } from './notify.js';
import { resetSelection } from './selection.js';
import { viewOf, tellView, callPart, hasPartMethod, onClick, registerAction, actionOf, clickHandlerFor } from './registry.js';

const GEAR = raw(
  '<svg class="icon gear" viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" stroke-width="1.8" aria-hidden="true">' +
    '<circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M2 12h3M19 12h3M4.9 19.1 7 17M17 7l2.1-2.1"/></svg>',
);

// ---- sidebar ------------------------------------------------------------------

// Accounts whose last synchronisation failed: id -> the failure text.  The
// mark stays until a synchronisation of the account succeeds.
const failingAccounts = new Map();

function noteAccountSync(accountId, error) {
  if (error) failingAccounts.set(Number(accountId), String(error));
  else failingAccounts.delete(Number(accountId));
}

export function renderAccountNav() {
  document.querySelectorAll('.sidebar [data-view]').forEach((b) => {
    b.classList.toggle('active', state.accountFilter === null && b.getAttribute('data-view') === state.view);
  });
  const nav = byId('account-nav');
  if (!nav) return;
  setHtml(
    nav,
    (state.accounts || []).map((a) => {
      const open = state.accountFilter !== null && String(state.accountFilter) === String(a.id);
      const title = open ? 'Klik lagi untuk edit akun' : a.email;
      const failure = failingAccounts.get(Number(a.id));
      const dot = failure === undefined ? html`<span class="dot"></span>` : html`<span class="dot" title="${failure}"></span>`;
      return html`<button type="button" class="acc-entry${open ? ' open' : ''}${failure !== undefined ? ' failing' : ''}" data-account="${a.id}" title="${title}">${dot}<span class="acc-email">${a.email}</span>${open && GEAR}</button>${open && html`<div class="folder-list">${folderList(a.id)}</div>`}`;
    }),
  );
}

function folderList(accountId) {
  const list = state.mailboxes[accountId] || [];
  if (!list.length) return html`<p class="folder-empty">Folder muncul setelah sinkron</p>`;
  return list.map((m) => {
    const label = folderLabel(m.kind, m.display);
    const active = state.view === 'mailbox' && state.mailbox === m.name;
    const showBadge = Number(m.unread) > 0 && !['sent', 'trash', 'spam'].includes(m.kind);
    return html`<button type="button" class="folder${active ? ' active' : ''}" data-mailbox="${m.name}" data-acc="${accountId}" title="${m.display}">${folderIcon(m.kind)}<span class="folder-name">${label}</span>${showBadge && html`<span class="badge">${m.unread}</span>`}</button>`;
  });
}

export async function loadMailboxes(accountId) {
  try {
    const list = await callCommand('list_mailboxes', { accountId: Number(accountId) });
    if (Array.isArray(list)) state.mailboxes[accountId] = list;
  } catch {
    /* background refresh: keep the old list */
  }
}

export async function reloadAccounts() {
  try {
    const list = await callCommand('list_accounts', {});
    state.accounts = Array.isArray(list) ? list : [];
  } catch {
    state.accounts = [];
  }
  renderAccountNav();
}

function setBadge(id, text, cls = '', title = '') {
  const el = byId(id);
  if (!el) return;
  el.textContent = text;
  el.classList.toggle('accent', cls === 'accent');
  el.classList.toggle('plain', cls === 'plain');
  if (title) el.title = title;
  else el.removeAttribute('title');
}

// The one refresh of every unread number: the badges of the navigation and
// of the mail list's chip (from `counts`), and the folder badges of the open
// account (its folder list), read together so that they always agree.
// Whatever changes what is seen (opening, keys, bulk actions, marking all
// read, new mail) calls this.
let countsAsked = 0;
export async function refreshCounts() {
  const ask = ++countsAsked;
  const accountId = state.accountFilter;
  const [c] = await Promise.all([
    callCommand('counts', {}).catch(() => null),
    accountId === null ? null : loadMailboxes(accountId),
  ]);
  // A later refresh has newer numbers.
  if (ask !== countsAsked) return;
  if (accountId !== null) foldersLoaded(accountId);
  if (!c) return;
  const inbox = Number(c.inbox_unread) || 0;
  setBadge('badge-inbox', inbox > 0 ? String(inbox) : '');
  state.prospectUnread = Number(c.prospect_unread) || 0;
  const chip = byId('chip-prospect-count');
  if (chip) chip.textContent = state.prospectUnread > 0 ? String(state.prospectUnread) : '';
  const due = Number(c.followup_due) || 0;
  const failed = Number(c.auto_failed) || 0;
  const queued = Number(c.auto_queued) || 0;
  const a = due + failed;
  if (a > 0) {
    setBadge('badge-followup', String(a), 'accent', `${due} perlu follow-up manual, ${failed} follow-up otomatis gagal`);
  } else if (queued > 0) {
    setBadge('badge-followup', String(queued), 'plain', `${queued} follow-up otomatis terjadwal`);
  } else {
    setBadge('badge-followup', '');
  }
}

export async function refreshOutboxBadge() {
  let drafts;
  try {
    drafts = await callCommand('list_drafts', {});
  } catch {
    return;
  }
  if (!Array.isArray(drafts)) return;
  const n = drafts.filter((d) => ['scheduled', 'failed', 'sending'].includes(d.status)).length;
  const failed = drafts.some((d) => d.status === 'failed');
  setBadge('badge-outbox', n > 0 ? String(n) : '', failed ? 'accent' : '');
}

export async function loadSequenceSettings() {
  try {
    const s = await callCommand('get_sequence_settings', {});
    if (s) state.seq = s;
  } catch {
    /* keep the old value */
  }
  return state.seq;
}

// ---- dialogs ----------------------------------------------------------------------

export function closeModal() {
  const root = byId('modal-root');
  if (root) root.innerHTML = '';
}

// Closes the dialog `el` belongs to (or the topmost one): through its part's
// own close when it registered one (compose saves first), else plainly.
function closeDialog(el) {
  const root = byId('modal-root');
  const all = root ? root.querySelectorAll('[data-dialog]') : [];
  const dialog = el ? el.closest('[data-dialog]') : all[all.length - 1] || null;
  const name = dialog ? dialog.getAttribute('data-dialog') : '';
  if (name && hasPartMethod(name, 'close')) callPart(name, 'close');
  else closeModal();
}

function dialogIsOpen() {
  const root = byId('modal-root');
  return !!(root && root.firstElementChild);
}

// The name of the topmost dialog ('' when it has none).
function topDialogName() {
  const root = byId('modal-root');
  const all = root ? root.querySelectorAll('[data-dialog]') : [];
  return all.length ? all[all.length - 1].getAttribute('data-dialog') : '';
}

// ---- routing ----------------------------------------------------------------------

// The view drawn into #main: the welcome screen until there is an account.
function shownViewName() {
  return state.accounts.length ? state.view : 'welcome';
}

export function renderView() {
  const main = byId('main');
  if (!main) return;
  const spec = viewOf(shownViewName());
  if (spec) spec.render(main);
  else main.innerHTML = '';
}

// Passes a page event to the open view (see VIEW_EVENTS in registry.js).
export function tellOpenView(event, ...args) {
  return tellView(state.view, event, ...args);
}

export function openView(view, accountId = null, mailbox = null) {
  state.view = view;
  state.accountFilter = accountId === null || accountId === undefined ? null : Number(accountId);
  state.mailbox = mailbox;
  resetSelection();
  state.query = '';
  state.filter = '';
  // The folder's synchronisation starts before the view is drawn, so that
  // its empty list reads as loading from the first drawing on.
  if (view === 'mailbox' && state.accountFilter !== null && mailbox) openFolder(state.accountFilter, mailbox);
  renderAccountNav();
  renderView();
}

// The open account's folder list was loaded again: the sidebar and the open
// view (whose heading takes the folder's label) follow it.
function foldersLoaded(accountId) {
  renderAccountNav();
  if (state.accountFilter === accountId) tellOpenView('mailboxes', accountId);
}

// Folders whose synchronisation runs now ("account\nmailbox" -> how many),
// and those synchronised once since the page started.
const folderSyncs = new Map();
const syncedFolders = new Set();
const folderKey = (accountId, mailbox) => `${accountId}\n${mailbox}`;

// True while the shown folder's first synchronisation runs: its list may
// still be empty only because nothing is stored yet.
export function shownFolderFirstSync() {
  if (state.view !== 'mailbox' || state.accountFilter === null || !state.mailbox) return false;
  const key = folderKey(state.accountFilter, state.mailbox);
  return folderSyncs.has(key) && !syncedFolders.has(key);
}

const syncErrorKey = (accountId) => `sync-error:${accountId}`;

// The answer of `sync_mailbox` counts only new inbox mail (0 for any other
// folder), so the list is loaded again after every synchronisation of the
// folder still shown, whatever it answered.  The synchronisation counts as
// running from the call on (before the first await).
async function openFolder(accountId, mailbox) {
  const key = folderKey(accountId, mailbox);
  folderSyncs.set(key, (folderSyncs.get(key) || 0) + 1);
  await loadMailboxes(accountId);
  foldersLoaded(accountId);
  try {
    await callCommand('sync_mailbox', { accountId, mailbox });
    syncedFolders.add(key);
    noteAccountSync(accountId, null);
  } catch (e) {
    noteAccountSync(accountId, e.message);
    showToast(e.message, true, 4500, null, syncErrorKey(accountId));
  } finally {
    const left = folderSyncs.get(key) - 1;
    if (left > 0) folderSyncs.set(key, left);
    else folderSyncs.delete(key);
  }
  if (state.view === 'mailbox' && state.accountFilter === accountId && state.mailbox === mailbox)
    tellOpenView('folder-synced');
  await refreshCounts();
  renderAccountNav();
}

// ---- full synchronisation ---------------------------------------------------------

function setSyncStatus(text) {
  const el = byId('sync-status');
  if (el) el.textContent = text;
}

export function setLastSyncStatus(n) {
  setSyncStatus('Terakhir sinkron ' + formatTime(Date.now() / 1000) + (n > 0 ? ` · ${n} baru` : ''));
}

function spinSyncIcons(on) {
  document.querySelectorAll('.sync-icon').forEach((el) => el.classList.toggle('spin', on));
}

export async function syncAll() {
  if (state.syncing || !state.accounts.length) return;
  state.syncing = true;
  setSyncStatus('Menyinkronkan…');
  spinSyncIcons(true);
  try {
    const openMailbox =
      state.view === 'mailbox' && state.accountFilter !== null && state.mailbox
        ? [state.accountFilter, state.mailbox]
        : null;
    const results = await callCommand('sync_all', { openMailbox });
    const list = Array.isArray(results) ? results : [];
    for (const r of list) noteAccountSync(r.account_id, r.error);
    await refreshCounts();
    renderAccountNav();
    notifyNewMail(list.flatMap((r) => (Array.isArray(r.new_inbox) ? r.new_inbox : [])));
    // One toast per failing account: a failure repeated while its toast
    // is still up replaces it.
    for (const r of list) if (r.error) showToast(`${r.email}: ${r.error}`, true, 4500, null, syncErrorKey(r.account_id));
    const n = list.reduce((sum, r) => sum + (Number(r.new_messages) || 0), 0);
    // Nothing was synchronised when every account failed.
    if (list.length > 0 && list.every((r) => r.error)) setSyncStatus('Sinkron gagal');
    else setLastSyncStatus(n);
    tellOpenView('synced', n);
  } catch (e) {
    showToast(e.message, true);
    setSyncStatus('Sinkron gagal');
    refreshCounts();
  } finally {
    state.syncing = false;
    spinSyncIcons(false);
  }
}

// ---- clicks and keys ----------------------------------------------------------------

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    showToast('Disalin.', false, 1500);
  } catch {
    showToast('Gagal menyalin.', true);
  }
}

export function openExternal(href) {
  // Addresses in the interface can come from mail and web pages: only web
  // addresses are handed to the system browser.
  const url = String(href ?? '').trim();
  if (!/^https?:/i.test(url)) {
    showToast('Link tidak bisa dibuka di browser.', true);
    return;
  }
  openUrl(url).catch(() => showToast('Link tidak bisa dibuka di browser.', true));
}

// The shell's own entries of the click table.  Views add theirs when they
// register; on one element the first registered entry wins, so these come
// first.
onClick('a[data-ext]', (el, ev) => {
  ev.preventDefault();
  openExternal(el.getAttribute('href'));
});
onClick(
  '[data-close-sheet]',
  () => {
    closeModal();
    shared.openMessage = null;
  },
  { self: true },
);
onClick('[data-close]', (el) => closeDialog(el));
onClick('[data-copy]', (el) => copyText(el.getAttribute('data-copy')));
onClick('[data-open-settings]', () => callPart('settings', 'open'));
onClick('[data-view]', (el) => openView(el.getAttribute('data-view')));
onClick('[data-account]', (el) => {
  const id = Number(el.getAttribute('data-account'));
  if (state.accountFilter !== null && state.accountFilter === id) callPart('account', 'open', accountById(id));
  else openView('mailbox', id, 'INBOX');
});
onClick('[data-mailbox]', (el) => openView('mailbox', Number(el.getAttribute('data-acc')), el.getAttribute('data-mailbox')));
// A name nobody registered does nothing.
onClick('[data-action]', (el, ev) => {
  const run = actionOf(el.getAttribute('data-action'));
  if (run) run(el, ev);
});

function compose(track) {
  if (!state.accounts.length) callPart('account', 'open', null);
  else callPart('compose', 'open', { mode: 'new', track });
}
registerAction('compose', () => compose(false));
registerAction('compose-outreach', () => compose(true));
registerAction('sync', () => syncAll());

export function handleClick(ev) {
  const t = ev.target instanceof Element ? ev.target : null;
  if (!t) return;
  const hit = clickHandlerFor(t);
  if (hit) hit.handler(hit.el, ev);
}

// Escape closes the open dialog and other keys go to the topmost dialog
// that takes keys; while no dialog is open, keys go to the open view.
export function handleKey(ev) {
  if (ev.defaultPrevented) return;
  if (dialogIsOpen()) {
    if (ev.key === 'Escape') closeDialog(null);
    else {
      const name = topDialogName();
      if (name && hasPartMethod(name, 'onKey')) callPart(name, 'onKey', ev);
    }
    return;
  }
  const spec = viewOf(shownViewName());
  if (spec && spec.onKey) spec.onKey(ev);
}
