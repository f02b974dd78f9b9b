// The compose dialog: new mail, replies, forwards and reopened drafts, in
// rich or plain text, with templates and their placeholders, attachments,
// outreach tracking, checks before sending, saving as a draft two seconds
// after the last change, and sending later at a chosen time.
//
// This module is the dialog itself: its opening, drawing and wiring, the
// files, the mode, the templates and "Kirim".  Its steps have a module
// each, imported here and by one another but never from outside the
// dialog: compose-start.js (what an opening starts with),
// compose-payload.js (the payload and the checks before sending),
// compose-save.js (auto-save and the end of a dialog) and
// compose-schedule.js ("Kirim nanti").
//
// At most one dialog exists; its controller is shared.compose.  Registered
// as the part "compose" (open, isOpen, close, addFiles); the other modules
// open it only through the registry, app.js imports it.
//
// openCompose(options), the part's open, takes any of:
//   mode       "new", "reply", "replyAll" (or "reply-all"), "forward", "draft"
//   messageId  the message replied to or forwarded (loaded with get_message)
//   draftId    the draft to reopen (loaded with get_draft)
//   accountId, to, cc, subject, quoteHtml, replyToId, forwardFrom (a Message),
//   draft (a Draft row), templateName (chosen at opening), track (tick it).
import * as platform from './platform.js';
import { state, shared, callCommand, showToast, ask, local, byId, accountById } from './state.js';
import { html, setHtml } from './html.js';
import { sanitizeHtml, htmlToText, textToHtml, signatureBlock } from './sanitize.js';
import { richEditorHtml, mountRichEditor } from './editor.js';
import { formatSize, formatSchedule, sequenceSummary } from './formats.js';
import { renderView, refreshCounts, refreshOutboxBadge, loadSequenceSettings } from './shell.js';
import { registerPart, registerAction, onClick, callPart } from './registry.js';
import { duplicateDomain, duplicateNote } from './duplicates.js';
import { claimDraftSend, releaseDraftSend } from './draft-sends.js';
import { MODE_KEY, resolveOptions, startingPoint } from './compose-start.js';
import {
  MAX_TOTAL_BYTES,
  fillPlaceholders,
  refill,
  carriesFiles,
  forwardBytes,
  fileBytes,
  buildPayload,
  setError,
  clearErrors,
  refusalPlace,
  validateSend,
} from './compose-payload.js';
import { markDirty, end } from './compose-save.js';
import { showPopover, hidePopover, laterFieldTime, scheduleAt } from './compose-schedule.js';

const MODE_HINTS = {
  rich: 'Dikirim sebagai HTML + versi teks biasa. Gambar tanda tangan ikut tersemat.',
  plain: 'Dikirim sebagai teks biasa — biasanya paling aman untuk cold outreach.',
};

let openToken = 0;

// ---- closing --------------------------------------------------------------------

export function closeCompose() {
  return shared.compose ? end(shared.compose, { emptyRoot: true, toast: true }) : Promise.resolve();
}

// Another dialog written over the compose dialog (the account editor,
// settings, the side sheet…) would drop what was typed since the last
// save: the dialog root is watched, and a compose dialog that left the page
// without closing is saved and closed from the elements it still holds.
let watchingRoot = false;
function watchDialogRoot() {
  const root = byId('modal-root');
  if (!root || watchingRoot) return;
  watchingRoot = true;
  new MutationObserver(() => {
    const c = shared.compose;
    if (c && !c.finishing && !c.root.isConnected) end(c, { emptyRoot: false, toast: true });
  }).observe(root, { childList: true });
}

// ---- files ----------------------------------------------------------------------

function renderFiles(c) {
  setHtml(
    c.el.files,
    c.files.map(
      (f) =>
        html`<span class="file-chip" title="${f.path}"><span class="file-name">${f.name}</span> <span class="file-size">${formatSize(f.size)}</span><button type="button" class="icon-btn small" data-rmfile="${f.path}" title="Hapus lampiran">×</button></span>`,
    ),
  );
  const total = fileBytes(c) + forwardBytes(c);
  setHtml(
    c.el.total,
    total > 0
      ? html`Total ${formatSize(total)}${total > MAX_TOTAL_BYTES && html`<span class="over"> — melebihi batas 18 MB</span>`}`
      : '',
  );
}

