// The interface shell: sidebar with badges and accounts, view switching,
// the full synchronisation, the dialog root and the delegated click handler.
import { openUrl } from './platform.js';
import { state, shared, hooks, callCommand, escapeHtml, showToast, byId } from './state.js';
import { folderIcon, folderLabel, formatTime } from './formats.js';
import { renderMailView, renderOtherView, renderWelcome, isMailView, loadList, renderList } from './views.js';
import { openAccountEditor, deleteEditedAccount, accountById } from './accounts.js';
import { installUpdate } from './events.js';
import { notifyNewMail } from './notify.js';

const GEAR =
  '<svg class="icon gear" viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" stroke-width="1.8" aria-hidden="true">' +
  '<circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M2 12h3M19 12h3M4.9 19.1 7 17M17 7l2.1-2.1"/></svg>';

// ---- sidebar ------------------------------------------------------------------

export function renderAccountNav() {
  document.querySelectorAll('.sidebar [data-view]').forEach((b) => {
    b.classList.toggle('active', state.accountFilter === null && b.getAttribute('data-view') === state.view);
  });
  const nav = byId('account-nav');
  if (!nav) return;
  nav.innerHTML = (state.accounts || [])
    .map((a) => {
      const open = state.accountFilter !== null && String(state.accountFilter) === String(a.id);
      const title = open ? 'Klik lagi untuk edit akun' : a.email;
      let html =
        `<button type="button" class="acc-entry${open ? ' open' : ''}" data-account="${escapeHtml(a.id)}" ` +
        `title="${escapeHtml(title)}"><span class="dot"></span><span class="acc-email">${escapeHtml(a.email)}</span>` +
        (open ? GEAR : '') +
        '</button>';
      if (open) html += '<div class="folder-list">' + folderListHtml(a.id) + '</div>';
      return html;
    })
    .join('');
}

function folderListHtml(accountId) {
  const list = state.mailboxes[accountId] || [];
  if (!list.length) return '<p class="folder-empty">Folder muncul setelah sinkron</p>';
  return list
    .map((m) => {
      const label = folderLabel(m.kind, m.display);
      const active = state.view === 'mailbox' && state.mailbox === m.name;
      const showBadge = Number(m.unread) > 0 && !['sent', 'trash', 'spam'].includes(m.kind);
      return (
        `<button type="button" class="folder${active ? ' active' : ''}" data-mailbox="${escapeHtml(m.name)}" ` +
        `data-acc="${escapeHtml(accountId)}" title="${escapeHtml(m.display)}">${folderIcon(m.kind)}` +
        `<span class="folder-name">${escapeHtml(label)}</span>` +
        (showBadge ? `<span class="badge">${escapeHtml(m.unread)}</span>` : '') +
        '</button>'
      );
    })
    .join('');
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

export async function refreshCounts() {
  let c;
  try {
    c = await callCommand('counts', {});
  } catch {
    return;
  }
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

// ---- views ----------------------------------------------------------------------

export function closeModal() {
  const root = byId('modal-root');
  if (root) root.innerHTML = '';
}

export function renderView() {
  const main = byId('main');
  if (!main) return;
  if (!state.accounts.length) {
    renderWelcome(main);
    return;
  }
  if (isMailView()) renderMailView(main);
  else renderOtherView(main, state.view);
}

export function openView(view, accountId = null, mailbox = null) {
  state.view = view;
  state.accountFilter = accountId === null || accountId === undefined ? null : Number(accountId);
  state.mailbox = mailbox;
  state.selectedId = null;
  state.selected = new Set();
  state.query = '';
  state.filter = '';
  state.anchor = null;
  renderAccountNav();
  renderView();
  if (view === 'mailbox' && state.accountFilter !== null && mailbox) openFolder(state.accountFilter, mailbox);
}

async function openFolder(accountId, mailbox) {
  await loadMailboxes(accountId);
  renderAccountNav();
  try {
    const changed = await callCommand('sync_mailbox', { accountId, mailbox });
    if (changed === true && state.view === 'mailbox' && state.accountFilter === accountId && state.mailbox === mailbox)
      loadList(false);
  } catch (e) {
    showToast(e.message, true);
  }
  await loadMailboxes(accountId);
  renderAccountNav();
  refreshCounts();
}

export function reloadListIfShown() {
  if (state.accounts.length && isMailView()) loadList(false);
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
    if (state.accountFilter !== null) {
      await loadMailboxes(state.accountFilter);
      renderAccountNav();
    }
    notifyNewMail(list.flatMap((r) => (Array.isArray(r.new_inbox) ? r.new_inbox : [])));
    for (const r of list) if (r.error) showToast(`${r.email}: ${r.error}`, true);
    const n = list.reduce((sum, r) => sum + (Number(r.new_messages) || 0), 0);
    setLastSyncStatus(n);
    if (isMailView()) loadList(false);
    else if (n > 0 && (state.view === 'pipeline' || state.view === 'followup')) renderView();
  } catch (e) {
    showToast(e.message, true);
    setSyncStatus('Sinkron gagal');
  } finally {
    state.syncing = false;
    spinSyncIcons(false);
    refreshCounts();
  }
}

// ---- delegated click handler ------------------------------------------------------

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    showToast('Disalin.', false, 1500);
  } catch {
    showToast('Gagal menyalin.', true);
  }
}

