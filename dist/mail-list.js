// The list pane of the mail views: its head (title, search, filter chips),
// the bulk bar and the rows.  The list holds only the pages loaded so far,
// 60 rows a request; the store is never read whole.
import { state, callCommand, showToast, byId } from './state.js';
import { html, raw, setHtml } from './html.js';
import { PAGE_SIZE, MAIL_VIEW_TITLES, FOLDER_LABELS, folderLabel, formatListDate, statusPill } from './formats.js';
import { renderView, shownFolderFirstSync } from './shell.js';
import { isOpenRow, isSelected, selectedCount, selectedIds } from './selection.js';

export const MAIL_VIEWS = ['inbox', 'sent', 'all', 'mailbox'];

export const SYNC_ICON = raw(
  '<svg class="icon sync-icon" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" ' +
    'stroke-width="1.8" stroke-linecap="round" aria-hidden="true"><path d="M20 11a8 8 0 0 0-14.9-3M4 13a8 8 0 0 0 14.9 3"/>' +
    '<path d="M4 4v4h4M20 20v-4h-4"/></svg>',
);

const READ_ICON = raw(
  '<svg class="icon" viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" stroke-width="1.8" aria-hidden="true">' +
    '<circle cx="12" cy="12" r="5"/></svg>',
);

export function isMailView(view = state.view) {
  return MAIL_VIEWS.includes(view);
}

function openFolderInfo() {
  if (state.accountFilter === null || !state.mailbox) return null;
  return (state.mailboxes[state.accountFilter] || []).find((m) => m.name === state.mailbox) || null;
}

export function isSentLike() {
  if (state.view === 'sent') return true;
  if (state.view !== 'mailbox') return false;
  const info = openFolderInfo();
  return !!info && (info.kind === 'sent' || info.kind === 'drafts');
}

// The heading: the open folder's label by the folder rule.  Until the
// account's folder list is known, the server's INBOX (its name is the same
// in any letter case) is still the inbox and gets that label, not the
// server's word for it.
export function listTitle() {
  if (state.accountFilter !== null) {
    const info = openFolderInfo();
    if (info) return folderLabel(info.kind, info.display);
    if (state.mailbox) return /^inbox$/i.test(state.mailbox) ? FOLDER_LABELS.inbox : state.mailbox;
    const acc = state.accounts.find((a) => a.id === state.accountFilter);
    return acc ? acc.email : '';
  }
  return MAIL_VIEW_TITLES[state.view] || '';
}

// ---- the pane --------------------------------------------------------------------

function headHtml() {
  const sentLike = isSentLike();
  const acc = state.accountFilter !== null ? state.accounts.find((a) => a.id === state.accountFilter) : null;
  const chip = (value, label, extra = '') =>
    html`<button type="button" class="chip${state.filter === value ? ' active' : ''}" data-filter="${value}">${label}${extra}</button>`;
  const chips = html`<div class="chips">${chip('', 'Semua')}${chip('unread', 'Belum dibaca')}${chip(
    'prospect',
    'Balasan prospek',
    html` <span class="count" id="chip-prospect-count">${state.prospectUnread > 0 ? state.prospectUnread : ''}</span>`,
  )}</div>`;
  const markAll =
    !sentLike &&
    html`<button type="button" class="icon-btn text" data-action="mark-all-read" title="Tandai semua email di daftar ini sudah dibaca (Shift+Esc)">Tandai semua dibaca</button>`;
  return html`<div class="list-title-row"><h1 class="list-title">${listTitle()}</h1>${markAll}<button type="button" class="icon-btn" data-action="sync" title="Sinkronkan">${SYNC_ICON}</button></div>${acc && html`<div class="list-sub">${acc.email}</div>`}<input type="search" id="list-search" class="search" placeholder="Cari subjek, pengirim, isi email…" value="${state.query}">${!sentLike && chips}`;
}

let searchTimer = null;
// The markup each list head was last drawn from.
const drawnHead = new WeakMap();
let listRequest = 0;

function wireSearch() {
  const search = byId('list-search');
  if (!search) return;
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      state.query = search.value;
      loadList(false);
    }, 250);
  });
}

export function renderMailView(main) {
  if (!main) return;
  setHtml(
    main,
    html`<div class="mail-view"><section class="list-pane"><div class="list-head" id="list-head">${headHtml()}</div><div class="bulk-bar" id="bulk-bar" hidden></div><div class="msg-list" id="msg-list"></div></section><section class="reader" id="reader">${emptyReaderHtml()}</section></div>`,
  );
  if (state.syncing) main.querySelectorAll('.sync-icon').forEach((el) => el.classList.add('spin'));
  drawnHead.set(byId('list-head'), String(headHtml()));
  wireSearch();
  state.messages = [];
  state.hasMore = false;
  renderList();
  loadList(false);
}

export function emptyReaderHtml() {
  return html`<div class="reader-empty">Pilih email untuk dibaca.</div>`;
}

// Redraws the head after the open account's folder list changed: its title,
// and whether the folder is sent-like (no chips, no marking all as read).
// The search field keeps its text and focus.
export function refreshListHead() {
  const head = byId('list-head');
  if (!head) return;
  const search = byId('list-search');
  const focused = search && document.activeElement === search;
  const typed = search ? search.value : state.query;
  const markup = String(headHtml());
  if (drawnHead.get(head) === markup) return;
  head.innerHTML = markup;
  drawnHead.set(head, markup);
  const fresh = byId('list-search');
  fresh.value = typed;
  if (focused) fresh.focus();
  wireSearch();
  if (state.syncing) head.querySelectorAll('.sync-icon').forEach((el) => el.classList.add('spin'));
}

