// Display formats in one Indonesian house style, the label tables, and the
// registrable-domain rule shared with the back end.
import { TWO_LEVEL_SUFFIXES, WHITE_SPACE } from './domain_lists.js';
import { state } from './state.js';
import { html, raw, escapeHtml } from './html.js';

const LOCALE = 'id-ID';
export const PAGE_SIZE = 60;

// ---- label tables -----------------------------------------------------------

export const OUTREACH_STATUSES = ['baru', 'terkirim', 'followup1', 'followup2', 'dibalas', 'deal', 'ditolak'];

export const OUTREACH_LABELS = {
  baru: 'Baru',
  terkirim: 'Terkirim',
  followup1: 'Follow-up 1',
  followup2: 'Follow-up 2',
  dibalas: 'Dibalas',
  deal: 'Deal / Link didapat',
  ditolak: 'Ditolak',
};

export const FOLLOWUP_LABELS = {
  queued: 'Terjadwal',
  sending: 'Mengirim…',
  failed: 'Gagal',
  sent: 'Terkirim',
  cancelled: 'Dihentikan',
};

export const DRAFT_LABELS = {
  draft: 'Draf',
  scheduled: 'Terjadwal',
  sending: 'Mengirim…',
  failed: 'Gagal',
};

export const FOLDER_LABELS = {
  inbox: 'Kotak Masuk',
  sent: 'Terkirim',
  drafts: 'Draf',
  archive: 'Arsip',
  all: 'Semua Email (Gmail)',
  spam: 'Spam',
  trash: 'Sampah',
};

export const MAIL_VIEW_TITLES = { inbox: 'Kotak Masuk', sent: 'Terkirim', all: 'Semua email' };

// A value missing from a label table is shown unchanged.
export function labelOf(table, value) {
  return Object.prototype.hasOwnProperty.call(table, value) ? table[value] : value;
}

export const outreachLabel = (s) => labelOf(OUTREACH_LABELS, s);
export const followupLabel = (s) => labelOf(FOLLOWUP_LABELS, s);
export const draftLabel = (s) => labelOf(DRAFT_LABELS, s);

// The label of a folder: its kind's label, or the display name for "other"
// and any unknown kind.
export function folderLabel(kind, display) {
  return Object.prototype.hasOwnProperty.call(FOLDER_LABELS, kind) ? FOLDER_LABELS[kind] : display;
}

// Our own icons, drawn from their path data: trusted markup.
export const icon = (body) =>
  raw(
    '<svg class="icon" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" ' +
      'stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
      body +
      '</svg>',
  );

const FOLDER_ICONS = {
  inbox: icon('<path d="M3 13h5l1.5 3h5L16 13h5"/><path d="M5 5h14l2 8v6H3v-6z"/>'),
  sent: icon('<path d="M4 12 20 4l-6 16-3-7z"/><path d="m11 13 9-9"/>'),
  drafts: icon('<path d="M4 20h4L19 9l-4-4L4 16z"/><path d="m13 7 4 4"/>'),
  archive: icon('<rect x="3" y="4" width="18" height="4" rx="1"/><path d="M5 8v11h14V8"/><path d="M10 12h4"/>'),
  all: icon('<rect x="3" y="5" width="18" height="14" rx="2"/><path d="m3 7 9 6 9-6"/>'),
  spam: icon('<path d="M12 3 3 20h18z"/><path d="M12 10v4"/><path d="M12 17h.01"/>'),
  trash: icon('<path d="M4 7h16"/><path d="M9 7V4h6v3"/><path d="M6 7l1 13h10l1-13"/>'),
  other: icon('<path d="M3 6h6l2 2h10v11H3z"/>'),
};

export function folderIcon(kind) {
  return FOLDER_ICONS[kind] || FOLDER_ICONS.other;
}

// ---- time -------------------------------------------------------------------

const DAY_MS = 86400000;
const toDate = (t) => new Date(Number(t) * 1000);
const fmt = (t, opts) => toDate(t).toLocaleString(LOCALE, opts);

export function formatListDate(t, now = new Date()) {
  const d = toDate(t);
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate())
    return formatTime(t);
  if (d.getFullYear() === now.getFullYear()) return fmt(t, { day: 'numeric', month: 'short' });
  return fmt(t, { day: 'numeric', month: 'short', year: 'numeric' });
}