function openExternal(href) {
  // Addresses in the interface can come from mail and web pages: only web
  // addresses are handed to the system browser.
  const url = String(href ?? '').trim();
  if (!/^https?:/i.test(url)) {
    showToast('Link tidak bisa dibuka di browser.', true);
    return;
  }
  openUrl(url).catch(() => showToast('Link tidak bisa dibuka di browser.', true));
}

function runAction(name, el) {
  switch (name) {
    case 'add-account':
      openAccountEditor(null);
      return;
    case 'compose':
    case 'compose-outreach':
      if (!state.accounts.length) openAccountEditor(null);
      else if (hooks.openCompose) hooks.openCompose({ track: name === 'compose-outreach' });
      return;
    case 'sync':
      syncAll();
      return;
    case 'more':
      loadList(true);
      return;
    case 'delete-account':
      deleteEditedAccount();
      return;
    default:
      if (hooks.actions && hooks.actions[name]) hooks.actions[name](el);
  }
}

export function handleClick(ev) {
  const t = ev.target instanceof Element ? ev.target : null;
  if (!t) return;
  const at = (sel) => t.closest(sel);
  let el;

  if ((el = at('a[data-ext]'))) {
    ev.preventDefault();
    openExternal(el.getAttribute('href'));
    return;
  }
  if (t.hasAttribute('data-close-sheet')) {
    closeModal();
    shared.openMessage = null;
    return;
  }
  if ((el = at('[data-close]'))) {
    if (el.closest('[data-dialog="compose"]') && hooks.closeCompose) hooks.closeCompose();
    else closeModal();
    return;
  }
  if ((el = at('[data-install-update]'))) {
    installUpdate();
    return;
  }
  if ((el = at('[data-copy]'))) {
    copyText(el.getAttribute('data-copy'));
    return;
  }
  if ((el = at('[data-open-settings]'))) {
    if (hooks.openSettings) hooks.openSettings();
    return;
  }
  if ((el = at('[data-view]'))) {
    openView(el.getAttribute('data-view'));
    return;
  }
  if ((el = at('[data-account]'))) {
    const id = Number(el.getAttribute('data-account'));
    if (state.accountFilter !== null && state.accountFilter === id) openAccountEditor(accountById(id));
    else openView('mailbox', id, 'INBOX');
    return;
  }
  if ((el = at('[data-mailbox]'))) {
    openView('mailbox', Number(el.getAttribute('data-acc')), el.getAttribute('data-mailbox'));
    return;
  }
  if ((el = at('[data-filter]'))) {
    state.filter = el.getAttribute('data-filter') || '';
    state.selected = new Set();
    state.anchor = null;
    renderMailView(byId('main'));
    return;
  }
  if ((el = at('[data-msg]'))) {
    state.selectedId = Number(el.getAttribute('data-msg'));
    state.anchor = state.selectedId;
    renderList();
    if (hooks.openMessage) hooks.openMessage(state.selectedId);
    return;
  }
  if ((el = at('[data-action]'))) {
    runAction(el.getAttribute('data-action'), el);
  }
}
