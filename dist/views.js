// The views drawn into #main: the welcome screen, the mail list pane and
// the head of the outreach pages.
import { state, callCommand, escapeHtml, showToast, byId } from './state.js';
import { PAGE_SIZE, MAIL_VIEW_TITLES, folderLabel, formatListDate, statusPill } from './formats.js';

const SYNC_ICON =
  '<svg class="icon sync-icon" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" ' +
  'stroke-width="1.8" stroke-linecap="round" aria-hidden="true"><path d="M20 11a8 8 0 0 0-14.9-3M4 13a8 8 0 0 0 14.9 3"/>' +
  '<path d="M4 4v4h4M20 20v-4h-4"/></svg>';

export function renderWelcome(main) {
  main.innerHTML =
    '<div class="welcome">' +
    '<img class="emblem" src="/logo.svg" alt="" width="72" height="72">' +
    '<h1>Selamat datang di Tarvelo</h1>' +
    '<p>Tambahkan akun email pertama lu buat mulai. Tarvelo pakai IMAP/SMTP dan App Password, jadi password asli akun lu gak disimpan di aplikasi.</p>' +
    '<button type="button" class="btn primary" data-action="add-account">Tambah akun email</button>' +
    '</div>';
}

export function isMailView() {
  return ['inbox', 'sent', 'all', 'mailbox'].includes(state.view);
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
    `<button type="button" class="chip${state.filter === value ? ' active' : ''}" data-filter="${value}">` +
    `${escapeHtml(label)}${extra}</button>`;
  main.innerHTML =
    '<div class="mail-view"><section class="list-pane">' +
    '<div class="list-head"><div class="list-title-row">' +
    `<h1 class="list-title">${escapeHtml(listTitle())}</h1>` +
    `<button type="button" class="icon-btn" data-action="sync" title="Sinkronkan">${SYNC_ICON}</button></div>` +
    (acc ? `<div class="list-sub">${escapeHtml(acc.email)}</div>` : '') +
    `<input type="search" id="list-search" class="search" placeholder="Cari subjek, pengirim, isi email…" value="${escapeHtml(state.query)}">` +
    (sentLike
      ? ''
      : '<div class="chips">' +
        chip('', 'Semua') +
        chip('unread', 'Belum dibaca') +
        chip(
          'prospect',
          'Balasan prospek',
          ` <span class="count" id="chip-prospect-count">${state.prospectUnread > 0 ? escapeHtml(state.prospectUnread) : ''}</span>`,
        ) +
        '</div>') +
    '</div><div class="msg-list" id="msg-list"></div></section>' +
    '<section class="reader" id="reader"><div class="reader-empty">Pilih email untuk dibaca.</div></section></div>';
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

export function renderList() {
  const list = byId('msg-list');
  if (!list) return;
  if (!state.messages.length) {
    list.innerHTML = `<p class="list-empty">${escapeHtml(emptyText())}</p>`;
    return;
  }
  list.innerHTML =
    state.messages
      .map((m) => {
        const who = m.folder === 'sent' ? 'Ke: ' + (m.to_addrs || '') : m.from_name || m.from_addr || '';
        const tags =
          (m.outreach_status ? statusPill(m.outreach_status) : '') +
          (m.has_attachments ? '<span class="chip small">Lampiran</span>' : '');
        const cls = ['msg-row', m.seen ? '' : 'unseen', m.id === state.selectedId ? 'selected' : '']
          .filter(Boolean)
          .join(' ');
        return (
          `<button type="button" class="${cls}" data-msg="${escapeHtml(m.id)}">` +
          `<span class="msg-top"><span class="msg-from">${escapeHtml(who)}</span>` +
          `<span class="msg-date">${escapeHtml(formatListDate(m.date))}</span></span>` +
          `<span class="msg-subject">${escapeHtml(m.subject || '(tanpa subjek)')}</span>` +
          `<span class="msg-snippet">${escapeHtml(m.snippet || '')}</span>` +
          (tags ? `<span class="msg-tags">${tags}</span>` : '') +
          '</button>'
        );
      })
      .join('') +
    (state.hasMore ? '<button type="button" class="btn ghost more" data-action="more">Muat lebih banyak</button>' : '');
}

// The outreach pages and the drafts page: their head, and the back end's
// own answer when their command cannot be reached.
const OTHER_VIEWS = {
  outbox: ['Draf & Terjadwal', 'list_drafts', {}],
  pipeline: ['Pipeline', 'list_outreach', {}],
  followup: ['Follow-up', 'list_followups', {}],
  report: ['Laporan outreach', 'outreach_report', { since: null, campaign: null }],
  templates: ['Template', 'list_templates', {}],
};

export async function renderOtherView(main, view) {
  const spec = OTHER_VIEWS[view];
  if (!spec) {
    main.innerHTML = '';
    return;
  }
  const [title, command, args] = spec;
  main.innerHTML =
    `<div class="page" data-page="${escapeHtml(view)}"><div class="page-head"><h1>${escapeHtml(title)}</h1></div>` +
    '<div class="page-body" id="page-body"></div></div>';
  try {
    await callCommand(command, args);
  } catch (e) {
    if (state.view !== view) return;
    const body = byId('page-body');
    if (body) body.innerHTML = `<p class="notice error">${escapeHtml(e.message)}</p>`;
    showToast(e.message, true);
  }
}
