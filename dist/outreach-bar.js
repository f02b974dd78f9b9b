// The outreach bar of the reader: the tracked conversation's status,
// contact, campaign, price, follow-ups and notes, saved from the bar; or the
// button that tracks an untracked conversation.  The reader draws it and is
// reached through its registered part ("reader") to show the change.
import { duplicateDomain, duplicateNote } from './duplicates.js';
import { state, shared, callCommand, showToast, ask } from './state.js';
import { html, raw, setHtml } from './html.js';
import {
  OUTREACH_STATUSES,
  outreachLabel,
  statusPill,
  formatSchedule,
  formatMoney,
  parsePrice,
  PRICE_HINT,
  relativePast,
  sequenceSummary,
} from './formats.js';
import { refreshCounts, loadSequenceSettings, renderView } from './shell.js';
import { registerAction, callPart } from './registry.js';
import { isMailView, loadList } from './mail-list.js';
import { trackMessage } from './mail-actions.js';

const inPipelineView = () => state.view === 'pipeline' || state.view === 'followup';

function followupLine(o, followups) {
  const list = Array.isArray(followups) ? followups : [];
  if (o.bounced_at !== null && o.bounced_at !== undefined) {
    return html`<p class="fu-line error">Email ke ${o.contact_email} bounce (alamat tidak menerima email) ${relativePast(o.bounced_at)}. Follow-up otomatis dihentikan — cari alamat lain di kartu domain.</p>`;
  }
  const open = [...list].reverse().find((f) => ['queued', 'sending', 'failed'].includes(f.status));
  if (open) {
    const edit = html` <button type="button" class="btn small ghost" data-fu-edit="${open.id}">Lihat / edit</button>`;
    if (open.status === 'failed')
      return html`<p class="fu-line error">FU${open.step} gagal: ${open.reason || ''}${edit}</p>`;
    if (open.status === 'sending') return html`<p class="fu-line">FU${open.step} sedang dikirim…</p>`;
    return html`<p class="fu-line">FU${open.step} terjadwal ${formatSchedule(open.due_at)}${open.reason ? ' · ' + open.reason : ''}${edit}</p>`;
  }
  if (o.auto_followup && list.length) {
    const last = list[list.length - 1];
    if (last.status === 'sent' && Number(last.step) >= 2)
      return html`<p class="fu-line">Rangkaian follow-up otomatis selesai (FU2 terkirim ${relativePast(last.sent_at ?? last.updated_at)}).</p>`;
    if (last.status === 'cancelled') return html`<p class="fu-line">Follow-up otomatis berhenti: ${last.reason || ''}</p>`;
  }
  return '';
}

export function outreachBar(d) {
  const o = d.outreach;
  if (!o) {
    return html`<section class="outreach-bar untracked"><span>Belum dilacak sebagai outreach</span> <button type="button" class="btn small" data-action="track">Lacak sebagai prospek</button></section>`;
  }
  const bounced = o.bounced_at !== null && o.bounced_at !== undefined;
  const price = d.outreach_price === null || d.outreach_price === undefined ? '' : formatMoney(d.outreach_price);
  const auto = !!o.auto_followup;
  return html`<section class="outreach-bar" data-thread="${o.thread_key}"
    ><div class="ob-title"><strong>Prospek outreach</strong> ${statusPill(o.status)}${bounced && html` <span class="pill bounce" title="${'Email ke ' + o.contact_email + ' ditolak server penerima'}">Bounce</span>`}</div>${followupLine(o, d.followups)}<div class="ob-fields"><label class="field"><span>Status</span><select name="status">${OUTREACH_STATUSES.map(
    (s) => html`<option value="${s}"${s === o.status ? raw(' selected') : ''}>${outreachLabel(s)}</option>`,
  )}</select></label
    ><label class="field"><span>Nama kontak</span><input name="contact_name" value="${o.contact_name || ''}"></label
    ><label class="field"><span>Kampanye</span><input name="campaign" value="${o.campaign || ''}" placeholder="mis. Link building klien A"></label
    ><label class="field ob-days"${auto ? raw(' hidden') : ''}><span>Ingatkan (hari)</span><input name="followup_days" type="number" min="1" max="60" value="${o.followup_days ?? ''}"></label
    ><label class="field"><span>Harga link (Rp)</span><input name="price" inputmode="numeric" value="${price}" placeholder="mis. 850.000"><span class="field-error" role="alert"></span></label></div
    ><label class="check"><input type="checkbox" name="auto_followup"${auto ? raw(' checked') : ''}${bounced ? raw(' disabled') : ''}> Follow-up otomatis</label> <span class="hint seq-hint">${sequenceSummary(state.seq)}</span
    ><div class="dup-slot"></div
    ><label class="field"><span>Catatan</span><textarea name="notes" rows="2" placeholder="Artikel target, anchor, harga, status link…">${o.notes || ''}</textarea></label
    ><div class="ob-buttons"><button type="button" class="btn small danger-ghost" data-action="untrack">Berhenti lacak</button
    ><button type="button" class="btn small primary" data-action="save-outreach">Simpan</button></div></section>`;
}

