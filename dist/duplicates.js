// The "Pitch dobel?" warning: earlier contacts with the same domain, from
// the user's other accounts or from team mates.  Shared by the compose
// dialog and the reader's outreach bar.
import { callCommand } from './state.js';
import { html } from './html.js';
import { outreachLabel, formatDayMonth } from './formats.js';

const SHOWN = 3;

// The domain of an address as the warning looks it up: the text after "@"
// up to white space or ">", lower-cased, without a leading "www.".
export function duplicateDomain(address) {
  const text = String(address ?? '');
  const at = text.indexOf('@');
  if (at < 0) return '';
  const m = text.slice(at + 1).match(/^[^\s>]*/);
  return (m ? m[0] : '').toLowerCase().replace(/^www\./, '');
}

// Markup of the warning for `domain`, or null when there is nothing to warn
// about (no domain, no match, or a failed check).
export async function duplicateNote(domain, excludeThread = null) {
  const d = String(domain ?? '');
  if (!d || !d.includes('.')) return null;
  let matches;
  try {
    matches = await callCommand('check_duplicates', { domain: d, excludeThread });
  } catch {
    return null;
  }
  if (!Array.isArray(matches) || !matches.length) return null;
  const items = matches.slice(0, SHOWN).map((m) => {
    const who = m.member ? m.member : 'akun Anda yang lain';
    const parts = [m.contact_email];
    if (m.campaign) parts.push(m.campaign);
    parts.push(outreachLabel(m.status));
    if (m.last_out) parts.push(formatDayMonth(m.last_out));
    return `${who} (${parts.join(' · ')})`;
  });
  const more = matches.length > SHOWN ? ` dan ${matches.length - SHOWN} lainnya` : '';
  return html`<div class="notice dup-note"><b>Pitch dobel?</b> ${d} sudah dihubungi: ${items.join('; ')}${more}.</div>`;
}