async function addFiles(paths) {
  const c = shared.compose;
  const list = (Array.isArray(paths) ? paths : []).filter((p) => typeof p === 'string' && p);
  if (!c || c.finishing || !list.length) return;
  let infos;
  try {
    infos = await callCommand('file_info', { paths: list });
  } catch (e) {
    showToast(e.message, true);
    return;
  }
  if (shared.compose !== c || c.finishing) return;
  let added = false;
  for (const f of Array.isArray(infos) ? infos : []) {
    if (c.files.some((x) => x.path === f.path)) continue;
    c.files.push({ path: f.path, name: f.name, size: Number(f.size) || 0 });
    added = true;
  }
  if (!added) return;
  renderFiles(c);
  markDirty(c);
}

async function pickFiles() {
  if (!shared.compose) return;
  let paths;
  try {
    paths = await platform.openDialog({ multiple: true, title: 'Pilih file untuk dilampirkan' });
  } catch (e) {
    showToast(e.message || String(e), true);
    return;
  }
  if (Array.isArray(paths) && paths.length) await addFiles(paths);
}

function removeFile(path) {
  const c = shared.compose;
  if (!c) return;
  const before = c.files.length;
  c.files = c.files.filter((f) => f.path !== path);
  if (c.files.length === before) return;
  renderFiles(c);
  markDirty(c);
}

// ---- mode -----------------------------------------------------------------------

const FORMATTED = 'a, b, strong, i, em, u, img, ul, ol, table';

function showMode(c) {
  const rich = c.mode === 'rich';
  c.el.rte.hidden = !rich;
  c.el.plain.hidden = rich;
  c.root.querySelectorAll('[data-compose-mode]').forEach((b) => {
    const on = b.getAttribute('data-compose-mode') === c.mode;
    b.classList.toggle('active', on);
    b.setAttribute('aria-pressed', on ? 'true' : 'false');
  });
  c.el.modeHint.textContent = MODE_HINTS[c.mode];
}

function switchMode(c, mode) {
  if (mode === c.mode) return;
  if (mode === 'plain') {
    if (
      c.editor.area.querySelector(FORMATTED) &&
      !ask('Pindah ke teks biasa akan menghapus format, link, dan gambar. Lanjutkan?')
    )
      return;
    c.el.plain.value = htmlToText(sanitizeHtml(c.editor.getHtml()));
  } else {
    c.editor.setHtml(textToHtml(c.el.plain.value));
  }
  c.mode = mode;
  local.set(MODE_KEY, mode);
  showMode(c);
  markDirty(c);
}

// ---- templates ------------------------------------------------------------------

const currentAccount = (c) => accountById(c.el.from.value) || c.account;

function applyTemplate(c, tpl) {
  const body = fillPlaceholders(c, tpl.body, false);
  const sig = signatureBlock(currentAccount(c));
  if (c.mode === 'rich') {
    // A signature quoted from an earlier mail is not the user's own.
    const keepSig = Array.from(c.editor.area.querySelectorAll('.tv-sig')).some((el) => !el.closest('blockquote'));
    c.editor.setHtml(textToHtml(body) + (keepSig ? sig : '') + c.quoteHtml);
  } else {
    const tail = htmlToText(sig + c.quoteHtml);
    c.el.plain.value = body + (tail ? '\n\n' + tail : '');
  }
  if (tpl.subject && !c.isReply) c.el.subject.value = fillPlaceholders(c, tpl.subject, false);
  markDirty(c);
}

// ---- duplicate warning ------------------------------------------------------------

async function checkDuplicate(c) {
  if (!c.el.dup) return;
  if (c.isReply || !c.el.track.checked) {
    setHtml(c.el.dup, '');
    return;
  }
  const first = c.el.to.value.split(/[,;]/)[0];
  const asked = (c.dupAsk = (c.dupAsk || 0) + 1);
  const note = await duplicateNote(duplicateDomain(first), null);
  if (shared.compose !== c || asked !== c.dupAsk) return;
  setHtml(c.el.dup, note || '');
}

// ---- sending --------------------------------------------------------------------

async function send(c) {
  if (c.busy || c.done || c.finishing) return;
  c.busy = true;
  const button = c.el.send;
  button.disabled = true;
  let claimed = null;
  try {
    clearErrors(c);
    if (!validateSend(c)) return;
    button.textContent = carriesFiles(c) ? 'Mengunggah & mengirim…' : 'Mengirim…';
    clearTimeout(c.timer);
    c.timer = null;
    await c.chain;
    if (!claimDraftSend(c.draftId)) {
      setError(c, 'Draf ini sedang dikirim.');
      return;
    }
    claimed = c.draftId;
    const { req } = buildPayload(c);
    await callCommand('send_email', { req, draftId: c.draftId });
    c.done = true;
    await end(c, { emptyRoot: true, toast: false });
    showToast('Email terkirim.');
    refreshCounts();
    refreshOutboxBadge();
    renderView();
  } catch (e) {
    // An unreadable recipient focuses the field that holds it; the button
    // just clicked is disabled and would leave the focus nowhere.
    setError(c, e.message, refusalPlace(c, e.message));
  } finally {
    releaseDraftSend(claimed);
    if (!c.done) {
      c.busy = false;
      button.disabled = false;
      button.textContent = 'Kirim';
      if (c.dirty) markDirty(c);
    }
  }
}

