// The thread reader: one card per message of the conversation, mail HTML in
// isolated frames, attachments, the actions on the open message, the
// outreach bar and the domain card.  It draws beside the mail list
// (#reader) or in the side sheet over the pipeline and follow-up pages.
import { duplicateDomain, duplicateNote } from './duplicates.js';
import { state, shared, callCommand, showToast, ask, local, byId } from './state.js';
import { html, raw, setHtml } from './html.js';
import {
  OUTREACH_STATUSES,
  outreachLabel,
  statusPill,
  potentialBadge,
  formatDateTime,
  formatSchedule,
  formatSize,
  formatMoney,
  formatMonthYear,
  relativePast,
  domainAgeYears,
  sequenceSummary,
  avatarInitial,
  folderLabel,
  registrableDomain,
  ownDomains,
  isOwnAddress,
  breakable,
} from './formats.js';
import { showMailFrame, hasRemoteContent } from './mailframe.js';
import { saveDialog, revealFile } from './platform.js';
import { refreshCounts, loadMailboxes, loadSequenceSettings, closeModal, renderView } from './shell.js';
import { registerPart, onClick, registerAction, callPart } from './registry.js';
import { isMailView, renderList, loadList, rowById, emptyReaderHtml } from './mail-list.js';
import { applyAction, markRead, trackMessage, keyIgnored, actOnMessageKey } from './mail-actions.js';

const DELAYED_READ_MS = 3000;
const COLLAPSED_KEY = 'tv-domain-card-collapsed';

// Where the open message is drawn, and what the user changed in it.
let current = null; // { id, container, expanded: Set, images: Set }
let delayedRead = null;
let openSeq = 0;

const icon = (body) =>
  raw(
    '<svg class="icon" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.8" ' +
      'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
      body +
      '</svg>',
  );
const ARCHIVE_ICON = icon('<rect x="3" y="4" width="18" height="4" rx="1"/><path d="M5 8v11h14V8"/><path d="M10 12h4"/>');
const TRASH_ICON = icon('<path d="M4 7h16"/><path d="M9 7V4h6v3"/><path d="M6 7l1 13h10l1-13"/>');
const CLIP_ICON = icon('<path d="m21 11-8.5 8.5a5 5 0 0 1-7-7L14 4a3.5 3.5 0 0 1 5 5l-8.5 8.5a2 2 0 0 1-3-3L15 7"/>');
const REFRESH_ICON = icon('<path d="M20 11a8 8 0 0 0-14.9-3M4 13a8 8 0 0 0 14.9 3"/><path d="M4 4v4h4M20 20v-4h-4"/>');
const CHEVRON_ICON = icon('<path d="m6 9 6 6 6-6"/>');

export function cancelDelayedRead() {
  if (delayedRead) clearTimeout(delayedRead);
  delayedRead = null;
}

const inTrashOrSpam = (m) => m.folder === 'trash' || m.folder === 'spam';
const conversation = (d) => (Array.isArray(d.thread) && d.thread.length ? d.thread : [d.message]);
const inPipelineView = () => state.view === 'pipeline' || state.view === 'followup';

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
  const head = html`<header class="reader-head"><h2 class="reader-subject">${first.subject || '(tanpa subjek)'}</h2><div class="reader-actions"><button type="button" class="btn small" data-action="reply">Balas</button><button type="button" class="btn small" data-action="reply-all">Balas semua</button><button type="button" class="btn small" data-action="forward">Teruskan</button><button type="button" class="icon-btn" data-action="archive-msg" title="Arsipkan (E)">${ARCHIVE_ICON}</button><button type="button" class="icon-btn" data-action="trash-msg" title="${inTrashOrSpam(m) ? 'Hapus permanen' : 'Hapus (Delete)'}">${TRASH_ICON}</button><button type="button" class="btn small ghost" data-action="toggle-read-msg" title="${read.title}">${read.text}</button><select class="move-select" aria-label="Pindahkan ke…" hidden><option value="">Pindahkan ke…</option></select></div><div class="thread-count">${thread.length} email dalam percakapan</div></header>`;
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
  wireOutreachBar(d);
  drawDomainCard(d, false);
}

