// Message actions: archive, trash and move with a six-second undo, deletion
// for good after a question, read and unread with an immediate local effect,
// marking a whole list read, and tracking a conversation as a prospect.
//
// The reader is reached through its registered part ("reader"), since it
// calls these actions itself.
import { state, shared, callCommand, showToast, ask } from './state.js';
import { refreshCounts } from './shell.js';
import { callPart } from './registry.js';
import { isMailView, isSentLike, renderList, reloadOrRedraw, loadList, rowById, anyInTrashOrSpam } from './mail-list.js';
import { clearSelected, selectedCount, selectedIds } from './selection.js';

const UNDO_MS = 6000;

const VERBS = {
  archive: 'diarsipkan',
  trash: 'dipindah ke Sampah',
  move: 'dipindahkan',
  read: 'ditandai dibaca',
  unread: 'ditandai belum dibaca',
};
const verbOf = (action, permanent = false) => (permanent ? 'dihapus permanen' : VERBS[action] || 'diproses');

const skippedText = (n) => ` ${n} dilewati karena belum tersinkron — coba lagi setelah sinkron.`;

function openMessageAmong(ids) {
  const m = shared.openMessage && shared.openMessage.message;
  return m && ids.includes(m.id) ? m : null;
}

// Forgets the open message when it is among `ids`: the reader empties, the
// side sheet closes.
function dropOpenMessage(ids) {
  if (openMessageAmong(ids)) callPart('reader', 'clear');
  if (callPart('reader', 'sheetIsOpen')) callPart('reader', 'closeSheet');
}

// ---- undoable actions ------------------------------------------------------------

export async function applyAction(ids, action, target = null) {
  ids = (ids || []).map(Number).filter((id) => Number.isFinite(id));
  if (!ids.length) return;
  if (action === 'read' || action === 'unread') return markRead(ids, action === 'read');
  const open = openMessageAmong(ids);
  if (action === 'trash' && (anyInTrashOrSpam(ids) || (open && (open.folder === 'trash' || open.folder === 'spam')))) {
    if (!ask(`Hapus permanen ${ids.length} email? Tindakan ini tidak bisa dibatalkan.`)) return;
    return carryOut(ids, action, target, true);
  }

  commitPending();
  for (const id of ids) state.hidden.add(id);
  state.messages = state.messages.filter((m) => !state.hidden.has(m.id));
  clearSelected();
  dropOpenMessage(ids);
  if (isMailView()) renderList();

  const pending = { ids, action, target, timer: null };
  pending.timer = setTimeout(() => commitPending(), UNDO_MS);
  shared.pending = pending;
  showToast(`${ids.length} email ${verbOf(action)}.`, false, UNDO_MS, {
    label: 'Batal',
    run: () => {
      if (shared.pending !== pending) return;
      clearTimeout(pending.timer);
      shared.pending = null;
      for (const id of ids) state.hidden.delete(id);
      reloadOrRedraw();
      showToast('Dibatalkan.', false, 2500);
    },
  });
}

// Carries out the waiting action now (its time ran out, another action
// starts, the whole list is marked read, or the page goes away).
export function commitPending() {
  const p = shared.pending;
  if (!p) return null;
  shared.pending = null;
  clearTimeout(p.timer);
  return carryOut(p.ids, p.action, p.target, false);
}

export async function carryOut(ids, action, target, permanent) {
  try {
    const r = await callCommand('message_action', { ids, action, target: target ?? null });
    const done = Number(r && r.done) || 0;
    const skipped = Number(r && r.skipped) || 0;
    if (permanent || skipped > 0)
      showToast(`${done} email ${verbOf(action, permanent)}.` + (skipped > 0 ? skippedText(skipped) : ''));
    if (permanent) {
      clearSelected();
      dropOpenMessage(ids);
    }
  } catch (e) {
    showToast(e.message, true);
  } finally {
    for (const id of ids) state.hidden.delete(id);
    reloadOrRedraw();
    refreshCounts();
  }
}

// A page that goes away carries out what waits, rather than forgetting it.
window.addEventListener('pagehide', () => commitPending());

// ---- read and unread -------------------------------------------------------------

