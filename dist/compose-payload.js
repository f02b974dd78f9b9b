// What the compose dialog would send, and the checks before it goes: the
// placeholders and their filling, the sizes of what is attached, the stored
// payload of a draft, the checks of a try ("Kirim" or "Kirim nanti") and
// the dialog's error lines that show what stopped it.
//
// Every function takes the dialog's controller `c` (compose.js draws it);
// this module keeps no state of its own.
import { ask, escapeHtml } from './state.js';
import { sanitizeHtml, htmlToText } from './sanitize.js';

// Picked files, forwarded attachments and inline images together.
export const MAX_TOTAL_BYTES = 18 * 1024 * 1024;
const PLACEHOLDERS = ['{nama}', '{domain}', '{email}'];

// ---- addresses and placeholders ---------------------------------------------------

// The address inside "<" ">" of a list entry, else the entry, trimmed.
export function addressOf(entry) {
  const text = String(entry ?? '').trim();
  const m = text.match(/<([^>]*)>/);
  return (m ? m[1] : text).trim();
}

// The entries of an address field, split and trimmed as the back end
// splits them before it reads each one.
const addressEntries = (text) =>
  String(text ?? '')
    .split(/[,;]/)
    .map((e) => e.trim())
    .filter(Boolean);

// The back end refuses a recipient it cannot read with this text and the
// entry as the field has it.
const BAD_ADDRESS = 'Alamat email tidak valid: ';

// Where a refusal of the back end is mended: for an unreadable recipient,
// the address field that holds it, and whether it still does; else nothing.
export function refusalPlace(c, text) {
  if (!String(text).startsWith(BAD_ADDRESS)) return {};
  const entry = String(text).slice(BAD_ADDRESS.length).trim();
  const holding = (field) => addressEntries(field.value).includes(entry);
  const field = [c.el.to, c.el.cc].find(holding);
  return field ? { field, holds: () => holding(field) } : {};
}

function recipient(c) {
  const first = c.el.to.value.split(/[,;]/)[0].trim();
  const address = addressOf(first);
  const at = address.indexOf('@');
  return { address, domain: at >= 0 ? address.slice(at + 1) : '' };
}

// Fills the placeholders whose value is known; an unknown one stays, so
// that a later change of "Kepada" or "Nama kontak" can still fill it and
// the send check can name it.
export function fillPlaceholders(c, text, asHtml) {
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

export function refill(c) {
  if (hasPlaceholder(c.el.subject.value)) c.el.subject.value = fillPlaceholders(c, c.el.subject.value, false);
  if (c.mode === 'rich') {
    const current = c.editor.getHtml();
    if (hasPlaceholder(current)) c.editor.setHtml(fillPlaceholders(c, current, true));
  } else if (hasPlaceholder(c.el.plain.value)) {
    c.el.plain.value = fillPlaceholders(c, c.el.plain.value, false);
  }
}

// ---- attachments --------------------------------------------------------------------

function forwardIncluded(c) {
  return !!(c.forward && c.el.fwd && c.el.fwd.checked);
}

// Whether files go along: picked ones, or the forwarded mail's own.
export const carriesFiles = (c) => c.files.length > 0 || (forwardIncluded(c) && c.forward.names.length > 0);

// Bytes of the forwarded attachments while they go along; a reopened draft
// does not know them and counts none.
export function forwardBytes(c) {
  return forwardIncluded(c) && c.forward.sizes !== null ? c.forward.sizes : 0;
}

export const fileBytes = (c) => c.files.reduce((sum, f) => sum + (Number(f.size) || 0), 0);

function inlineImageBytes(htmlText) {
  let sum = 0;
  for (const m of String(htmlText).matchAll(/data:image\/[^;"'\s]*;base64,([A-Za-z0-9+/=]*)/gi))
    sum += Math.floor(m[1].length * 0.75);
  return sum;
}

// ---- the payload --------------------------------------------------------------------

// The stored form of a draft, whose `req` is the send request.
export function buildPayload(c) {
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

// ---- the error lines ------------------------------------------------------------------

// The dialog's error line sits above the foot, outside the part that
// scrolls, so it is seen where "Kirim" was clicked; the schedule popover has
// its own beside "Jadwalkan" (`inPopover`).  `field` takes the focus (and
// so comes into view); `holds` tells whether the cause is still there, and
// the line clears on the first edit after which it is not.  An error
// without `holds` (a refusal of the back end) stays until the next try.
export function setError(c, text, { field = null, holds = null, inPopover = false } = {}) {
  const where = inPopover ? 'popover' : 'dialog';
  const line = inPopover ? c.el.pop.querySelector('#compose-pop-error') : c.el.error;
  if (!line) return;
  line.textContent = text;
  c.errorHolds[where] = text ? holds : null;
  if (!text) return;
  line.scrollIntoView({ block: 'nearest' });
  if (field) field.focus();
}

export function recheckError(c, inPopover = false) {
  const holds = c.errorHolds[inPopover ? 'popover' : 'dialog'];
  if (holds && !holds()) setError(c, '', { inPopover });
}

// A try ("Kirim", or a time of "Kirim nanti") starts with neither line
// left from the one before, whatever stops it this time.
export function clearErrors(c) {
  setError(c, '');
  setError(c, '', { inPopover: true });
}

// ---- checks before sending --------------------------------------------------------------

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

// The checks of a try, in their order; false when one stopped it (its error
// is shown, or the user declined a question).
export function validateSend(c) {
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
  if (
    !carriesFiles(c) &&
    /lampir|attach/i.test(ownPart(body)) &&
    !ask('Isi email menyebut lampiran, tapi belum ada file yang dilampirkan. Tetap kirim?')
  )
    return false;
  return true;
}