// Wires the tracked bar `bar` drawn for conversation `d`; `stillShown()`
// tells whether the reader still shows it when a late answer comes in.
export function wireOutreachBar(bar, d, stillShown) {
  if (!bar || !d.outreach) return;
  const auto = bar.querySelector('input[name="auto_followup"]');
  const days = bar.querySelector('.ob-days');
  auto.addEventListener('change', () => {
    days.hidden = auto.checked;
  });
  if (!state.seq) {
    loadSequenceSettings().then((s) => {
      const hint = bar.querySelector('.seq-hint');
      if (s && hint && hint.isConnected) hint.textContent = sequenceSummary(s);
    });
  }
  const price = bar.querySelector('input[name="price"]');
  price.addEventListener('input', () => showPriceError(bar, ''));
  const domain = duplicateDomain(d.outreach.contact_email);
  duplicateNote(domain, d.outreach.thread_key).then((note) => {
    const slot = bar.querySelector('.dup-slot');
    if (note && slot && slot.isConnected && stillShown()) setHtml(slot, note);
  });
}

// The line under the price field: `text`, or none when it is empty.
function showPriceError(bar, text) {
  const field = bar.querySelector('input[name="price"]');
  field.closest('.field').querySelector('.field-error').textContent = text;
  if (text) field.setAttribute('aria-invalid', 'true');
  else field.removeAttribute('aria-invalid');
}

function daysFromField(text) {
  const n = parseInt(String(text ?? ''), 10);
  if (!Number.isFinite(n)) return 4;
  return Math.max(1, n);
}

async function afterOutreachChange() {
  refreshCounts();
  if (inPipelineView()) {
    callPart('reader', 'closeSheet');
    renderView();
  } else {
    await callPart('reader', 'reopen');
    if (isMailView()) loadList(false);
  }
}

async function saveOutreach(bar) {
  const d = shared.openMessage;
  if (!d || !d.outreach || !bar) return;
  const val = (name) => bar.querySelector(`[name="${name}"]`);
  // A price that cannot be read saves nothing of the form: the user writes
  // it again the way the line says.
  const read = parsePrice(val('price').value);
  if (!read) {
    showPriceError(bar, PRICE_HINT);
    val('price').focus();
    return;
  }
  showPriceError(bar, '');
  const outreach = {
    ...d.outreach,
    status: val('status').value,
    contact_name: val('contact_name').value.trim(),
    campaign: val('campaign').value.trim(),
    followup_days: daysFromField(val('followup_days').value),
    notes: val('notes').value,
    auto_followup: val('auto_followup').checked,
  };
  try {
    // The price first: one the back end refuses (beyond its largest
    // amount) leaves the rest of the form unsaved too.
    await callCommand('set_outreach_price', { threadKey: outreach.thread_key, price: read.price });
    await callCommand('save_outreach', { outreach });
  } catch (e) {
    showToast(e.message, true);
    return;
  }
  showToast('Prospek disimpan.');
  await afterOutreachChange();
}

async function untrack() {
  const d = shared.openMessage;
  if (!d || !d.outreach) return;
  if (!ask('Berhenti melacak percakapan ini sebagai outreach?')) return;
  try {
    await callCommand('untrack_thread', { threadKey: d.outreach.thread_key });
  } catch (e) {
    showToast(e.message, true);
  }
  await afterOutreachChange();
}

async function trackOpen() {
  const d = shared.openMessage;
  if (!d) return;
  const rec = await trackMessage(d.message.id);
  if (!rec) return;
  await callPart('reader', 'reopen');
  if (isMailView()) loadList(false);
}

registerAction('track', () => trackOpen());
registerAction('save-outreach', (el) => saveOutreach(el.closest('.outreach-bar[data-thread]')));
registerAction('untrack', () => untrack());
