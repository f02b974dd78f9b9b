// The thread reader: one card per message of the conversation, mail HTML in
// isolated frames, attachments and the actions on the open message, with
// the outreach bar (outreach-bar.js) and the domain card (domain-card.js)
// above the messages.  It draws beside the mail list (#reader) or in the
// side sheet over the pipeline and follow-up pages.
import { state, shared, callCommand, showToast, byId } from './state.js';
import { html, setHtml } from './html.js';
import {
  icon,
  folderIcon,
  formatDateTime,
  formatSize,
  avatarInitial,
  folderLabel,
  isOwnMessage,
  conversation,
  breakable,
} from './formats.js';
import { showMailFrame, hasRemoteContent } from './mailframe.js';
import { saveDialog, revealFile } from './platform.js';
import { refreshCounts, loadMailboxes, closeModal } from './shell.js';
import { registerPart, onClick, registerAction, callPart } from './registry.js';
import { renderList, rowById, emptyReaderHtml } from './mail-list.js';
import { applyAction, markRead, keyIgnored, actOnMessageKey } from './mail-actions.js';
import { outreachBar, wireOutreachBar } from './outreach-bar.js';
import { drawDomainCard } from './domain-card.js';

const DELAYED_READ_MS = 3000;

// Where the open message is drawn, and what the user changed in it.
let current = null; // { id, container, expanded: Set, images: Set }
let delayedRead = null;
let openSeq = 0;

const ARCHIVE_ICON = folderIcon('archive');
const TRASH_ICON = folderIcon('trash');
const CLIP_ICON = icon('<path d="m21 11-8.5 8.5a5 5 0 0 1-7-7L14 4a3.5 3.5 0 0 1 5 5l-8.5 8.5a2 2 0 0 1-3-3L15 7"/>');

export function cancelDelayedRead() {
  if (delayedRead) clearTimeout(delayedRead);
  delayedRead = null;
}

const inTrashOrSpam = (m) => m.folder === 'trash' || m.folder === 'spam';

// ---- opening ---------------------------------------------------------------------

export async function openMessage(id, container) {
  cancelDelayedRead();
  const seq = ++openSeq;
  let detail;
  const readOnOpen = state.readMode === 'now';
  try {
    detail = await callCommand('get_message', { id, markRead: readOnOpen });
  } catch (e) {
    showToast(e.message, true);
    return null;
  }
  if (!detail || !detail.message) return null;
  const m = detail.message;
  const listed = rowById(m.id);
  // Opening may have marked it read: every unread number follows, also when
  // the row is not in the list (the side sheet) or the reader moved on.
  if (listed ? listed.seen !== m.seen : readOnOpen) refreshCounts();
  if (listed && listed.seen !== m.seen) {
    listed.seen = m.seen;
    renderList();
  }
  if (seq !== openSeq || !container || !container.isConnected) return null;
  const same = current && current.id === m.id && current.container === container;
  current = {
    id: m.id,
    container,
    expanded: same ? current.expanded : null,
    images: same ? current.images : new Set(),
  };
  shared.openMessage = detail;
  drawReader(detail);
  if (!m.seen && state.readMode === 'delay') {
    delayedRead = setTimeout(() => {
      delayedRead = null;
      const open = shared.openMessage && shared.openMessage.message;
      if (open && open.id === m.id && current && current.container.isConnected) markRead([m.id], true, true);
    }, DELAYED_READ_MS);
  }
  return detail;
}

export function openSheet(id) {
  const root = byId('modal-root');
  if (!root) return null;
  setHtml(
    root,
    html`<div class="sheet-backdrop" data-close-sheet data-dialog="sheet"><aside class="sheet" role="dialog" aria-label="Email"><button type="button" class="icon-btn sheet-close" data-close title="Tutup">×</button><div class="sheet-body reader"></div></aside></div>`,
  );
  return openMessage(id, root.querySelector('.sheet-body'));
}

function sheetIsOpen() {
  return !!document.querySelector('#modal-root [data-dialog="sheet"]');
}

function closeSheet() {
  if (!sheetIsOpen()) return;
  closeModal();
  forget();
}

function forget() {
  cancelDelayedRead();
  shared.openMessage = null;
  current = null;
}

// Empties the reader (or closes the sheet) and forgets the open message.
function clearReader() {
  const c = current && current.container;
  forget();
  if (c && c.isConnected && c.id === 'reader') setHtml(c, emptyReaderHtml());
}

// Opens the message again where it is shown, after its record changed.
async function reopen() {
  if (!current) return null;
  return openMessage(current.id, current.container);
}

// ---- drawing ---------------------------------------------------------------------

function readButtonLabels(seen) {
  return seen
    ? { text: 'Tandai belum dibaca', title: 'Tandai belum dibaca (U)' }
    : { text: 'Tandai dibaca', title: 'Tandai dibaca (Shift+I)' };
}