// ---- opening --------------------------------------------------------------------

const option = (value, label, selected) =>
  html`<option value="${value}"${selected && html` selected`}>${label}</option>`;

export async function openCompose(options = {}) {
  if (!state.accounts.length) {
    callPart('account', 'open', null);
    return;
  }
  const o = await prepareOpening(options);
  if (!o) return;
  const start = startingPoint(o);
  const c = drawDialog(start);
  startDialog(c, start);
  focusFirstField(c, start);
}

// The steps of an opening: the dialog open before is closed, the draft or
// the message loaded, the templates and the follow-up settings brought up
// to date.  The options, or null when the opening failed (the failure is
// shown) or a later opening took over.
async function prepareOpening(options) {
  const token = ++openToken;
  watchDialogRoot();
  if (shared.compose) await closeCompose();
  let o;
  try {
    o = await resolveOptions(options || {});
  } catch (e) {
    showToast(e.message, true);
    return null;
  }
  await reloadTemplates();
  if (!state.seq) await loadSequenceSettings();
  if (token !== openToken) return null; // a later opening took over
  if (shared.compose) await closeCompose();
  if (token !== openToken) return null;
  return o;
}

async function reloadTemplates() {
  try {
    const list = await callCommand('list_templates', {});
    if (Array.isArray(list)) state.templates = list;
  } catch {
    /* keep the old list */
  }
}

// ---- drawing the dialog -----------------------------------------------------------

function dialogTitle(s) {
  return s.isReply ? 'Balas' : s.forward ? 'Teruskan' : s.draft ? 'Draf' : 'Tulis email';
}

// Why a reopened draft is not plain: its schedule, or its failed send.
function draftNotice(draft) {
  if (draft && draft.status === 'scheduled' && draft.scheduled_at)
    return html`<p class="notice">Email ini dijadwalkan ${formatSchedule(draft.scheduled_at)}. Mengeditnya membatalkan jadwal — pilih "Kirim nanti" lagi setelah selesai.</p>`;
  if (draft && draft.status === 'failed' && draft.last_error) return html`<p class="notice error">${draft.last_error}</p>`;
  return null;
}

function forwardBox({ forward, draft }) {
  const show = forward && (forward.names.length > 0 || !draft);
  return (
    show &&
    html`<label class="check"><input type="checkbox" id="compose-fwd" checked> Sertakan lampiran asli${forward.names.length > 0 && ` (${forward.names.join(', ')})`}</label>`
  );
}

function trackBox({ isReply, track, trackOn, autoOn, days }) {
  const seqHint = sequenceSummary(state.seq);
  return (
    !isReply &&
    html`<div class="track-box"><label class="check"><input type="checkbox" id="compose-track"${trackOn && html` checked`}> Lacak sebagai prospek outreach</label><div id="compose-track-fields"${!trackOn && html` hidden`}><div class="grid3">${[
      html`<label class="field"><span>Nama kontak</span><input type="text" id="compose-contact" value="${track ? track.contact_name : ''}" placeholder="Dipakai untuk {nama}"></label>`,
      html`<label class="field"><span>Kampanye</span><input type="text" id="compose-campaign" value="${track ? track.campaign : ''}" placeholder="mis. Link building klien A"></label>`,
      html`<label class="field" id="compose-days-field"${autoOn && html` hidden`}><span>Ingatkan (hari)</span><input type="number" id="compose-days" min="1" max="60" value="${days}"></label>`,
    ]}</div><label class="check"><input type="checkbox" id="compose-auto"${autoOn && html` checked`}> Follow-up otomatis</label><p class="hint">${seqHint ? `${seqHint}. ` : ''}Berhenti sendiri kalau prospek membalas atau email bounce.</p><div id="compose-dup"></div></div></div>`
  );
}

// Draws the dialog into the dialog root; its controller.
function drawDialog(s) {
  const root = byId('modal-root');
  setHtml(root, dialogMarkup(s));
  return newController(root.querySelector('[data-dialog="compose"]'), s);
}

