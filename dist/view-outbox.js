// The drafts and scheduled mail page ("Draf & Terjadwal"): every draft,
// scheduled mail, mail being sent and failed send, with its actions.  Its
// count is the sidebar badge (refreshOutboxBadge in the shell).
import { state, callCommand, showToast, ask, accountById } from './state.js';
import { html, raw, setHtml } from './html.js';
import { draftLabel, formatListDate, formatSchedule, breakable } from './formats.js';
import { registerView, onClick, callPart } from './registry.js';
import { renderView, refreshCounts, refreshOutboxBadge } from './shell.js';
import { claimDraftSend, releaseDraftSend } from './draft-sends.js';
import { deleteDraftAsking } from './draft-delete.js';

const TRASH = raw(
  '<svg class="icon" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.8" ' +
    'stroke-linecap="round" aria-hidden="true"><path d="M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3"/></svg>',
);

let drawing = 0;

function draftRow(d) {
  const account = accountById(d.account_id);
  const sending = d.status === 'sending';
  const hasRecipients = String(d.to_addrs || '').trim() !== '';
  const when = d.scheduled_at ? formatSchedule(d.scheduled_at) : `Diubah ${formatListDate(d.updated_at)}`;
  return html`<tr data-draft-row="${d.id}"><td><span class="pill dr-${d.status}">${draftLabel(d.status)}</span>${
    d.status === 'failed' && html`<div class="row-error" title="${d.last_error}">${breakable(d.last_error)}</div>`
  }</td><td><div>${d.to_addrs ? breakable(d.to_addrs) : '—'}</div>${account && html`<div class="muted small">${breakable(account.email)}</div>`}</td><td>${
    d.subject || '(tanpa subjek)'
  }</td><td class="nowrap">${when}</td><td class="actions"><div class="row-actions">${
    !sending && html`<button type="button" class="btn small" data-draft-open="${d.id}">Buka</button>`
  }${d.status === 'scheduled' && html`<button type="button" class="btn small" data-draft-unschedule="${d.id}">Batalkan jadwal</button>`}${
    !sending && hasRecipients && html`<button type="button" class="btn small" data-draft-send="${d.id}">Kirim sekarang</button>`
  }${!sending && html`<button type="button" class="icon-btn" data-draft-delete="${d.id}" title="Hapus draf">${TRASH}</button>`}</div></td></tr>`;
}

export async function renderOutbox(main) {
  const ticket = ++drawing;
  let drafts = null;
  let failure = '';
  try {
    const list = await callCommand('list_drafts', {});
    drafts = Array.isArray(list) ? list : [];
  } catch (e) {
    failure = e.message;
  }
  if (ticket !== drawing || state.view !== 'outbox') return;
  if (failure) showToast(failure, true);
  let body;
  if (!drafts) body = null;
  else if (!drafts.length)
    body = html`<div class="empty"><h2>Belum ada draf</h2><p>Email yang belum selesai tersimpan otomatis di sini, begitu juga email yang dijadwalkan.</p></div>`;
  else
    body = html`<table class="table outbox-table"><thead><tr><th>Status</th><th>Kepada</th><th>Subjek</th><th>Waktu</th><th></th></tr></thead><tbody>${drafts.map(
      draftRow,
    )}</tbody></table>`;
  setHtml(
    main,
    html`<div class="page" data-page="outbox"><div class="page-head"><div class="page-title"><h1>Draf &amp; Terjadwal</h1><p class="hint">Draf tersimpan otomatis. Email terjadwal dikirim dari komputer ini.</p></div><span class="spacer"></span><button type="button" class="btn primary" data-action="compose">Tulis email</button></div><div class="page-body" id="page-body">${body}</div></div>`,
  );
}

// After every action: the badge, and the page while it is shown.
function afterAction() {
  refreshOutboxBadge();
  if (state.view === 'outbox') renderView();
}

async function openDraft(id) {
  try {
    const draft = await callCommand('get_draft', { id });
    if (draft) await callPart('compose', 'open', { draft });
  } catch (e) {
    showToast(e.message, true);
  }
}

async function unschedule(id) {
  try {
    await callCommand('unschedule_draft', { id });
    showToast('Jadwal dibatalkan. Email kembali jadi draf.');
  } catch (e) {
    showToast(e.message, true);
  }
  afterAction();
}

async function sendNow(id, button) {
  // One start per draft: a second click while the first send runs does
  // nothing, whichever button or dialog it comes from.
  if (!claimDraftSend(id)) return;
  if (button) button.disabled = true;
  // The outcome takes the place of the progress toast "Mengirim…".
  const key = `send-draft:${id}`;
  try {
    const draft = await callCommand('get_draft', { id });
    let payload = null;
    try {
      payload = JSON.parse(draft.payload);
    } catch {
      payload = null;
    }
    if (!payload || !payload.req) throw new Error('Draf tidak valid.');
    const req = payload.req;
    if (!ask(`Kirim sekarang ke ${req.to}?\n\nSubjek: ${req.subject || '(tanpa subjek)'}`)) return;
    showToast('Mengirim…', false, 4500, null, key);
    await callCommand('send_email', { req, draftId: id });
    showToast('Email terkirim.', false, 4500, null, key);
    refreshCounts();
  } catch (e) {
    showToast(e.message, true, 4500, null, key);
  } finally {
    releaseDraftSend(id);
    if (button) button.disabled = false;
    afterAction();
  }
}

const idOf = (el, attr) => Number(el.getAttribute(attr));

registerView('outbox', {
  render: renderOutbox,
  on: { 'scheduled-result': () => renderView() },
});
onClick('[data-draft-open]', (el) => openDraft(idOf(el, 'data-draft-open')));
onClick('[data-draft-unschedule]', (el) => unschedule(idOf(el, 'data-draft-unschedule')));
onClick('[data-draft-send]', (el) => sendNow(idOf(el, 'data-draft-send'), el));
onClick('[data-draft-delete]', (el) => deleteDraftAsking(idOf(el, 'data-draft-delete')));