// Full date-time: the locale's medium date with a short time.
export const formatDateTime = (t) => fmt(t, { dateStyle: 'medium', timeStyle: 'short' });
// Time of day: two-digit hours and minutes.
export const formatTime = (t) => fmt(t, { hour: '2-digit', minute: '2-digit' });
export const formatSchedule = (t) =>
  fmt(t, { weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
export const formatShortDay = (t) => fmt(t, { weekday: 'short', day: 'numeric', month: 'short' });
export const formatDayMonth = (t) => fmt(t, { day: 'numeric', month: 'short' });
export const formatMonthYear = (t) => fmt(t, { month: 'short', year: 'numeric' });

export function relativePast(t, nowMs = Date.now()) {
  const d = Math.floor((nowMs - Number(t) * 1000) / DAY_MS);
  if (d <= 0) return 'hari ini';
  if (d === 1) return 'kemarin';
  if (d < 31) return `${d} hari lalu`;
  if (d < 365) return `${Math.floor(d / 30)} bulan lalu`;
  return `${Math.floor(d / 365)} tahun lalu`;
}

export function relativeDue(t, nowMs = Date.now()) {
  const d = Math.round((Number(t) * 1000 - nowMs) / DAY_MS);
  if (d === 0) return 'hari ini';
  if (d > 0) return `${d} hari lagi`;
  return `${-d} hari lalu`;
}

export function domainAgeYears(t, nowMs = Date.now()) {
  return Math.floor((nowMs - Number(t) * 1000) / (365.25 * DAY_MS));
}

export function formatHour(h) {
  return String(h).padStart(2, '0') + '.00';
}

// ---- numbers ----------------------------------------------------------------

// One decimal with a decimal comma; rounding on the scaled integer avoids the
// binary surprises of toFixed (1.25 must give 1,3).
function oneDecimal(value, unit) {
  return (Math.round(value / (unit / 10)) / 10).toFixed(1).replace('.', ',');
}

export function formatSize(bytes) {
  const n = Number(bytes);
  if (!n) return '';
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${Math.round(n / 1024)} KB`;
  return `${oneDecimal(n, 1048576)} MB`;
}

export function formatMoneyShort(rupiah) {
  const n = Number(rupiah);
  if (n >= 1000000) return `Rp ${oneDecimal(n, 1000000)} jt`;
  if (n >= 1000) return `Rp ${Math.round(n / 1000)} rb`;
  return `Rp ${n}`;
}

export function formatMoney(rupiah) {
  return Number(rupiah).toLocaleString(LOCALE);
}

// How a price is to be written, shown at a price field that cannot be read.
export const PRICE_HINT = 'Tulis angka lengkap tanpa desimal, mis. 1.500.000 atau Rp 850.000.';

// A whole number of Rupiah: plain digits, or thousands in groups of three
// split by dots or by commas (one kind in one number); no leading zero.
const PRICE_TEXT = /^(?:rp\.?)?\s*(0|[1-9]\d*|[1-9]\d{0,2}(?:\.\d{3})+|[1-9]\d{0,2}(?:,\d{3})+)$/i;

// The one reader of a price the user typed, the way formatMoney writes it or
// with "Rp" before it: "850000", "850.000", "Rp 850.000", "850,000".
// Answers { price } (null for an empty field), or null when the text is not
// such a number: "2jt", "1,5jt", "85.00" or a decimal part "850.000,00" are
// refused rather than read as another amount.
export function parsePrice(text) {
  const t = String(text ?? '').trim();
  if (t === '') return { price: null };
  const m = PRICE_TEXT.exec(t);
  return m ? { price: Number(m[1].replace(/[.,]/g, '')) } : null;
}

export function formatPercent(p) {
  if (p === null || p === undefined) return '–';
  return String(p).replace('.', ',') + '%';
}

export function formatDuration(seconds) {
  if (seconds === null || seconds === undefined) return '–';
  const s = Number(seconds);
  if (s < 3600) return `${Math.max(1, Math.round(s / 60))} menit`;
  if (s < 48 * 3600) return `${Math.round(s / 3600)} jam`;
  return `${oneDecimal(s, 86400)} hari`;
}

export function formatRank(rank) {
  const r = Number(rank);
  if (r < 1000) return `#${r}`;
  if (r < 1000000) return `Top ${Math.round(r / 1000)}rb`;
  return 'Top 1jt';
}

// ---- small renderers ----------------------------------------------------------

export function statusPill(status) {
  return html`<span class="pill st-${status}">${outreachLabel(status)}</span>`;
}

export function potentialBadge(info) {
  if (!info) return html`<span class="potential p-none" title="Data domain sedang dikumpulkan">…</span>`;
  if (info.free_mail)
    return html`<span class="potential p-free" title="Email pribadi — tidak ada situs untuk dinilai">–</span>`;
  const score = Number(info.score) || 0;
  const cls = score >= 60 ? 'p-high' : score >= 35 ? 'p-mid' : 'p-low';
  const parts = Array.isArray(info.score_parts) ? info.score_parts : [];
  const tip = [`Potensi ${score}/100`, ...parts].join('\n');
  return html`<span class="potential ${cls}" title="${tip}">${score}</span>`;
}

export function domainSummary(info, nowMs = Date.now()) {
  if (!info || info.free_mail) return '';
  const out = [];
  if (info.tranco_rank !== null && info.tranco_rank !== undefined) out.push(formatRank(info.tranco_rank));
  if (info.registered_at !== null && info.registered_at !== undefined)
    out.push(`${domainAgeYears(info.registered_at, nowMs)} th`);
  if (info.last_post_at !== null && info.last_post_at !== undefined)
    out.push(nowMs - Number(info.last_post_at) * 1000 < 90 * DAY_MS ? 'aktif' : 'sepi');
  if (info.guest_url) out.push('kolaborasi ✓');
  if (info.mx_ok === false) out.push('MX ✗');
  return out.join(' · ');
}

export function sequenceSummary(s) {
  if (!s) return '';
  return (
    `FU1 +${s.fu1_days} hari, FU2 +${s.fu2_days} hari setelahnya · jam ` +
    `${formatHour(s.start_hour)}–${formatHour(s.end_hour)}` +
    (s.skip_weekend ? ' Senin–Jumat' : ' setiap hari')
  );
}

export function avatarInitial(name) {
  const t = String(name ?? '').trim();
  if (!t) return '?';
  return Array.from(t)[0].toUpperCase();
}

// The e-mail addresses and links in a text, where a long one may wrap.
const ADDRESS_LIKE = /[^\s<>(),;"']*(?:@|:\/\/)[^\s<>(),;"']*/g;

// A text as markup in which every e-mail address and link may wrap after
// its "@" and after a "/", or before a ".": a long address then breaks at
// one of those points, never in the middle of a name, and the rest of the
// text wraps at its spaces as usual.
export function breakable(text) {
  const s = String(text ?? '');
  const out = [];
  let last = 0;
  for (const m of s.matchAll(ADDRESS_LIKE)) {
    out.push(s.slice(last, m.index));
    out.push(raw(escapeHtml(m[0]).replace(/@|\/(?!\/)/g, '$&<wbr>').replace(/\./g, '<wbr>.')));
    last = m.index + m[0].length;
  }
  out.push(s.slice(last));
  return html`${out}`;
}

// ---- domains ------------------------------------------------------------------

const WHITE = new Set(WHITE_SPACE);

// Reduces a host or an address to its registrable domain, by the back end's
// rule and lists: trim white space, drop trailing full stops, lower-case,
// keep the part after the last "@", drop empty labels, then keep the last
// three labels when the last two form a listed suffix, else the last two.
export function registrableDomain(text) {
  const cps = Array.from(String(text ?? ''));
  let b = 0;
  let e = cps.length;
  while (b < e && WHITE.has(cps[b].codePointAt(0))) b++;
  while (e > b && WHITE.has(cps[e - 1].codePointAt(0))) e--;
  while (e > b && cps[e - 1] === '.') e--;
  let s = cps.slice(b, e).join('').toLowerCase();
  const at = s.lastIndexOf('@');
  if (at >= 0) s = s.slice(at + 1);
  const labels = s.split('.').filter((l) => l !== '');
  if (labels.length < 3) return labels.join('.');
  const listed = TWO_LEVEL_SUFFIXES.includes(labels.slice(-2).join('.'));
  return labels.slice(listed ? -3 : -2).join('.');
}

export function ownDomains() {
  return new Set((state.accounts || []).map((a) => registrableDomain(a.email)));
}

export function isOwnAddress(address) {
  const a = String(address ?? '').toLowerCase();
  return (state.accounts || []).some((acc) => String(acc.email ?? '').toLowerCase() === a);
}

// ---- messages -----------------------------------------------------------------

// A message the user wrote: in a sent folder, or from one of the accounts.
export function isOwnMessage(m) {
  return m.folder === 'sent' || isOwnAddress(m.from_addr);
}

// The messages of an opened conversation (get_message's answer), oldest
// first; the message alone when the thread is unknown.
export function conversation(detail) {
  return Array.isArray(detail.thread) && detail.thread.length ? detail.thread : [detail.message];
}
