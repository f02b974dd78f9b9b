// The mail list views: the inbox, sent and all mail across accounts, and one
// folder of one account.  The clicks on their rows, bulk bar, context menu
// and keys; the list pane itself is drawn by mail-list.js, the selection is
// kept by selection.js, the reader beside the list is reader.js.
import { state, shared, byId } from './state.js';
import { html, setHtml } from './html.js';
import { registerView, onClick, registerAction } from './registry.js';
import {
  MAIL_VIEWS,
  isMailView,
  renderMailView,
  renderList,
  loadList,
  refreshListHead,
  rowById,
} from './mail-list.js';
import {
  setOpenRow,
  tickRow,
  toggleRow,
  selectRangeTo,
  selectAll,
  clearSelected,
  resetSelection,
  selectedCount,
  selectedIds,
  isSelected,
} from './selection.js';
import { applyAction, markRead, markAllRead, trackMessage, keyIgnored, actOnMessageKey } from './mail-actions.js';
import { openMessage, startReply } from './reader.js';

function reloadIfAccounts() {
  if (state.accounts.length) loadList(false);
}

function afterSync() {
  refreshListHead();
  loadList(false);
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
    on: { synced: afterSync, mailboxes: refreshListHead, ...REACTIONS[name] },
    onKey: onMailKey,
  });
}

// ---- opening a row -------------------------------------------------------------------

export function openRow(id) {
  setOpenRow(id);
  renderList();
  const reader = byId('reader');
  return reader ? openMessage(id, reader) : Promise.resolve(null);
}

// ---- clicks ----------------------------------------------------------------------------

onClick('[data-sel]', (el, ev) => {
  tickRow(Number(el.getAttribute('data-sel')), el.checked, ev.shiftKey);
  renderList();
});

onClick('[data-filter]', (el) => {
  state.filter = el.getAttribute('data-filter') || '';
  resetSelection(true);
  renderMailView(byId('main'));
});

onClick('[data-toggle-read]', (el) => {
  const m = rowById(Number(el.getAttribute('data-toggle-read')));
  if (m) markRead([m.id], !m.seen, true);
});

onClick('[data-bulk]', (el) => {
  const what = el.getAttribute('data-bulk');
  if (what === 'all') {
    selectAll();
    renderList();
  } else if (what === 'none') {
    clearSelected();
    renderList();
  } else {
    applyAction(selectedIds(), what);
  }
});

onClick('[data-msg]', (el, ev) => {
  const id = Number(el.getAttribute('data-msg'));
  if (ev.shiftKey && selectRangeTo(id)) {
    renderList();
  } else if (ev.ctrlKey || ev.metaKey) {
    toggleRow(id);
    renderList();
  } else {
    openRow(id);
  }
});

registerAction('more', () => loadList(true));
registerAction('mark-all-read', () => markAllRead());

// ---- context menu ----------------------------------------------------------------------

let menu = null; // { el, targets, row }

export function contextMenuIsOpen() {
  return !!menu;
}

function closeMenu() {
  if (!menu) return;
  menu.el.remove();
  menu = null;
  window.removeEventListener('mousedown', onOutsidePress, true);
  window.removeEventListener('resize', closeMenu);
  window.removeEventListener('scroll', closeMenu, true);
  window.removeEventListener('blur', closeMenu);
  document.documentElement.removeEventListener('mouseleave', closeMenu);
}

function onOutsidePress(ev) {
  if (menu && !menu.el.contains(ev.target)) closeMenu();
}

function menuItems(targets, row) {
  const several = targets.length > 1;
  const rows = targets.map(rowById).filter(Boolean);
  const allSentOrDrafts = rows.length > 0 && rows.every((m) => m.folder === 'sent' || m.folder === 'drafts');
  const anyUnseen = rows.some((m) => !m.seen);
  const anyTrash = rows.some((m) => m.folder === 'trash' || m.folder === 'spam');
  const item = (cmd, label, key = '', disabled = false) =>
    html`<button type="button" role="menuitem" class="ctx-item" data-ctx="${cmd}"${disabled ? html` disabled` : ''}><span>${label}</span><kbd>${key}</kbd></button>`;
  return html`${several && html`<div class="ctx-head">${targets.length} email dipilih</div>`}${item('reply', 'Balas', '', several)}${
    !allSentOrDrafts && (anyUnseen ? item('read', 'Tandai dibaca', 'Shift+I') : item('unread', 'Tandai belum dibaca', 'U'))
  }${item('archive', 'Arsipkan', 'E')}${item('trash', anyTrash ? 'Hapus permanen' : 'Hapus', 'Del')}<div class="ctx-sep" role="separator"></div>${
    row.outreach_status
      ? item('tracked', 'Sudah dilacak sebagai prospek', '', true)
      : item('track', 'Lacak sebagai prospek', '', several)
  }`;
}

