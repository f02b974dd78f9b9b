// The domain card of the reader: the prospect's domain of the open
// conversation, analysed from public sources, and the shared loader of
// those analyses that the outreach pages' ratings use too.
import { shared, callCommand, local } from './state.js';
import { html, setHtml } from './html.js';
import {
  icon,
  potentialBadge,
  formatMonthYear,
  relativePast,
  domainAgeYears,
  registrableDomain,
  ownDomains,
  isOwnMessage,
  conversation,
  breakable,
} from './formats.js';
import { onClick, callPart } from './registry.js';

const COLLAPSED_KEY = 'tv-domain-card-collapsed';

const REFRESH_ICON = icon('<path d="M20 11a8 8 0 0 0-14.9-3M4 13a8 8 0 0 0 14.9 3"/><path d="M4 4v4h4M20 20v-4h-4"/>');
const CHEVRON_ICON = icon('<path d="m6 9 6 6 6-6"/>');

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

// Draws the card of conversation `d` into `slot`: from the cache, else a
// loading line until the analysis (fresh with `force`) comes in.
export async function drawDomainCard(slot, d, force) {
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
  const head = html`<div class="dcard-head"><strong class="dcard-domain">${name}</strong> ${potentialBadge(info)} <span class="muted">Potensi</span><span class="spacer"></span><button type="button" class="icon-btn" data-dcard-refresh="${domain}" title="Perbarui data">${REFRESH_ICON}</button><button type="button" class="icon-btn" data-dcard-toggle title="${(collapsed ? 'Tampilkan' : 'Sembunyikan') + ' detail'}">${CHEVRON_ICON}</button></div>${about && html`<div class="dcard-about">${about}</div>`}`;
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

// The buttons of a card act on the card they sit in.
function redraw(el, force) {
  if (shared.openMessage) drawDomainCard(el.closest('.dcard-slot'), shared.openMessage, force);
}

onClick('[data-dcard-refresh]', (el) => redraw(el, el.getAttribute('data-force') !== '0'));
onClick('[data-dcard-toggle]', (el) => {
  local.set(COLLAPSED_KEY, local.get(COLLAPSED_KEY) === '1' ? '0' : '1');
  redraw(el, false);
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
