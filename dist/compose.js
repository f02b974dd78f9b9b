// The compose dialog: new mail, replies, forwards and reopened drafts, in
// rich or plain text, with templates and their placeholders, attachments,
// outreach tracking, checks before sending, saving as a draft two seconds
// after the last change, and sending later at a chosen time.
//
// At most one dialog exists; its controller is `ctl` (also shared.compose).
// Registered as the part "compose" (open, isOpen, close, addFiles); the
// other modules open it only through the registry, app.js imports it.
//
// openCompose(options), the part's open, takes any of:
//   mode       "new", "reply", "replyAll" (or "reply-all"), "forward", "draft"
//   messageId  the message replied to or forwarded (loaded with get_message)
//   draftId    the draft to reopen (loaded with get_draft)
//   accountId, to, cc, subject, quoteHtml, replyToId, forwardFrom (a Message),
//   draft (a Draft row), templateName (chosen at opening), track (tick it).
import * as platform from './platform.js';
import { state, shared, callCommand, showToast, ask, local, byId, accountById, escapeHtml } from './state.js';
import { html, raw, setHtml } from './html.js';
import { sanitizeHtml, htmlToText, textToHtml, signatureBlock } from './sanitize.js';
import { richEditorHtml, mountRichEditor } from './editor.js';
import { formatSize, formatTime, formatSchedule, formatDateTime, sequenceSummary, isOwnMessage } from './formats.js';
import { closeModal, renderView, refreshCounts, refreshOutboxBadge, loadSequenceSettings, openView } from './shell.js';
import { registerPart, registerAction, onClick, callPart } from './registry.js';
import { duplicateDomain, duplicateNote } from './duplicates.js';
import { claimDraftSend, releaseDraftSend } from './draft-sends.js';

// Picked files, forwarded attachments and inline images together.
export const MAX_TOTAL_BYTES = 18 * 1024 * 1024;
const SAVE_AFTER_MS = 2000;
const MIN_SCHEDULE_AHEAD_MS = 60 * 1000;
const MODE_KEY = 'tv-compose-mode';
const PLACEHOLDERS = ['{nama}', '{domain}', '{email}'];
const EMPTY_PARAGRAPH = '<p><br></p>';
const QUOTE_STYLE = 'margin:0 0 0 .8ex;border-left:2px solid #d0d0d0;padding-left:1ex;color:#555';

const MODE_HINTS = {
  rich: 'Dikirim sebagai HTML + versi teks biasa. Gambar tanda tangan ikut tersemat.',
  plain: 'Dikirim sebagai teks biasa — biasanya paling aman untuk cold outreach.',
};

let ctl = null;
let openToken = 0;

// ---- reply and forward ----------------------------------------------------------

// A subject without its leading run of reply and forward prefixes.
export function baseSubject(subject) {
  return String(subject ?? '').replace(/^(?:\s*(?:re|fwd|fw|aw|balas)\s*:\s*)+/i, '');
}

// The address inside "<" ">" of a list entry, else the entry, trimmed.
function addressOf(entry) {
  const text = String(entry ?? '').trim();
  const m = text.match(/<([^>]*)>/);
  return (m ? m[1] : text).trim();
}

function quoteBody(m) {
  return m.body_html ? sanitizeHtml(m.body_html, false) : textToHtml(m.body_text || '');
}

export function replyQuote(m) {
  const sender = m.from_name || m.from_addr;
  return String(
    html`${raw(EMPTY_PARAGRAPH)}<p>Pada ${formatDateTime(m.date)}, ${sender} menulis:</p><blockquote style="${QUOTE_STYLE}">${raw(quoteBody(m))}</blockquote>`,
  );
}

export function forwardQuote(m) {
  const sender = m.from_name ? `${m.from_name} <${m.from_addr}>` : m.from_addr;
  return String(
    html`${raw(EMPTY_PARAGRAPH)}<p>---------- Pesan diteruskan ----------<br>Dari: ${sender}<br>Tanggal: ${formatDateTime(m.date)}<br>Subjek: ${m.subject}<br>Kepada: ${m.to_addrs}</p><blockquote style="${QUOTE_STYLE}">${raw(quoteBody(m))}</blockquote>`,
  );
}