function updateReadButton() {
  const d = shared.openMessage;
  if (!d || !current || !current.container.isConnected) return;
  const btn = current.container.querySelector('[data-action="toggle-read-msg"]');
  if (!btn) return;
  const l = readButtonLabels(d.message.seen);
  btn.textContent = l.text;
  btn.title = l.title;
}

function drawReader(d) {
  const m = d.message;
  const thread = conversation(d);
  if (!current.expanded) {
    // The last message and the opened one start open.
    current.expanded = new Set([thread[thread.length - 1].id, m.id]);
  }
  const read = readButtonLabels(m.seen);
  const first = thread[0];
  const head = html`<header class="reader-head"><h2 class="reader-subject">${first.subject || '(tanpa subjek)'}</h2
    ><div class="reader-actions"><button type="button" class="btn small" data-action="reply">Balas</button
    ><button type="button" class="btn small" data-action="reply-all">Balas semua</button
    ><button type="button" class="btn small" data-action="forward">Teruskan</button
    ><button type="button" class="icon-btn" data-action="archive-msg" title="Arsipkan (E)">${ARCHIVE_ICON}</button
    ><button type="button" class="icon-btn" data-action="trash-msg" title="${inTrashOrSpam(m) ? 'Hapus permanen' : 'Hapus (Delete)'}">${TRASH_ICON}</button
    ><button type="button" class="btn small ghost" data-action="toggle-read-msg" title="${read.title}">${read.text}</button
    ><select class="move-select" aria-label="Pindahkan ke…" hidden><option value="">Pindahkan ke…</option></select></div
    ><div class="thread-count">${thread.length} email dalam percakapan</div></header>`;
  const top =
    m.folder === 'drafts'
      ? html`<div class="notice draft-notice">Ini draf di server (mis. ditulis di Gmail web). <button type="button" class="btn small" data-continue-draft="${m.id}">Lanjutkan di composer</button></div>`
      : outreachBar(d);
  setHtml(
    current.container,
    html`<div class="reader-inner" data-reader="${m.id}">${head}${top}<div class="dcard-slot"></div><div class="cards">${thread.map((t) => card(t))}</div></div>`,
  );
  for (const t of thread) if (current.expanded.has(t.id)) fillFrame(t);
  fillMoveList(m);
  const stillShown = () => current && current.id === m.id;
  wireOutreachBar(current.container.querySelector('.outreach-bar[data-thread]'), d, stillShown);
  drawDomainCard(current.container.querySelector('.dcard-slot'), d, false);
}

function card(t) {
  const open = current.expanded.has(t.id);
  const atts = Array.isArray(t.attachments) ? t.attachments : [];
  const sender = t.from_name || t.from_addr || '';
  // The bar only where something was kept out (not for plain-text mail or
  // inline pictures).
  const blocked = !!t.body_html && !current.images.has(t.id) && hasRemoteContent(t.body_html);
  const body = t.body_html
    ? html`${blocked && html`<div class="images-bar">Gambar eksternal diblokir untuk privasi (mencegah tracking pixel). <button type="button" class="btn small" data-images="${t.id}">Tampilkan gambar</button></div>`}<iframe class="mail-frame" data-frame="${t.id}"></iframe>`
    : html`<pre class="mail-text">${t.body_text || ''}</pre>`;
  const attHtml =
    atts.length > 0 &&
    html`<div class="attachments">${atts.map(
      (a, i) =>
        html`<button type="button" class="att" data-att="${i}" data-att-msg="${t.id}" title="${'Simpan ' + (a.name || '')}">${CLIP_ICON}<span class="att-name">${a.name || ''}</span> <span class="att-size">${formatSize(a.size)}</span></button>`,
    )}</div>`;
  return html`<article class="msg-card${open ? ' open' : ''}" data-card="${t.id}"><div class="card-head" data-toggle="${t.id}"><span class="avatar${isOwnMessage(t) ? ' own' : ''}">${avatarInitial(sender)}</span><div class="card-who"><div><strong class="card-sender">${sender}</strong> <span class="card-addr">${breakable(t.from_addr)}</span></div><div class="card-to">Ke: ${breakable(t.to_addrs)}${t.cc_addrs && html` · Cc: ${breakable(t.cc_addrs)}`}</div></div><span class="card-date">${formatDateTime(t.date)}</span></div>${open && html`<div class="card-body">${body}${attHtml}</div>`}</article>`;
}

function threadMessage(id) {
  const d = shared.openMessage;
  if (!d) return null;
  return conversation(d).find((t) => t.id === id) || null;
}

function fillFrame(t) {
  if (!t.body_html || !current) return;
  const frame = current.container.querySelector(`iframe[data-frame="${t.id}"]`);
  if (frame) showMailFrame(frame, t.body_html, current.images.has(t.id));
}

function redrawCard(id) {
  const t = threadMessage(id);
  if (!t || !current) return;
  const el = current.container.querySelector(`[data-card="${id}"]`);
  if (!el) return;
  const holder = document.createElement('div');
  setHtml(holder, card(t));
  el.replaceWith(holder.firstElementChild);
  if (current.expanded.has(id)) fillFrame(t);
}

