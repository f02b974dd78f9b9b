// The follow-up page: what needs attention first (failed automatic
// follow-ups, threads due for a manual follow-up), then the queue of
// automatic follow-ups, the upcoming manual reminders and the history of
// the last 14 days, with the actions on each follow-up.
import { state, shared, callCommand, showToast } from './state.js';
import { html, setHtml } from './html.js';
import {
  statusPill,
  potentialBadge,
  domainSummary,
  sequenceSummary,
  relativeDue,
  formatSchedule,
  formatListDate,
  followupLabel,
  breakable,
} from './formats.js';
import { registerView, onClick } from './registry.js';
import { renderView, loadSequenceSettings, refreshCounts } from './shell.js';
import { fillDomainRatings, ratingOf } from './domain-ratings.js';
import { startReply } from './reader.js';

let ticket = 0;
let data = null; // the groups of the last load

const byDue = (a, b) => (Number(a.followup_due_at) || 0) - (Number(b.followup_due_at) || 0);
const known = (v) => v !== null && v !== undefined;

export function groupFollowups(outreach, followups) {
  const rows = Array.isArray(outreach) ? outreach : [];
  const fus = Array.isArray(followups) ? followups : [];
  return {
    due: rows.filter((r) => r.needs_followup).sort(byDue),
    upcoming: rows.filter((r) => !r.needs_followup && known(r.followup_due_at)).sort(byDue),
    failed: fus.filter((f) => f.status === 'failed'),
    queue: fus.filter((f) => f.status === 'queued' || f.status === 'sending'),
    history: fus.filter((f) => f.status === 'sent' || f.status === 'cancelled'),
  };
}

// ---- tables ----------------------------------------------------------------------------

function contactCell(name, address) {
  return name
    ? html`<td class="fu-contact"><strong>${name}</strong><div class="muted small">${breakable(address)}</div></td>`
    : html`<td class="fu-contact">${breakable(address)}</td>`;
}

function potentialCell(address) {
  const info = ratingOf(address);
  const summary = domainSummary(info);
  return html`<td class="fu-potential">${potentialBadge(info)}${summary && html`<div class="muted small">${summary}</div>`}</td>`;
}

function manualTable(rows, isDue) {
  return html`<table class="table fu-table" data-table="${isDue ? 'due' : 'upcoming'}"><thead><tr><th>Kontak</th><th title="Potensi domain 0–100 dari sumber publik">Potensi</th><th>Subjek</th><th>Kampanye</th><th>Status</th><th>Jadwal</th><th></th></tr></thead><tbody>${rows.map(
    (r) =>
      html`<tr data-thread="${r.thread_key}">${contactCell(r.contact_name, r.contact_email)}${potentialCell(r.contact_email)}<td>${
        r.subject || '(tanpa subjek)'
      }</td><td>${r.campaign || '—'}</td><td>${statusPill(r.status)}</td><td class="nowrap${isDue ? ' due' : ''}">${relativeDue(
        r.followup_due_at,
      )}</td><td class="actions"><div class="row-actions">${
        known(r.last_message_id) && html`<button type="button" class="btn small" data-open="${r.last_message_id}">Buka</button>`
      }${
        isDue && known(r.last_message_id) && html`<button type="button" class="btn small primary" data-followup="${r.last_message_id}">Tulis follow-up</button>`
      }</div></td></tr>`,
  )}</tbody></table>`;
}

function fifthCell(f, kind) {
  if (kind === 'failed') return html`<td class="fu-problem">${breakable(f.reason)}</td>`;
  if (kind === 'queue') {
    const when = f.status === 'sending' ? 'Mengirim…' : f.force_now ? 'Segera' : formatSchedule(f.due_at);
    return html`<td class="fu-when"><span class="nowrap">${when}</span>${f.reason && html`<div class="muted small">${breakable(f.reason)}</div>`}</td>`;
  }
  return html`<td class="fu-result"><span class="pill fu-${f.status}">${followupLabel(f.status)}</span> <span class="muted small nowrap">${formatListDate(
    known(f.sent_at) ? f.sent_at : f.updated_at,
  )}</span>${f.status === 'cancelled' && f.reason && html`<div class="muted small">${breakable(f.reason)}</div>`}</td>`;
}

function actionsCell(f, kind) {
  const open = known(f.last_message_id) && html`<button type="button" class="btn small" data-open="${f.last_message_id}">Percakapan</button>`;
  const acts =
    kind !== 'history' &&
    f.status !== 'sending' &&
    html`<button type="button" class="btn small" data-fu-edit="${f.id}">Lihat / edit</button><button type="button" class="btn small" data-fu-now="${f.id}">${
      kind === 'failed' ? 'Coba kirim lagi' : 'Kirim sekarang'
    }</button><button type="button" class="btn small danger-ghost" data-fu-stop="${f.id}">Hentikan</button>`;
  return html`<td class="actions"><div class="row-actions">${open}${acts}</div></td>`;
}

const FIFTH = { failed: 'Masalah', queue: 'Jadwal kirim', history: 'Hasil' };