// ---- loading ---------------------------------------------------------------------

export async function loadList(more) {
  if (!isMailView()) return;
  const sentLike = isSentLike();
  const args = {
    folder: state.view,
    accountId: state.accountFilter,
    mailbox: state.mailbox,
    query: state.query,
    filter: sentLike ? null : state.filter || null,
    limit: PAGE_SIZE,
    // Rows hidden while their action waits are still in the store: they
    // count for the offset, or the next page would skip as many rows.
    offset: more ? state.messages.length + state.hidden.size : 0,
  };
  const request = ++listRequest;
  let rows;
  try {
    rows = await callCommand('list_messages', args);
  } catch (e) {
    if (request === listRequest) showToast(e.message, true);
    return;
  }
  // A newer request (another view, search or page) wins.
  if (request !== listRequest || !Array.isArray(rows) || !isMailView()) return;
  const known = new Set(more ? state.messages.map((m) => m.id) : []);
  const fresh = rows.filter((m) => !state.hidden.has(m.id) && !known.has(m.id));
  state.messages = more ? state.messages.concat(fresh) : fresh;
  state.hasMore = rows.length === PAGE_SIZE;
  renderList();
}

export function reloadListIfShown() {
  if (isMailView()) loadList(false);
}

// After an action: the list reloads in a mail view; another view (the
// pipeline or follow-up page under the side sheet) is redrawn.
export function reloadOrRedraw() {
  if (isMailView()) loadList(false);
  else renderView();
}

// ---- rows ------------------------------------------------------------------------

function emptyText() {
  if (state.query) return 'Tidak ada email yang cocok.';
  if (state.filter === 'unread') return 'Semua email di sini sudah dibaca.';
  if (state.filter === 'prospect')
    return 'Belum ada balasan dari prospek yang dilacak. Balasan otomatis (cuti) dan bounce tidak dihitung.';
  // A folder opened for the first time is empty only until its
  // synchronisation has stored its mail.
  if (shownFolderFirstSync()) return 'Mengambil email dari server…';
  return 'Belum ada email. Klik tombol sinkron kalau baru menambah akun.';
}

function row(m) {
  const who = m.folder === 'sent' ? 'Ke: ' + (m.to_addrs || '') : m.from_name || m.from_addr || '';
  const tags = [
    m.outreach_status && statusPill(m.outreach_status),
    m.has_attachments && html`<span class="chip small">Lampiran</span>`,
  ].filter(Boolean);
  const picked = isSelected(m.id);
  const cls = ['msg-item', m.seen ? 'seen' : 'unseen', isOpenRow(m.id) ? 'selected' : '', picked ? 'picked' : '']
    .filter(Boolean)
    .join(' ');
  const toggle =
    m.folder !== 'sent' &&
    m.folder !== 'drafts' &&
    html`<button type="button" class="read-toggle" data-toggle-read="${m.id}" title="${m.seen ? 'Tandai belum dibaca (U)' : 'Tandai dibaca (Shift+I)'}">${READ_ICON}</button>`;
  return html`<div class="${cls}" data-row="${m.id}"><input type="checkbox" class="sel" data-sel="${m.id}" aria-label="Pilih"${picked ? raw(' checked') : ''}><button type="button" class="msg-row" data-msg="${m.id}"><span class="msg-top"><span class="msg-from">${who}</span><span class="msg-date">${formatListDate(m.date)}</span></span><span class="msg-subject">${m.subject || '(tanpa subjek)'}</span><span class="msg-snippet">${m.snippet || ''}</span>${tags.length > 0 && html`<span class="msg-tags">${tags}</span>`}</button>${toggle}</div>`;
}

export function renderList() {
  const list = byId('msg-list');
  if (list) {
    if (!state.messages.length) {
      setHtml(list, html`<p class="list-empty">${emptyText()}</p>`);
    } else {
      const top = list.scrollTop;
      setHtml(
        list,
        html`${state.messages.map(row)}${state.hasMore && html`<button type="button" class="btn ghost more" data-action="more">Muat lebih banyak</button>`}`,
      );
      list.scrollTop = top;
    }
  }
  renderBulkBar();
}

export function rowById(id) {
  return state.messages.find((m) => m.id === id) || null;
}

const inTrashOrSpam = (m) => !!m && (m.folder === 'trash' || m.folder === 'spam');

export function anyInTrashOrSpam(ids) {
  return ids.some((id) => inTrashOrSpam(rowById(id)));
}

export function renderBulkBar() {
  const bar = byId('bulk-bar');
  if (!bar) return;
  const n = selectedCount();
  bar.hidden = n === 0;
  if (n === 0) {
    bar.innerHTML = '';
    return;
  }
  const del = anyInTrashOrSpam(selectedIds()) ? 'Hapus permanen' : 'Hapus';
  setHtml(
    bar,
    html`<span class="bulk-count">${n} dipilih</span><button type="button" class="btn small" data-bulk="archive" title="Arsipkan (E)">Arsipkan</button><button type="button" class="btn small" data-bulk="trash">${del}</button><button type="button" class="btn small" data-bulk="read">Dibaca</button><button type="button" class="btn small" data-bulk="unread">Belum dibaca</button><button type="button" class="btn small ghost" data-bulk="all">Pilih semua</button><button type="button" class="btn small ghost" data-bulk="none">Batal</button>`,
  );
}