function enabledItems() {
  return menu ? Array.from(menu.el.querySelectorAll('.ctx-item:not([disabled])')) : [];
}

function openMenu(ev, id) {
  closeMenu();
  const row = rowById(id);
  if (!row) return;
  const targets = selectedCount() > 1 && isSelected(id) ? selectedIds() : [id];
  const el = document.createElement('div');
  el.className = 'ctx-menu';
  el.setAttribute('role', 'menu');
  setHtml(el, menuItems(targets, row));
  el.style.left = '0px';
  el.style.top = '0px';
  document.body.appendChild(el);
  const w = el.offsetWidth;
  const h = el.offsetHeight;
  const x = Math.max(8, Math.min(ev.clientX, window.innerWidth - w - 8));
  const y = Math.max(8, Math.min(ev.clientY, window.innerHeight - h - 8));
  el.style.left = x + 'px';
  el.style.top = y + 'px';
  menu = { el, targets, row };
  el.addEventListener('keydown', onMenuKey);
  window.addEventListener('mousedown', onOutsidePress, true);
  window.addEventListener('resize', closeMenu);
  window.addEventListener('scroll', closeMenu, true);
  window.addEventListener('blur', closeMenu);
  document.documentElement.addEventListener('mouseleave', closeMenu);
  const first = enabledItems()[0];
  if (first) first.focus();
}

function onMenuKey(ev) {
  const items = enabledItems();
  const i = items.indexOf(document.activeElement);
  if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
    ev.preventDefault();
    if (!items.length) return;
    const step = ev.key === 'ArrowDown' ? 1 : -1;
    const next = i < 0 ? (step > 0 ? 0 : items.length - 1) : (i + step + items.length) % items.length;
    items[next].focus();
  } else if (ev.key === 'Escape') {
    ev.preventDefault();
    closeMenu();
  }
}

// Keys that reach the document while the menu is open do nothing else.
document.addEventListener(
  'keydown',
  (ev) => {
    if (!menu) return;
    if (!menu.el.contains(ev.target)) {
      if (ev.key === 'Escape') closeMenu();
      ev.preventDefault();
    }
  },
  true,
);

document.addEventListener('contextmenu', (ev) => {
  const t = ev.target instanceof Element ? ev.target.closest('[data-row]') : null;
  if (!t || !isMailView()) return;
  ev.preventDefault();
  openMenu(ev, Number(t.getAttribute('data-row')));
});

onClick('[data-ctx]', async (el) => {
  if (!menu || el.disabled) return;
  const { targets, row } = menu;
  const cmd = el.getAttribute('data-ctx');
  closeMenu();
  if (cmd === 'reply') {
    const d = await openRow(row.id);
    const open = shared.openMessage && shared.openMessage.message;
    if (d && open && open.id === row.id) startReply('reply');
  } else if (cmd === 'track') {
    const rec = await trackMessage(row.id);
    if (!rec) return;
    loadList(false);
    const open = shared.openMessage && shared.openMessage.message;
    if (open && open.id === row.id && byId('reader')) openMessage(row.id, byId('reader'));
  } else if (cmd === 'read' || cmd === 'unread') {
    markRead(targets, cmd === 'read');
  } else if (cmd === 'archive' || cmd === 'trash') {
    applyAction(targets, cmd);
  }
});

// ---- keys -------------------------------------------------------------------------------

function onMailKey(ev) {
  if (menu || keyIgnored(ev)) return;
  if (ev.ctrlKey) {
    if ((ev.key === 'a' || ev.key === 'A') && state.messages.length) {
      ev.preventDefault();
      selectAll();
      renderList();
    }
    return;
  }
  if (ev.key === 'Escape') {
    if (ev.shiftKey) markAllRead();
    else if (selectedCount()) {
      clearSelected();
      renderList();
    }
    return;
  }
  actOnMessageKey(ev);
}