// The options of a reply ("reply", "replyAll") or forward ("forward") of m.
export function replyOptions(kind, m) {
  const account = accountById(m.account_id);
  const base = baseSubject(m.subject);
  if (kind === 'forward')
    return { accountId: m.account_id, subject: 'Fwd: ' + base, quoteHtml: forwardQuote(m), forwardFrom: m };
  const fromSelf = isOwnMessage(m);
  const to = fromSelf ? m.to_addrs || '' : m.from_addr || '';
  let cc = '';
  if (kind === 'replyAll') {
    const own = String(account ? account.email : '').toLowerCase();
    const toAddresses = new Set(
      String(to)
        .split(',')
        .map((e) => addressOf(e).toLowerCase())
        .filter(Boolean),
    );
    const seen = new Set();
    cc = [m.to_addrs, m.cc_addrs]
      .flatMap((list) => String(list ?? '').split(','))
      .map((e) => e.trim())
      .filter((e) => {
        const a = addressOf(e).toLowerCase();
        if (!a || a === own || toAddresses.has(a) || seen.has(a)) return false;
        seen.add(a);
        return true;
      })
      .join(', ');
  }
  return { accountId: m.account_id, to, cc, subject: 'Re: ' + base, quoteHtml: replyQuote(m), replyToId: m.id };
}

// ---- placeholders ---------------------------------------------------------------

function recipient(c) {
  const first = c.el.to.value.split(/[,;]/)[0].trim();
  const address = addressOf(first);
  const at = address.indexOf('@');
  return { address, domain: at >= 0 ? address.slice(at + 1) : '' };
}

// Fills the placeholders whose value is known; an unknown one stays, so
// that a later change of "Kepada" or "Nama kontak" can still fill it and
// the send check can name it.
function fillPlaceholders(c, text, asHtml) {
  const { address, domain } = recipient(c);
  const name = c.el.contact ? c.el.contact.value.trim() : '';
  const value = (v) => (asHtml ? escapeHtml(v) : v);
  let out = String(text ?? '');
  if (address) out = out.split('{email}').join(value(address));
  if (domain) out = out.split('{domain}').join(value(domain));
  if (name) out = out.split('{nama}').join(value(name));
  return out;
}

const hasPlaceholder = (text) => PLACEHOLDERS.some((p) => String(text).includes(p));

function refill(c) {
  if (hasPlaceholder(c.el.subject.value)) c.el.subject.value = fillPlaceholders(c, c.el.subject.value, false);
  if (c.mode === 'rich') {
    const current = c.editor.getHtml();
    if (hasPlaceholder(current)) c.editor.setHtml(fillPlaceholders(c, current, true));
  } else if (hasPlaceholder(c.el.plain.value)) {
    c.el.plain.value = fillPlaceholders(c, c.el.plain.value, false);
  }
}

// ---- the dialog's content ---------------------------------------------------------

const currentAccount = (c) => accountById(c.el.from.value) || c.account;

function forwardIncluded(c) {
  return !!(c.forward && c.el.fwd && c.el.fwd.checked);
}

// Bytes of the forwarded attachments while they go along; a reopened draft
// does not know them and counts none.
function forwardBytes(c) {
  return forwardIncluded(c) && c.forward.sizes !== null ? c.forward.sizes : 0;
}

const fileBytes = (c) => c.files.reduce((sum, f) => sum + (Number(f.size) || 0), 0);