function dialogMarkup(s) {
  const { account, chosen, isReply, to, cc, subject } = s;
  return html`<div class="modal-backdrop"><div class="modal compose" role="dialog" aria-modal="true" data-dialog="compose"
    ><div class="modal-head"><h2>${dialogTitle(s)}</h2><button type="button" class="icon-btn" data-close title="Tutup">×</button></div
    ><div class="modal-body">${draftNotice(s.draft)}<div class="grid2"><label class="field"><span>Dari</span><select id="compose-from"${isReply && html` disabled`}>${state.accounts.map(
      (a) => option(a.id, `${a.name} <${a.email}>`, a.id === account.id),
    )}</select></label
    ><label class="field"><span>Template</span><select id="compose-template">${option('', '— Pilih template —', !chosen)}${state.templates.map(
      (t) => option(t.id, t.name, chosen && chosen.id === t.id),
    )}</select></label></div
    ><label class="field"><span>Kepada</span><input type="text" id="compose-to" value="${to}" placeholder="nama@perusahaan.com, pisahkan dengan koma" autocomplete="off"></label
    ><label class="field"><span>Cc</span><input type="text" id="compose-cc" value="${cc}" autocomplete="off"></label
    ><label class="field"><span>Subjek</span><input type="text" id="compose-subject" value="${subject}"></label
    ><div class="field"><div class="compose-body-head"><span>Isi</span
    ><div class="seg" role="group"><button type="button" class="seg-btn" data-compose-mode="rich">Rich text</button><button type="button" class="seg-btn" data-compose-mode="plain">Teks biasa</button></div></div>${richEditorHtml('compose-editor')}<textarea id="compose-plain" class="compose-plain" rows="14"></textarea></div
    ><div class="attach-box"><div class="attach-row"><button type="button" class="btn small" data-action="attach">Lampirkan file</button><span class="hint">atau seret file ke jendela ini</span></div>${forwardBox(s)}<div id="compose-files" class="file-chips"></div><div id="compose-total" class="hint"></div></div>${trackBox(s)}</div
    ><p class="error-line compose-error" id="compose-error" role="alert"></p
    ><div class="modal-foot"><span class="hint" id="compose-mode-hint"></span><span class="hint" id="compose-status"></span><span class="spacer"></span
    ><button type="button" class="btn ghost" data-close>Tutup</button
    ><div class="later-wrap" id="compose-later-wrap"><button type="button" class="btn" id="compose-later">Kirim nanti ▾</button><div class="later-pop" id="compose-pop" hidden></div></div
    ><button type="button" class="btn primary" id="compose-send">Kirim</button></div></div></div>`;
}

// The controller of the dialog just drawn, holding its fields.
function newController(dialog, s) {
  const q = (id) => dialog.querySelector('#' + id);
  return {
    root: dialog.closest('.modal-backdrop'),
    account: s.account,
    draftId: s.draft ? Number(s.draft.id) : null,
    // The time of a reopened scheduled mail until a save makes it a draft.
    scheduledAt: s.draft && s.draft.status === 'scheduled' && s.draft.scheduled_at ? Number(s.draft.scheduled_at) : null,
    mode: s.mode,
    isReply: s.isReply,
    replyToId: s.replyToId === null ? null : Number(s.replyToId),
    forward: s.forward,
    quoteHtml: s.quoteHtml,
    files: [],
    errorHolds: { dialog: null, popover: null },
    dirty: false,
    timer: null,
    chain: Promise.resolve(),
    busy: false,
    done: false,
    closing: false,
    finishing: null,
    el: {
      from: q('compose-from'),
      template: q('compose-template'),
      to: q('compose-to'),
      cc: q('compose-cc'),
      subject: q('compose-subject'),
      rte: q('compose-editor'),
      plain: q('compose-plain'),
      fwd: q('compose-fwd'),
      files: q('compose-files'),
      total: q('compose-total'),
      track: q('compose-track'),
      trackFields: q('compose-track-fields'),
      contact: q('compose-contact'),
      campaign: q('compose-campaign'),
      daysField: q('compose-days-field'),
      days: q('compose-days'),
      auto: q('compose-auto'),
      dup: q('compose-dup'),
      error: q('compose-error'),
      modeHint: q('compose-mode-hint'),
      status: q('compose-status'),
      laterWrap: q('compose-later-wrap'),
      later: q('compose-later'),
      pop: q('compose-pop'),
      send: q('compose-send'),
    },
  };
}