// ---- move list -------------------------------------------------------------------

async function fillMoveList(m) {
  const c = current && current.container;
  if (!c) return;
  if (!state.mailboxes[m.account_id]) await loadMailboxes(m.account_id);
  const select = c.querySelector('.move-select');
  if (!select || !select.isConnected || !current || current.id !== m.id) return;
  const options = (state.mailboxes[m.account_id] || []).filter(
    (f) => f.name !== m.mailbox && f.kind !== 'all' && f.kind !== 'drafts',
  );
  setHtml(
    select,
    html`<option value="">Pindahkan ke…</option>${options.map((f) => html`<option value="${f.name}">${folderLabel(f.kind, f.display)}</option>`)}`,
  );
  select.hidden = options.length === 0;
  select.addEventListener('change', () => {
    const target = select.value;
    if (!target) return;
    select.value = '';
    applyAction([m.id], 'move', target);
  });
}

// ---- attachments ---------------------------------------------------------------

async function saveAttachment(messageId, index) {
  const t = threadMessage(messageId);
  const att = t && Array.isArray(t.attachments) ? t.attachments[index] : null;
  if (!att) return;
  const name = att.name || '';
  let dest;
  try {
    dest = await saveDialog({ defaultPath: name, title: 'Simpan lampiran' });
  } catch (e) {
    showToast(e.message, true);
    return;
  }
  if (!dest) return;
  // The outcome takes the place of the progress toast.
  const key = `save-attachment:${messageId}:${index}`;
  showToast(`Mengunduh ${name}…`, false, 4500, null, key);
  try {
    const written = await callCommand('save_attachment', { messageId, index, dest });
    showToast(
      `${name} tersimpan.`,
      false,
      8000,
      {
        label: 'Tampilkan di folder',
        run: () => revealFile(written || dest).catch((e) => showToast(String((e && e.message) || e), true)),
      },
      key,
    );
  } catch (e) {
    showToast(e.message, true, 4500, null, key);
  }
}

// ---- replies -------------------------------------------------------------------

// Reply, reply to all or forward of the open conversation's last message.
export function startReply(kind, templateName = null) {
  const d = shared.openMessage;
  if (!d) return;
  const thread = conversation(d);
  const m = thread[thread.length - 1];
  const mode = kind === 'reply-all' ? 'replyAll' : kind === 'forward' ? 'forward' : 'reply';
  const options = { mode, accountId: m.account_id, messageId: m.id };
  if (templateName && mode !== 'forward') options.templateName = templateName;
  return callPart('compose', 'open', options);
}

async function continueServerDraft(messageId) {
  try {
    const draftId = await callCommand('import_server_draft', { messageId });
    const draft = await callCommand('get_draft', { id: draftId });
    const m = shared.openMessage && shared.openMessage.message;
    return callPart('compose', 'open', {
      mode: 'draft',
      accountId: (draft && draft.account_id) ?? (m ? m.account_id : null),
      draftId,
    });
  } catch (e) {
    showToast(e.message, true);
    return null;
  }
}

// ---- clicks --------------------------------------------------------------------

onClick('[data-open]', (el) => {
  const id = Number(el.getAttribute('data-open'));
  if (id) openSheet(id);
});
onClick('[data-continue-draft]', (el) => continueServerDraft(Number(el.getAttribute('data-continue-draft'))));
onClick('[data-toggle]', (el) => {
  const id = Number(el.getAttribute('data-toggle'));
  if (!current) return;
  if (current.expanded.has(id)) current.expanded.delete(id);
  else current.expanded.add(id);
  redrawCard(id);
});
onClick('[data-images]', (el) => {
  const id = Number(el.getAttribute('data-images'));
  if (!current) return;
  current.images.add(id);
  redrawCard(id);
});
onClick('[data-att]', (el) =>
  saveAttachment(Number(el.getAttribute('data-att-msg')), Number(el.getAttribute('data-att'))),
);

const onOpen = (fn) => () => {
  const m = shared.openMessage && shared.openMessage.message;
  if (m) fn(m);
};
registerAction('reply', () => startReply('reply'));
registerAction('reply-all', () => startReply('reply-all'));
registerAction('forward', () => startReply('forward'));
registerAction('archive-msg', onOpen((m) => applyAction([m.id], 'archive')));
registerAction('trash-msg', onOpen((m) => applyAction([m.id], 'trash')));
registerAction('toggle-read-msg', onOpen((m) => markRead([m.id], !m.seen, true)));

// What the actions and the other pages ask of the reader.
registerPart('reader', {
  open: openMessage,
  openSheet,
  clear: clearReader,
  sheetIsOpen,
  closeSheet,
  cancelDelayedRead,
  updateReadButton,
  startReply,
  reopen,
});

// The side sheet as a dialog: its close forgets the message; the message
// keys act on it as they do beside the list.
registerPart('sheet', {
  close: closeSheet,
  onKey(ev) {
    if (!keyIgnored(ev)) actOnMessageKey(ev);
  },
});

