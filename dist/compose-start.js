// What a compose dialog starts with: the options of a reply, reply-all or
// forward of a message, the draft or the message an opening names loaded,
// and from those the dialog's starting point (account, addressing, bodies,
// tracking, forwarded attachments, mode).
import { state, callCommand, local, accountById } from './state.js';
import { html, raw } from './html.js';
import { sanitizeHtml, htmlToText, textToHtml, signatureBlock } from './sanitize.js';
import { formatDateTime, isOwnMessage } from './formats.js';
import { addressOf } from './compose-payload.js';

// The last mode chosen, rich or plain, for the next new mail.
export const MODE_KEY = 'tv-compose-mode';
const EMPTY_PARAGRAPH = '<p><br></p>';
const QUOTE_STYLE = 'margin:0 0 0 .8ex;border-left:2px solid #d0d0d0;padding-left:1ex;color:#555';

// ---- reply and forward ----------------------------------------------------------

// A subject without its leading run of reply and forward prefixes.
export function baseSubject(subject) {
  return String(subject ?? '').replace(/^(?:\s*(?:re|fwd|fw|aw|balas)\s*:\s*)+/i, '');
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

// ---- the starting point -------------------------------------------------------------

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
export async function resolveOptions(options) {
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

// What the dialog starts with, from the options: a reopened draft's stored
// request wins over them.
export function startingPoint(o) {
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
