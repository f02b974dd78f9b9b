// The mail list views: the inbox, sent and all mail across accounts, and one
// folder of one account.  The list pane with its search and filter chips;
// the reader pane beside it.
import { state, callCommand, showToast, byId } from './state.js';
import { html, raw, setHtml } from './html.js';
import { PAGE_SIZE, MAIL_VIEW_TITLES, folderLabel, formatListDate, statusPill } from './formats.js';
import { registerView, onClick, registerAction } from './registry.js';

const MAIL_VIEWS = ['inbox', 'sent', 'all', 'mailbox'];

const SYNC_ICON = raw(
  '<svg class="icon sync-icon" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" ' +
    'stroke-width="1.8" stroke-linecap="round" aria-hidden="true"><path d="M20 11a8 8 0 0 0-14.9-3M4 13a8 8 0 0 0 14.9 3"/>' +
    '<path d="M4 4v4h4M20 20v-4h-4"/></svg>',
);

export function isMailView() {
  return MAIL_VIEWS.includes(state.view);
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

function listTitle() {
  if (state.accountFilter !== null) {
    const info = openFolderInfo();
    if (info) return folderLabel(info.kind, info.display);
    if (state.mailbox) return state.mailbox;
    const acc = state.accounts.find((a) => a.id === state.accountFilter);
    return acc ? acc.email : '';
  }
  return MAIL_VIEW_TITLES[state.view] || '';
}

let searchTimer = null;
let listRequest = 0;

export function renderMailView(main) {
  if (!main) return;
  const sentLike = isSentLike();
  const acc = state.accountFilter !== null ? state.accounts.find((a) => a.id === state.accountFilter) : null;
  const chip = (value, label, extra = '') =>
    html`<button type="button" class="chip${state.filter === value ? ' active' : ''}" data-filter="${value}">${label}${extra}</button>`;
  const chips = html`<div class="chips">${chip('', 'Semua')}${chip('unread', 'Belum dibaca')}${chip(
    'prospect',
    'Balasan prospek',
    html` <span class="count" id="chip-prospect-count">${state.prospectUnread > 0 ? state.prospectUnread : ''}</span>`,
  )}</div>`;
  setHtml(
    main,
    html`<div class="mail-view"><section class="list-pane"><div class="list-head"><div class="list-title-row"><h1 class="list-title">${listTitle()}</h1><button type="button" class="icon-btn" data-action="sync" title="Sinkronkan">${SYNC_ICON}</button></div>${acc && html`<div class="list-sub">${acc.email}</div>`}<input type="search" id="list-search" class="search" placeholder="Cari subjek, pengirim, isi email…" value="${state.query}">${!sentLike && chips}</div><div class="msg-list" id="msg-list"></div></section><section class="reader" id="reader"><div class="reader-empty">Pilih email untuk dibaca.</div></section></div>`,
  );
  if (state.syncing) main.querySelectorAll('.sync-icon').forEach((el) => el.classList.add('spin'));
  const search = byId('list-search');
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      state.query = search.value;
      loadList(false);
    }, 250);
  });
  state.messages = [];
  state.hasMore = false;
  renderList();
  loadList(false);
}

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
  if (request !== listRequest || !Array.isArray(rows)) return;
  const known = new Set(more ? state.messages.map((m) => m.id) : []);
  const fresh = rows.filter((m) => !state.hidden.has(m.id) && !known.has(m.id));
  state.messages = more ? state.messages.concat(fresh) : fresh;
  state.hasMore = rows.length === PAGE_SIZE;
  renderList();
}

function emptyText() {
  if (state.query) return 'Tidak ada email yang cocok.';
  if (state.filter === 'unread') return 'Semua email di sini sudah dibaca.';
  if (state.filter === 'prospect')
    return 'Belum ada balasan dari prospek yang dilacak. Balasan otomatis (cuti) dan bounce tidak dihitung.';
  return 'Belum ada email. Klik tombol sinkron kalau baru menambah akun.';
}

function row(m) {
  const who = m.folder === 'sent' ? 'Ke: ' + (m.to_addrs || '') : m.from_name || m.from_addr || '';
  const tags = [
    m.outreach_status && raw(statusPill(m.outreach_status)),
    m.has_attachments && html`<span class="chip small">Lampiran</span>`,
  ].filter(Boolean);
  const cls = ['msg-row', m.seen ? '' : 'unseen', m.id === state.selectedId ? 'selected' : ''].filter(Boolean).join(' ');
  return html`<button type="button" class="${cls}" data-msg="${m.id}"><span class="msg-top"><span class="msg-from">${who}</span><span class="msg-date">${formatListDate(m.date)}</span></span><span class="msg-subject">${m.subject || '(tanpa subjek)'}</span><span class="msg-snippet">${m.snippet || ''}</span>${tags.length > 0 && html`<span class="msg-tags">${tags}</span>`}</button>`;
}

export function renderList() {
  const list = byId('msg-list');
  if (!list) return;
  if (!state.messages.length) {
    setHtml(list, html`<p class="list-empty">${emptyText()}</p>`);
    return;
  }
  setHtml(
    list,
    html`${state.messages.map(row)}${state.hasMore && html`<button type="button" class="btn ghost more" data-action="more">Muat lebih banyak</button>`}`,
  );
}

function reloadIfAccounts() {
  if (state.accounts.length) loadList(false);
}

// What each mail view does when something happens while it is open.
const REACTIONS = {
  inbox: { 'background-mail': reloadIfAccounts },
  sent: { 'scheduled-result': reloadIfAccounts, 'followup-result': reloadIfAccounts },
  all: { 'background-mail': reloadIfAccounts, 'scheduled-result': reloadIfAccounts, 'followup-result': reloadIfAccounts },
  mailbox: { 'background-mail': reloadIfAccounts, 'folder-synced': () => loadList(false) },
};

for (const name of MAIL_VIEWS) {
  registerView(name, {
    render: renderMailView,
    on: { synced: () => loadList(false), ...REACTIONS[name] },
  });
}

onClick('[data-filter]', (el) => {
  state.filter = el.getAttribute('data-filter') || '';
  state.selected = new Set();
  state.anchor = null;
  renderMailView(byId('main'));
});

onClick('[data-msg]', (el) => {
  state.selectedId = Number(el.getAttribute('data-msg'));
  state.anchor = state.selectedId;
  renderList();
});

registerAction('more', () => loadList(true));