function isOwnMessage(t) {
  return t.folder === 'sent' || isOwnAddress(t.from_addr);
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

// ---- outreach bar ----------------------------------------------------------------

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

function outreachBar(d) {
  const o = d.outreach;
  if (!o) {
    return html`<section class="outreach-bar untracked"><span>Belum dilacak sebagai outreach</span> <button type="button" class="btn small" data-action="track">Lacak sebagai prospek</button></section>`;
  }
  const bounced = o.bounced_at !== null && o.bounced_at !== undefined;
  const price = d.outreach_price === null || d.outreach_price === undefined ? '' : formatMoney(d.outreach_price);
  const auto = !!o.auto_followup;
  return html`<section class="outreach-bar" data-thread="${o.thread_key}"><div class="ob-title"><strong>Prospek outreach</strong> ${raw(statusPill(o.status))}${bounced && html` <span class="pill bounce" title="${'Email ke ' + o.contact_email + ' ditolak server penerima'}">Bounce</span>`}</div>${followupLine(o, d.followups)}<div class="ob-fields"><label class="field"><span>Status</span><select name="status">${OUTREACH_STATUSES.map(
    (s) => html`<option value="${s}"${s === o.status ? raw(' selected') : ''}>${outreachLabel(s)}</option>`,
  )}</select></label><label class="field"><span>Nama kontak</span><input name="contact_name" value="${o.contact_name || ''}"></label><label class="field"><span>Kampanye</span><input name="campaign" value="${o.campaign || ''}" placeholder="mis. Link building klien A"></label><label class="field ob-days"${auto ? raw(' hidden') : ''}><span>Ingatkan (hari)</span><input name="followup_days" type="number" min="1" max="60" value="${o.followup_days ?? ''}"></label><label class="field"><span>Harga link (Rp)</span><input name="price" inputmode="numeric" value="${price}" placeholder="mis. 850.000"></label></div><label class="check"><input type="checkbox" name="auto_followup"${auto ? raw(' checked') : ''}${bounced ? raw(' disabled') : ''}> Follow-up otomatis</label> <span class="hint seq-hint">${sequenceSummary(state.seq)}</span><div class="dup-slot"></div><label class="field"><span>Catatan</span><textarea name="notes" rows="2" placeholder="Artikel target, anchor, harga, status link…">${o.notes || ''}</textarea></label><div class="ob-buttons"><button type="button" class="btn small danger-ghost" data-action="untrack">Berhenti lacak</button><button type="button" class="btn small primary" data-action="save-outreach">Simpan</button></div></section>`;
}

function wireOutreachBar(d) {
  const bar = current.container.querySelector('.outreach-bar[data-thread]');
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
  const domain = duplicateDomain(d.outreach.contact_email);
  const id = d.message.id;
  duplicateNote(domain, d.outreach.thread_key).then((note) => {
    const slot = bar.querySelector('.dup-slot');
    if (note && slot && slot.isConnected && current && current.id === id) setHtml(slot, note);
  });
}

// The digits of the price field, or null when it has none: "Rp 850.000"
// is 850000.
export function priceFromField(text) {
  const digits = String(text ?? '').replace(/\D/g, '');
  return digits ? Number(digits) : null;
}

function daysFromField(text) {
  const n = parseInt(String(text ?? ''), 10);
  if (!Number.isFinite(n)) return 4;
  return Math.max(1, n);
}

async function afterOutreachChange() {
  refreshCounts();
  if (inPipelineView()) {
    closeSheet();
    renderView();
  } else {
    await reopen();
    if (isMailView()) loadList(false);
  }
}

async function saveOutreach() {
  const d = shared.openMessage;
  const bar = current && current.container.querySelector('.outreach-bar[data-thread]');
  if (!d || !d.outreach || !bar) return;
  const val = (name) => bar.querySelector(`[name="${name}"]`);
  const outreach = {
    ...d.outreach,
    status: val('status').value,
    contact_name: val('contact_name').value.trim(),
    campaign: val('campaign').value.trim(),
    followup_days: daysFromField(val('followup_days').value),
    notes: val('notes').value,
    auto_followup: val('auto_followup').checked,
  };
  const price = priceFromField(val('price').value);
  try {
    await callCommand('save_outreach', { outreach });
    await callCommand('set_outreach_price', { threadKey: outreach.thread_key, price });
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
  await reopen();
  if (isMailView()) loadList(false);
}

// ---- domain card -------------------------------------------------------------------

// The prospect's domain of the conversation, or '' when there is none.
export function cardDomain(d) {
  const own = ownDomains();
  const usable = (dom) => dom.includes('.') && !own.has(dom);
  if (d.outreach && d.outreach.contact_email) {
    const dom = registrableDomain(d.outreach.contact_email);
    if (!own.has(dom) && dom.includes('.')) return dom;
  }
  const thread = conversation(d);
  for (let i = thread.length - 1; i >= 0; i--) {
    const t = thread[i];
    const addrs = isOwnMessage(t) ? String(t.to_addrs || '').split(',') : [t.from_addr || ''];
    for (const a of addrs) {
      const dom = registrableDomain(a);
      if (usable(dom)) return dom;
    }
  }
  return '';
}

// The cached, shared domain analysis: one request per domain at a time.
export function fetchDomainInfo(domain, force = false) {
  const dom = registrableDomain(domain);
  if (!dom.includes('.')) return Promise.resolve(null);
  if (!force && shared.domainInFlight.has(dom)) return shared.domainInFlight.get(dom);
  const request = (async () => {
    try {
      const info = await callCommand('domain_info', { domain: dom, force: !!force });
      if (info) shared.domainCache.set(dom, info);
      return info || null;
    } catch {
      return null;
    } finally {
      if (shared.domainInFlight.get(dom) === request) shared.domainInFlight.delete(dom);
    }
  })();
  shared.domainInFlight.set(dom, request);
  return request;
}

async function drawDomainCard(d, force) {
  const slot = current && current.container.querySelector('.dcard-slot');
  if (!slot) return;
  const domain = cardDomain(d);
  if (!domain) {
    slot.innerHTML = '';
    return;
  }
  const cached = shared.domainCache.get(domain);
  if (cached && !force) {
    setHtml(slot, domainCard(cached));
    return;
  }
  setHtml(
    slot,
    html`<section class="dcard loading"><strong>${domain}</strong> <span class="muted">${force ? 'Memperbarui' : 'Mengumpulkan'} data domain dari sumber publik… (5–30 detik)</span></section>`,
  );
  const info = await fetchDomainInfo(domain, force);
  if (!slot.isConnected) return;
  if (info) setHtml(slot, domainCard(info));
  else
    setHtml(
      slot,
      html`<section class="dcard failed"><span>Data domain gagal diambil. Cek koneksi internet.</span> <button type="button" class="btn small" data-dcard-refresh="${domain}" data-force="0">Coba lagi</button></section>`,
    );
}

const present = (v) => v !== null && v !== undefined && v !== '';

function figure(label, value, note) {
  return html`<div class="dfig"><div class="dfig-label">${label}</div><div class="dfig-value">${value}</div><div class="dfig-note">${note}</div></div>`;
}

export function domainCard(info) {
  const domain = info.domain || '';
  if (info.free_mail)
    return html`<section class="dcard free">Email pribadi (${domain}) — tidak ada situs untuk dinilai.</section>`;
  const collapsed = local.get(COLLAPSED_KEY) === '1';
  const name = info.site_url ? html`<a data-ext href="${info.site_url}">${domain}</a>` : domain;
  const about = [info.site_title, info.platform].filter(Boolean).join(' · ') || (!info.reachable ? 'Situs tidak bisa diakses' : '');
  const head = html`<div class="dcard-head"><strong class="dcard-domain">${name}</strong> ${raw(potentialBadge(info))} <span class="muted">Potensi</span><span class="spacer"></span><button type="button" class="icon-btn" data-dcard-refresh="${domain}" title="Perbarui data">${REFRESH_ICON}</button><button type="button" class="icon-btn" data-dcard-toggle title="${(collapsed ? 'Tampilkan' : 'Sembunyikan') + ' detail'}">${CHEVRON_ICON}</button></div>${about && html`<div class="dcard-about">${about}</div>`}`;
  if (collapsed) return html`<section class="dcard collapsed">${head}</section>`;

  const rank = present(info.tranco_rank)
    ? `#${Number(info.tranco_rank).toLocaleString('id-ID')} dunia`
    : info.tranco_unavailable
      ? 'Tidak diketahui'
      : 'Di luar 1 juta teratas';
  const rankNote = info.tranco_unavailable ? 'Daftar Tranco gagal diunduh' : 'Peringkat Tranco';

  const age = present(info.registered_at) ? `${domainAgeYears(info.registered_at)} tahun` : 'Tidak tersedia';
  const ageNote = present(info.registered_at)
    ? `${info.age_source === 'wayback' ? 'Arsip web sejak' : 'Terdaftar'} ${formatMonthYear(info.registered_at)}`
    : 'Registry tidak menyediakan data';

  const approx = info.post_count_approx ? '±' : '';
  const counted = Number(info.post_count) > 0;
  const activity = present(info.last_post_at) ? relativePast(info.last_post_at) : 'Tidak terbaca';
  const activityNote = present(info.last_post_at)
    ? (info.activity_source === 'feed' ? 'Artikel terbaru (RSS)' : 'Halaman terakhir diperbarui') +
      (counted ? ` · ${approx}${info.post_count} URL` : '')
    : counted
      ? `${approx}${info.post_count} URL di sitemap`
      : 'Tidak ada RSS/sitemap';

  const collab = info.guest_url
    ? html`<a data-ext href="${info.guest_url}">${info.guest_label || 'Lihat halaman'}</a>`
    : 'Tidak ditemukan';
  const collabNote = info.guest_url ? 'Halaman guest post / iklan / kerja sama' : 'Di menu & footer homepage';

  const emails = (Array.isArray(info.contact_emails) ? info.contact_emails : []).slice(0, 3);
  const contact = emails.length
    ? emails.map(
        (a) => html`<button type="button" class="btn small ghost" data-compose-to="${a}" title="${'Tulis email ke ' + a}">${breakable(a)}</button>`,
      )
    : info.contact_url
      ? '—'
      : 'Tidak ditemukan';
  const contactNote = info.contact_url ? html`<a data-ext href="${info.contact_url}">Halaman kontak</a>` : '';

  const mx =
    info.mx_ok === true
      ? 'Bisa menerima email'
      : info.mx_ok === false
        ? html`<span class="error">Tidak bisa (tanpa MX)</span>`
        : 'Tidak diketahui';

  return html`<section class="dcard">${head}${present(info.blocked_status) && html`<p class="notice">Situs ini menolak pemindaian otomatis (HTTP ${info.blocked_status}), jadi aktivitas, halaman kolaborasi, dan kontak tidak terbaca. Buka situsnya manual untuk cek.</p>`}<div class="dfigs">${figure('Popularitas', rank, rankNote)}${figure('Umur domain', age, ageNote)}${figure('Aktivitas', activity, activityNote)}${figure('Kolaborasi', collab, collabNote)}${figure('Kontak', contact, contactNote)}${figure('Email domain', mx, 'Cek MX record')}</div><p class="dcard-foot">Sumber publik tanpa API (Tranco, registry RDAP, situs prospek, DNS). Bukan pengganti DR/backlink. Data ${relativePast(info.fetched_at)}.</p></section>`;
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
onClick('[data-dcard-refresh]', (el) => {
  if (shared.openMessage) drawDomainCard(shared.openMessage, el.getAttribute('data-force') !== '0');
});
onClick('[data-dcard-toggle]', () => {
  local.set(COLLAPSED_KEY, local.get(COLLAPSED_KEY) === '1' ? '0' : '1');
  if (shared.openMessage) drawDomainCard(shared.openMessage, false);
});
onClick('[data-compose-to]', (el) => {
  const m = shared.openMessage && shared.openMessage.message;
  callPart('compose', 'open', {
    mode: 'new',
    accountId: m ? m.account_id : null,
    to: el.getAttribute('data-compose-to'),
    track: true,
  });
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
registerAction('track', () => trackOpen());
registerAction('save-outreach', () => saveOutreach());
registerAction('untrack', () => untrack());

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