function inlineImageBytes(htmlText) {
  let sum = 0;
  for (const m of String(htmlText).matchAll(/data:image\/[^;"'\s]*;base64,([A-Za-z0-9+/=]*)/gi))
    sum += Math.floor(m[1].length * 0.75);
  return sum;
}

function buildPayload(c) {
  const rich = c.mode === 'rich';
  const richHtml = rich ? sanitizeHtml(c.editor.getHtml(), true) : null;
  const body = rich ? htmlToText(richHtml) : c.el.plain.value;
  let track = null;
  if (!c.isReply && c.el.track && c.el.track.checked) {
    const days = parseInt(c.el.days.value, 10);
    track = {
      campaign: c.el.campaign.value.trim(),
      followup_days: Number.isFinite(days) ? Math.min(60, Math.max(1, days)) : 4,
      contact_name: c.el.contact.value.trim(),
      auto_followup: c.el.auto.checked,
    };
  }
  return {
    mode: c.mode,
    is_reply: c.isReply,
    fwd_names: c.forward ? c.forward.names : [],
    req: {
      account_id: Number(c.el.from.value),
      to: c.el.to.value,
      cc: c.el.cc.value,
      subject: c.el.subject.value,
      body,
      html: richHtml,
      reply_to_id: c.replyToId,
      attachments: c.files.map((f) => f.path),
      forward_from: forwardIncluded(c) ? c.forward.id : null,
      track,
    },
  };
}

// The dialog's error line sits above the foot, outside the part that
// scrolls, so it is seen where "Kirim" was clicked; the schedule popover has
// its own beside "Jadwalkan" (`inPopover`).  `field` takes the focus (and
// so comes into view); `holds` tells whether the cause is still there, and
// the line clears on the first edit after which it is not.  An error
// without `holds` (a refusal of the back end) stays until the next try.
function setError(c, text, { field = null, holds = null, inPopover = false } = {}) {
  const where = inPopover ? 'popover' : 'dialog';
  const line = inPopover ? c.el.pop.querySelector('#compose-pop-error') : c.el.error;
  if (!line) return;
  line.textContent = text;
  c.errorHolds[where] = text ? holds : null;
  if (!text) return;
  line.scrollIntoView({ block: 'nearest' });
  if (field) field.focus();
}

function recheckError(c, inPopover = false) {
  const holds = c.errorHolds[inPopover ? 'popover' : 'dialog'];
  if (holds && !holds()) setError(c, '', { inPopover });
}

function setStatus(c, text) {
  c.el.status.textContent = text;
}

// ---- auto-save ------------------------------------------------------------------

function markDirty(c) {
  if (!c || c.done) return;
  recheckError(c);
  c.dirty = true;
  clearTimeout(c.timer);
  c.timer = null;
  // While a send or a scheduling runs, the change is only noted: a save
  // then would undo the claim the back end holds on the draft.
  if (c.busy || c.closing) return;
  c.timer = setTimeout(() => saveNow(c), SAVE_AFTER_MS);
}

// Chains a save after the one running; resolves when it ended.
function saveNow(c) {
  clearTimeout(c.timer);
  c.timer = null;
  c.chain = c.chain.then(() => saveIfDirty(c));
  return c.chain;
}

async function saveIfDirty(c) {
  if (!c.dirty || c.done) return;
  c.dirty = false;
  const payload = buildPayload(c);
  try {
    const id = await callCommand('save_draft', { id: c.draftId, payload: JSON.stringify(payload) });
    c.draftId = Number(id);
    c.saveFailed = false;
    setStatus(c, `Draf tersimpan ${formatTime(Date.now() / 1000)}`);
    refreshOutboxBadge();
  } catch (e) {
    c.dirty = true;
    c.saveFailed = true;
    setStatus(c, 'Draf gagal disimpan');
    showToast(e.message, true);
  }
}

// ---- closing --------------------------------------------------------------------

function redrawOutbox() {
  if (state.view === 'outbox') renderView();
}

// The end of a dialog: a final save, then the state goes.  With `toast`,
// a kept draft is announced with the undo "Buang draf" and its server copy
// is brought up to date.
async function finish(c, { emptyRoot, toast }) {
  c.closing = true;
  clearTimeout(c.timer);
  c.timer = null;
  hidePopover(c);
  if (!c.done && c.dirty) saveNow(c);
  await c.chain;
  if (ctl === c) {
    ctl = null;
    shared.compose = null;
  }
  document.removeEventListener('click', c.outsideClick, true);
  if (emptyRoot && c.root.isConnected) closeModal();
  const id = c.draftId;
  if (!toast || c.done || id === null) return;
  showToast('Disimpan ke Draf.', false, 6000, {
    label: 'Buang draf',
    run: async () => {
      await callCommand('delete_draft', { id });
      refreshOutboxBadge();
      redrawOutbox();
    },
  });
  callCommand('sync_draft_to_server', { id })
    .catch(() => {})
    .then(redrawOutbox);
  redrawOutbox();
}

// Ends dialog c once, however many ways ask for it.
function end(c, how) {
  if (!c.finishing) c.finishing = finish(c, how);
  return c.finishing;
}

export function closeCompose() {
  return ctl ? end(ctl, { emptyRoot: true, toast: true }) : Promise.resolve();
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
    const c = ctl;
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
  const c = ctl;
  const list = (Array.isArray(paths) ? paths : []).filter((p) => typeof p === 'string' && p);
  if (!c || c.finishing || !list.length) return;
  let infos;
  try {
    infos = await callCommand('file_info', { paths: list });
  } catch (e) {
    showToast(e.message, true);
    return;
  }
  if (ctl !== c || c.finishing) return;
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
  if (!ctl) return;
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
  const c = ctl;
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
  if (ctl !== c || asked !== c.dupAsk) return;
  setHtml(c.el.dup, note || '');
}

// ---- checks before sending ----------------------------------------------------------

// The body as far as the first quote header of a reply or forward.
function ownPart(text) {
  const m = String(text).match(/\n\s*(?:Pada .* menulis:|-{5,} Pesan diteruskan)/);
  return m ? String(text).slice(0, m.index) : String(text);
}

// The subject, the sanitised HTML (rich mode) and the text body as they
// would be sent.
function composedTexts(c) {
  const richHtml = c.mode === 'rich' ? sanitizeHtml(c.editor.getHtml(), true) : '';
  const body = c.mode === 'rich' ? htmlToText(richHtml) : c.el.plain.value;
  return { subject: c.el.subject.value, richHtml, body };
}

function placeholdersLeft(c, { subject, richHtml, body } = composedTexts(c)) {
  return PLACEHOLDERS.filter((p) => subject.includes(p) || body.includes(p) || richHtml.includes(p));
}

const bodyField = (c) => (c.mode === 'rich' ? c.editor.area : c.el.plain);

// Where a left placeholder is mended: the contact name for {nama} while its
// field is shown, else the subject or the body that holds one.
function placeholderField(c, left) {
  if (left.includes('{nama}') && c.el.contact && c.el.track && c.el.track.checked) return c.el.contact;
  return hasPlaceholder(c.el.subject.value) ? c.el.subject : bodyField(c);
}

const overLimit = (c, { richHtml } = composedTexts(c)) =>
  inlineImageBytes(richHtml) + forwardBytes(c) + fileBytes(c) > MAX_TOTAL_BYTES;

function validateSend(c) {
  setError(c, '');
  refill(c);
  if (!c.el.to.value.trim()) {
    setError(c, 'Isi minimal satu penerima.', { field: c.el.to, holds: () => !c.el.to.value.trim() });
    return false;
  }
  const texts = composedTexts(c);
  const { subject, body } = texts;
  const left = placeholdersLeft(c, texts);
  if (left.length) {
    setError(c, `Masih ada variabel belum terisi: ${left.join(', ')}. Isi nama kontak atau edit manual.`, {
      field: placeholderField(c, left),
      holds: () => placeholdersLeft(c).length > 0,
    });
    return false;
  }
  if (!body.trim() && !ask('Isi email masih kosong. Tetap kirim?')) return false;
  if (!subject.trim() && !ask('Kirim tanpa subjek?')) return false;
  if (overLimit(c, texts)) {
    setError(c, 'Total lampiran dan gambar melebihi 18 MB. Kirim file besar lewat link Google Drive.', {
      field: c.el.files.querySelector('[data-rmfile]') || bodyField(c),
      holds: () => overLimit(c),
    });
    return false;
  }
  const attached = c.files.length > 0 || (forwardIncluded(c) && c.forward.names.length > 0);
  if (
    !attached &&
    /lampir|attach/i.test(ownPart(body)) &&
    !ask('Isi email menyebut lampiran, tapi belum ada file yang dilampirkan. Tetap kirim?')
  )
    return false;
  return true;
}

// ---- sending --------------------------------------------------------------------

async function send(c) {
  if (c.busy || c.done || c.finishing) return;
  c.busy = true;
  const button = c.el.send;
  button.disabled = true;
  let claimed = null;
  try {
    if (!validateSend(c)) return;
    const carries = c.files.length > 0 || (forwardIncluded(c) && c.forward.names.length > 0);
    button.textContent = carries ? 'Mengunggah & mengirim…' : 'Mengirim…';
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
    setError(c, e.message);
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

// ---- send later -----------------------------------------------------------------

function atHour(now, daysAhead, hour) {
  const d = new Date(now.getTime());
  d.setDate(d.getDate() + daysAhead);
  d.setHours(hour, 0, 0, 0);
  return Math.floor(d.getTime() / 1000);
}

export function schedulePresets(now = new Date()) {
  const list = [];
  if (now.getHours() < 7) list.push({ label: 'Pagi ini', at: atHour(now, 0, 8) });
  list.push({ label: 'Besok pagi', at: atHour(now, 1, 8) });
  list.push({ label: 'Besok siang', at: atHour(now, 1, 13) });
  let toMonday = (8 - now.getDay()) % 7;
  if (toMonday === 0) toMonday = 7;
  list.push({ label: 'Senin pagi', at: atHour(now, toMonday, 8) });
  return list;
}

const pad = (n) => String(n).padStart(2, '0');
function localInputValue(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

function showPopover(c) {
  const later = new Date(Date.now() + 3600 * 1000);
  setHtml(
    c.el.pop,
    html`<div class="pop-title">Jadwalkan kirim</div>${schedulePresets().map(
      (p) =>
        html`<button type="button" class="pop-preset" data-at="${p.at}"><span>${p.label}</span><span class="pop-time">${formatSchedule(p.at)}</span></button>`,
    )}<label class="field"><span>Waktu lain</span><input type="datetime-local" id="compose-later-at" value="${localInputValue(later)}"></label><button type="button" class="btn primary small" id="compose-later-go">Jadwalkan</button><p class="error-line" id="compose-pop-error" role="alert"></p><p class="hint">Dikirim oleh Tarvelo dari komputer ini. Aplikasi harus berjalan (boleh di tray). Telat lebih dari 12 jam tidak dikirim otomatis.</p>`,
  );
  c.el.pop.hidden = false;
  c.errorHolds.popover = null;
  const field = c.el.pop.querySelector('#compose-later-at');
  field.addEventListener('input', () => recheckError(c, true));
  field.addEventListener('change', () => recheckError(c, true));
}

// The time of the field "Waktu lain" in Unix seconds, NaN when it has none.
function laterFieldTime(c) {
  const field = c.el.pop.querySelector('#compose-later-at');
  const t = field && field.value ? new Date(field.value).getTime() : NaN;
  return Number.isFinite(t) ? Math.floor(t / 1000) : NaN;
}

const tooSoon = (at) => !Number.isFinite(at) || at * 1000 < Date.now() + MIN_SCHEDULE_AHEAD_MS;

function hidePopover(c) {
  if (c.el.pop) c.el.pop.hidden = true;
}

async function scheduleAt(c, at) {
  if (c.busy || c.done || c.finishing) return;
  setError(c, '', { inPopover: true });
  if (tooSoon(at)) {
    setError(c, 'Pilih waktu minimal 1 menit dari sekarang.', {
      field: c.el.pop.querySelector('#compose-later-at'),
      holds: () => tooSoon(laterFieldTime(c)),
      inPopover: true,
    });
    return;
  }
  if (!validateSend(c)) {
    hidePopover(c);
    return;
  }
  c.busy = true;
  try {
    c.dirty = true;
    await saveNow(c);
    if (c.draftId === null || c.saveFailed) return; // the save's failure is shown
    await callCommand('schedule_draft', { id: c.draftId, at });
    c.done = true;
    await end(c, { emptyRoot: true, toast: false });
    showToast(`Dijadwalkan ${formatSchedule(at)}.`, false, 8000, { label: 'Lihat', run: () => openView('outbox') });
    refreshOutboxBadge();
    redrawOutbox();
  } catch (e) {
    // Beside "Jadwalkan" while the popover is still up.
    setError(c, e.message, { inPopover: !c.el.pop.hidden });
  } finally {
    if (!c.done) {
      c.busy = false;
      if (c.dirty) markDirty(c);
    }
  }
}

// ---- opening --------------------------------------------------------------------

function parsePayload(draft) {
  if (!draft || typeof draft.payload !== 'string') return null;
  try {
    const p = JSON.parse(draft.payload);
    return p && typeof p === 'object' && p.req && typeof p.req === 'object' ? p : null;
  } catch {
    return null;
  }
}

const REPLY_KINDS = { reply: 'reply', replyAll: 'replyAll', 'reply-all': 'replyAll', forward: 'forward' };

// The options of the interface's other parts ({mode, accountId, messageId,
// draftId}) turned into the dialog's own: the draft or the message is
// loaded here.
async function resolveOptions(options) {
  const o = { ...options };
  if (o.mode === 'draft' && o.draftId !== undefined && o.draftId !== null && !o.draft) {
    const d = await callCommand('get_draft', { id: Number(o.draftId) });
    if (!d) throw new Error('Draf tidak ditemukan.');
    o.draft = d;
  } else if (REPLY_KINDS[o.mode] && o.messageId !== undefined && o.messageId !== null) {
    const got = await callCommand('get_message', { id: Number(o.messageId), markRead: false });
    const m = got && got.message;
    if (!m) throw new Error('Email tidak ditemukan.');
    const reply = replyOptions(REPLY_KINDS[o.mode], m);
    for (const [k, v] of Object.entries(reply)) if (o[k] === undefined || k === 'accountId') o[k] = v;
  }
  return o;
}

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
  if (ctl) await closeCompose();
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
  if (ctl) await closeCompose();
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

// What the dialog starts with, from the options: a reopened draft's stored
// request wins over them.
function startingPoint(o) {
  const draft = o.draft || null;
  const payload = parsePayload(draft);
  const req = payload ? payload.req : null;
  const account = startAccount(req, o);
  const replyToId = req ? (req.reply_to_id ?? null) : (o.replyToId ?? null);
  const storedMode = payload && (payload.mode === 'plain' || payload.mode === 'rich') ? payload.mode : null;
  const quoteHtml = req ? '' : String(o.quoteHtml || '');
  const templateName = o.templateName ? String(o.templateName) : '';
  return {
    draft,
    req,
    account,
    replyToId,
    isReply: replyToId !== null || !!(payload && payload.is_reply === true),
    forward: forwardOf(req, payload, o),
    mode: storedMode || (local.get(MODE_KEY) === 'plain' ? 'plain' : 'rich'),
    quoteHtml,
    ...startBodies(req, storedMode, account, quoteHtml),
    ...trackingStart(req, o),
    ...addressing(req, o, draft),
    chosen: templateName ? state.templates.find((t) => t.name === templateName) || null : null,
  };
}

// The sending account: the draft's, else the one asked for, else the one
// the list shows, else the first.
function startAccount(req, o) {
  let accountId = req ? req.account_id : undefined;
  if (accountId === undefined || accountId === null) accountId = o.accountId;
  if (accountId === undefined || accountId === null) accountId = state.accountFilter;
  return accountById(accountId) || state.accounts[0];
}

// The forwarded message ({ id, names, sizes }) or null.  Only a forward
// opened from the reader knows the attachments' sizes.
function forwardOf(req, payload, o) {
  const forwardId = req ? (req.forward_from ?? null) : o.forwardFrom ? o.forwardFrom.id : null;
  if (forwardId === null) return null;
  const fromReader = !req && !!o.forwardFrom;
  const fwdAttachments = fromReader && Array.isArray(o.forwardFrom.attachments) ? o.forwardFrom.attachments : [];
  return {
    id: Number(forwardId),
    names:
      payload && Array.isArray(payload.fwd_names) ? payload.fwd_names.map(String) : fwdAttachments.map((a) => String(a.name)),
    sizes: fromReader ? fwdAttachments.reduce((s, a) => s + (Number(a.size) || 0), 0) : null,
  };
}

// The rich and plain bodies: a draft's own, else an empty line, the
// signature and the quote.
function startBodies(req, storedMode, account, quoteHtml) {
  let richStart;
  if (req) richStart = storedMode !== 'plain' && req.html ? sanitizeHtml(req.html) : textToHtml(req.body || '');
  else richStart = EMPTY_PARAGRAPH + signatureBlock(account) + quoteHtml;
  const plainStart = req
    ? String(req.body || '')
    : '\n\n' + htmlToText(richStart.startsWith(EMPTY_PARAGRAPH) ? richStart.slice(EMPTY_PARAGRAPH.length) : richStart);
  return { richStart, plainStart };
}

function trackingStart(req, o) {
  const track = req && req.track ? req.track : null;
  return {
    track,
    trackOn: !!o.track || !!track,
    autoOn: track ? !!track.auto_followup : state.seq ? state.seq.default_on !== false : true,
    days: track && Number(track.followup_days) ? Number(track.followup_days) : 4,
  };
}

function addressing(req, o, draft) {
  return {
    to: req ? req.to || '' : o.to || (draft ? draft.to_addrs || '' : ''),
    cc: req ? req.cc || '' : o.cc || '',
    subject: req ? req.subject || '' : o.subject || (draft ? draft.subject || '' : ''),
  };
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
  ctl = c;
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
      if (ctl !== c || !Array.isArray(infos)) return;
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
  return !!ctl && !ctl.finishing;
}

registerPart('compose', {
  open: (options) => openCompose(options),
  isOpen: isComposeOpen,
  close: () => closeCompose(),
  addFiles: (paths) => addFiles(paths),
});
registerAction('attach', () => pickFiles());
onClick('[data-rmfile]', (el) => removeFile(el.getAttribute('data-rmfile')));