function followupTable(list, kind) {
  const withPotential = kind !== 'history';
  return html`<table class="table fu-table" data-table="${kind}"><thead><tr><th>Kontak</th>${
    withPotential && html`<th title="Potensi domain 0–100">Potensi</th>`
  }<th>Percakapan</th><th>Tahap</th><th>${FIFTH[kind]}</th><th></th></tr></thead><tbody>${list.map(
    (f) =>
      html`<tr data-fu="${f.id}">${contactCell(f.contact_name, f.contact_email)}${withPotential && potentialCell(f.contact_email)}<td><div>${
        f.thread_subject || '(tanpa subjek)'
      }</div>${f.campaign && html`<div class="muted small">${f.campaign}</div>`}</td><td class="nowrap"><span class="pill fu-step">FU${f.step}</span>${
        (f.subject || f.body) && html` <span class="muted small">teks diedit</span>`
      }</td>${fifthCell(f, kind)}${actionsCell(f, kind)}</tr>`,
  )}</tbody></table>`;
}

function section(name, title, count, body) {
  return html`<section class="fu-section" data-section="${name}"><h2>${title}${
    count !== null && html` <span class="count">${count}</span>`
  }</h2>${body}</section>`;
}

function body(g) {
  const calm = !g.due.length && !g.failed.length && !g.queue.length;
  return html`${
    g.badDomains.length > 0 &&
    g.queue.length > 0 &&
    html`<div class="notice warn sender-warning">Domain pengirim ${g.badDomains.map(
      (d, i) => html`${i ? ', ' : ''}<b>${d}</b>`,
    )} punya masalah SPF/DKIM/DMARC — follow-up berisiko masuk spam. <button type="button" class="btn small" data-open-settings>Lihat perbaikan</button></div>`
  }${g.failed.length > 0 && section('failed', 'Follow-up otomatis gagal', g.failed.length, followupTable(g.failed, 'failed'))}${
    g.due.length > 0 && section('due', 'Perlu follow-up manual', g.due.length, manualTable(g.due, true))
  }${g.queue.length > 0 && section('queue', 'Antrean follow-up otomatis', g.queue.length, followupTable(g.queue, 'queue'))}${
    calm &&
    section(
      'calm',
      'Semua aman',
      null,
      html`<p class="muted">Belum ada follow-up yang perlu dikirim. Centang "Follow-up otomatis" saat mengirim outreach supaya follow-up berjalan sendiri.</p>`,
    )
  }${g.upcoming.length > 0 && section('upcoming', 'Pengingat manual berikutnya', null, manualTable(g.upcoming, false))}${
    g.history.length > 0 && section('history', 'Riwayat 14 hari', null, followupTable(g.history, 'history'))
  }`;
}

function drawBody() {
  const el = document.querySelector('[data-page="followup"] #page-body');
  if (el && data) setHtml(el, body(data));
}

export async function renderFollowups(main) {
  const mine = ++ticket;
  if (!state.seq) await loadSequenceSettings();
  if (mine !== ticket || state.view !== 'followup') return;
  const hint = `Otomatis: ${sequenceSummary(state.seq)}. Dikirim dari komputer ini, berhenti sendiri kalau prospek membalas.`;
  if (!main.querySelector('[data-page="followup"]')) {
    setHtml(
      main,
      html`<div class="page" data-page="followup"><div class="page-head"><div class="page-title"><h1>Follow-up</h1><p class="hint" id="fu-hint"></p></div><span class="spacer"></span><button type="button" class="btn" data-open-settings>Atur follow-up</button></div><div class="page-body" id="page-body">${
        data && body(data)
      }</div></div>`,
    );
  }
  const hintEl = main.querySelector('#fu-hint');
  if (hintEl) hintEl.textContent = hint;

  let outreach;
  let followups;
  try {
    [outreach, followups] = await Promise.all([callCommand('list_outreach', {}), callCommand('list_followups', {})]);
  } catch (e) {
    if (mine === ticket) showToast(e.message, true);
    return;
  }
  let checks = [];
  try {
    const c = await callCommand('sender_auth_cached', {});
    checks = Array.isArray(c) ? c : [];
  } catch {
    checks = [];
  }
  if (mine !== ticket || state.view !== 'followup') return;
  const g = groupFollowups(outreach, followups);
  g.badDomains = [...new Set(checks.filter((c) => c && c.overall === 'bad').map((c) => c.domain || c.email))];
  data = g;
  drawBody();
  fillDomainRatings([...g.due, ...g.upcoming, ...g.failed, ...g.queue], drawBody);
}

// "Tulis follow-up": the newest message of the thread becomes the open one
// (the back end marks it read) and a reply starts with the short template.
async function writeFollowup(id) {
  let detail;
  try {
    detail = await callCommand('get_message', { id });
  } catch (e) {
    showToast(e.message, true);
    return;
  }
  if (!detail || !detail.message) return;
  refreshCounts();
  shared.openMessage = detail;
  await startReply('reply', 'Follow-up singkat');
}

registerView('followup', {
  render: renderFollowups,
  // A prospect's answer ends its follow-ups.
  on: {
    synced: (n) => n > 0 && renderView(),
    'background-mail': () => renderView(),
  },
});
onClick('[data-followup]', (el) => writeFollowup(Number(el.getAttribute('data-followup'))));