export async function markRead(ids, read, quiet = ids.length === 1) {
  callPart('reader', 'cancelDelayedRead');
  const before = new Map();
  for (const id of ids) {
    const m = rowById(id);
    if (m) {
      before.set(id, m.seen);
      m.seen = read;
    }
  }
  const open = openMessageAmong(ids);
  const openBefore = open ? open.seen : null;
  if (open) open.seen = read;
  callPart('reader', 'updateReadButton');
  renderList();
  try {
    const r = await callCommand('message_action', { ids, action: read ? 'read' : 'unread', target: null });
    const done = Number(r && r.done) || 0;
    const skipped = Number(r && r.skipped) || 0;
    if (!quiet || skipped > 0)
      showToast(
        `${done} email ${read ? 'ditandai dibaca' : 'ditandai belum dibaca'}.` + (skipped > 0 ? skippedText(skipped) : ''),
      );
    if (skipped > 0) loadList(false);
  } catch (e) {
    for (const [id, seen] of before) {
      const m = rowById(id);
      if (m) m.seen = seen;
    }
    if (open) open.seen = openBefore;
    callPart('reader', 'updateReadButton');
    renderList();
    showToast(e.message, true);
  }
  clearSelected();
  renderList();
  refreshCounts();
}

export async function markAllRead() {
  if (!['inbox', 'all', 'mailbox'].includes(state.view) || isSentLike()) return;
  commitPending();
  for (const m of state.messages) m.seen = true;
  renderList();
  try {
    const r = await callCommand('mark_all_read', {
      folder: state.view,
      accountId: state.accountFilter,
      mailbox: state.mailbox,
      filter: state.filter || null,
    });
    const ids = Array.isArray(r && r.ids) ? r.ids : [];
    const done = Number(r && r.done) || 0;
    const skipped = Number(r && r.skipped) || 0;
    if (ids.length) {
      showToast(
        `${done} email ditandai dibaca.` + (skipped > 0 ? ` ${skipped} dilewati karena belum tersinkron.` : ''),
        false,
        UNDO_MS,
        {
          label: 'Batal',
          run: async () => {
            await markRead(ids, false, true);
            loadList(false);
            showToast('Dikembalikan ke belum dibaca.', false, 2500);
          },
        },
      );
    } else {
      showToast('Semua email di sini sudah dibaca.', false, 2500);
    }
  } catch (e) {
    showToast(e.message, true);
  }
  loadList(false);
  refreshCounts();
}

// ---- tracking ----------------------------------------------------------------------

// Tracks the conversation of message `id` as a prospect; the new record,
// or null after a failure (already shown).
export async function trackMessage(id) {
  try {
    const rec = await callCommand('track_message', { messageId: id, campaign: '', followupDays: 4 });
    showToast('Percakapan dilacak sebagai prospek.');
    return rec;
  } catch (e) {
    showToast(e.message, true);
    return null;
  }
}

// ---- keys on messages --------------------------------------------------------------

// Keys typed into a field are text, not commands; a checkbox takes no text.
export function keyIgnored(ev) {
  if (ev.metaKey || ev.altKey) return true;
  const t = ev.target instanceof Element ? ev.target : null;
  if (!t) return false;
  if (t.isContentEditable || t.closest('[contenteditable=""], [contenteditable="true"]')) return true;
  if (t.tagName === 'TEXTAREA' || t.tagName === 'SELECT') return true;
  if (t.tagName === 'INPUT') return !['checkbox', 'radio', 'button', 'submit'].includes(t.type);
  return false;
}

// The message keys: on the selected rows, else on the open message.
// Returns true when the key was one of them.
export function actOnMessageKey(ev) {
  const targets = selectedCount()
    ? selectedIds()
    : shared.openMessage && shared.openMessage.message
      ? [shared.openMessage.message.id]
      : [];
  if (!targets.length) return false;
  const k = ev.key;
  let run = null;
  if (k === 'e' || k === 'E') run = () => applyAction(targets, 'archive');
  else if (k === 'Delete' || k === '#') run = () => applyAction(targets, 'trash');
  else if (ev.shiftKey && (k === 'I' || k === 'i')) run = () => markRead(targets, true);
  else if (!ev.shiftKey && (k === 'u' || k === 'U')) run = () => markRead(targets, false);
  if (!run) return false;
  ev.preventDefault();
  run();
  return true;
}