// The drawn dialog comes alive: its editor and bodies, its wiring, the
// draft's attachments, the template chosen at opening and the duplicate
// warning.
function startDialog(c, s) {
  c.editor = mountRichEditor(c.el.rte, { html: s.richStart, onChange: () => markDirty(c) });
  c.el.plain.value = s.plainStart;
  shared.compose = c;
  showMode(c);
  renderFiles(c);
  wire(c);
  loadDraftAttachments(c, s.req);
  if (s.chosen) applyTemplate(c, s.chosen);
  if (c.el.to.value.trim()) checkDuplicate(c);
}

// The files a reopened draft had attached, those still on the computer,
// before any picked meanwhile.
function loadDraftAttachments(c, req) {
  if (!req || !Array.isArray(req.attachments) || !req.attachments.length) return;
  callCommand('file_info', { paths: req.attachments })
    .then((infos) => {
      if (shared.compose !== c || !Array.isArray(infos)) return;
      const known = infos
        .filter((f) => !c.files.some((x) => x.path === f.path))
        .map((f) => ({ path: f.path, name: f.name, size: Number(f.size) || 0 }));
      c.files = known.concat(c.files);
      renderFiles(c);
    })
    .catch(() => showToast('Sebagian lampiran draf sudah tidak ada di komputer. Lampirkan ulang.', true));
}

// The first field to fill: "Kepada" while empty, the subject of a new mail,
// else the start of the body.
function focusFirstField(c, s) {
  if (!c.el.to.value.trim()) c.el.to.focus();
  else if (!s.isReply && !s.forward && !s.draft) c.el.subject.focus();
  else focusBodyStart(c);
}

function focusBodyStart(c) {
  if (c.mode === 'plain') {
    c.el.plain.focus();
    c.el.plain.setSelectionRange(0, 0);
    c.el.plain.scrollTop = 0;
    return;
  }
  const area = c.editor.area;
  area.focus();
  const sel = window.getSelection();
  if (!sel) return;
  const r = document.createRange();
  r.setStart(area, 0);
  r.collapse(true);
  sel.removeAllRanges();
  sel.addRange(r);
}

function wire(c) {
  const { el } = c;
  // Every input and change is an edit, except the custom schedule time.
  const edit = (ev) => {
    if (ev.target && ev.target.id === 'compose-later-at') return;
    markDirty(c);
  };
  c.root.addEventListener('input', edit);
  c.root.addEventListener('change', edit);

  c.root.querySelectorAll('[data-compose-mode]').forEach((b) =>
    b.addEventListener('click', () => switchMode(c, b.getAttribute('data-compose-mode'))),
  );
  el.template.addEventListener('change', () => {
    const tpl = state.templates.find((t) => String(t.id) === el.template.value);
    if (tpl) applyTemplate(c, tpl);
  });
  el.to.addEventListener('change', () => {
    refill(c);
    checkDuplicate(c);
  });
  if (el.contact) el.contact.addEventListener('change', () => refill(c));
  if (el.fwd) el.fwd.addEventListener('change', () => renderFiles(c));
  if (el.track)
    el.track.addEventListener('change', () => {
      el.trackFields.hidden = !el.track.checked;
      checkDuplicate(c);
    });
  if (el.auto) el.auto.addEventListener('change', () => (el.daysField.hidden = el.auto.checked));

  el.send.addEventListener('click', () => send(c));
  el.later.addEventListener('click', () => (el.pop.hidden ? showPopover(c) : hidePopover(c)));
  el.pop.addEventListener('click', (ev) => {
    const preset = ev.target.closest('[data-at]');
    if (preset) scheduleAt(c, Number(preset.getAttribute('data-at')));
    else if (ev.target.closest('#compose-later-go')) scheduleAt(c, laterFieldTime(c));
  });
  c.outsideClick = (ev) => {
    if (!el.pop.hidden && !el.laterWrap.contains(ev.target)) hidePopover(c);
  };
  document.addEventListener('click', c.outsideClick, true);
  c.root.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && !el.pop.hidden) {
      ev.preventDefault();
      ev.stopPropagation();
      hidePopover(c);
    }
  });
}

export function isComposeOpen() {
  return !!shared.compose && !shared.compose.finishing;
}

registerPart('compose', {
  open: (options) => openCompose(options),
  isOpen: isComposeOpen,
  close: () => closeCompose(),
  addFiles: (paths) => addFiles(paths),
});
registerAction('attach', () => pickFiles());
onClick('[data-rmfile]', (el) => removeFile(el.getAttribute('data-rmfile')));