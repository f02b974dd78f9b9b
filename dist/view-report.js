// The outreach report page: the back end's figures for a period and,
// optionally, one campaign, put into words and drawn with plain CSS (no
// chart library, nothing fetched), and the same report exported as a
// workbook through the save dialog.
import { state, callCommand, showToast, local, errorMessage } from './state.js';
import { html, raw, setHtml } from './html.js';
import { formatPercent, formatDuration, formatMoneyShort } from './formats.js';
import { saveDialog, revealFile } from './platform.js';
import { registerView, registerAction } from './registry.js';
import { renderView } from './shell.js';

const FILTER_KEY = 'tv-report-filter';
export const PERIODS = [
  { id: '30', label: '30 hari terakhir', days: 30 },
  { id: '90', label: '90 hari terakhir', days: 90 },
  { id: '365', label: '12 bulan terakhir', days: 365 },
  { id: 'all', label: 'Semua waktu', days: null },
];
const DEFAULT_PERIOD = '90';
const MAKER_URL = 'https://quenmark.com/?utm_source=tarvelo&utm_medium=app&utm_campaign=laporan';
const TOUCHES = [
  { label: 'Email pertama', cls: 'touch-0' },
  { label: 'Follow-up 1', cls: 'touch-1' },
  { label: 'Follow-up 2+', cls: 'touch-2' },
  { label: 'Tidak diketahui', cls: 'touch-3' },
];

let ticket = 0;

// ---- the filter ----------------------------------------------------------------------

export function readFilter() {
  let f = null;
  try {
    f = JSON.parse(local.get(FILTER_KEY) || 'null');
  } catch {
    f = null;
  }
  if (!f || typeof f !== 'object') f = {};
  return {
    period: PERIODS.some((p) => p.id === f.period) ? f.period : DEFAULT_PERIOD,
    campaign: typeof f.campaign === 'string' ? f.campaign : '',
  };
}

function storeFilter(f) {
  local.set(FILTER_KEY, JSON.stringify({ period: f.period, campaign: f.campaign }));
}

const periodOf = (id) => PERIODS.find((p) => p.id === id) || PERIODS.find((p) => p.id === DEFAULT_PERIOD);

function sinceOf(period) {
  return period.days === null ? null : Math.floor(Date.now() / 1000) - period.days * 86400;
}

// "laporan-outreach-", the campaign made safe for a file name and "-" when
// there is one, today's UTC date, ".xlsx".
export function exportFileName(campaign, now = new Date()) {
  const part = campaign ? String(campaign).replace(/[^\p{L}\p{N}_-]+/gu, '-').toLowerCase() + '-' : '';
  return `laporan-outreach-${part}${now.toISOString().slice(0, 10)}.xlsx`;
}

// ---- figures and words -----------------------------------------------------------------

const n = (v) => Number(v) || 0;
const touches = (s) => (Array.isArray(s.by_touch) ? s.by_touch.map(n) : [0, 0, 0, 0]);

function keyFigures(T) {
  const bt = touches(T);
  const R = bt[0] + bt[1] + bt[2];
  const figs = [
    ['Dihubungi', n(T.contacted), `${n(T.waiting)} masih menunggu`],
    ['Reply rate', formatPercent(T.reply_rate), `${n(T.replied)} dari ${n(T.contacted)} membalas`],
    ['Kontribusi follow-up', formatPercent(T.followup_share), R > 0 ? `${bt[1] + bt[2]} dari ${R} balasan` : 'belum ada balasan'],
    ['Median waktu balas', formatDuration(T.median_reply_secs), 'dari email pertama'],
    ['Deal / link', n(T.deals), `${formatPercent(T.deal_rate)} dari yang dihubungi`],
    ['Bounce', formatPercent(T.bounce_rate), `${n(T.bounced)} alamat`],
  ];
  if (n(T.deal_priced) > 0) {
    const average = formatMoneyShort(Math.round(n(T.deal_cost) / n(T.deal_priced)));
    figs.push(['Biaya link', formatMoneyShort(T.deal_cost), `rata-rata ${average} per link · ${n(T.deal_priced)} deal`]);
  }
  return html`<div class="kfigs">${figs.map(
    ([label, value, note]) =>
      html`<div class="kfig"><div class="kfig-label">${label}</div><div class="kfig-value">${value}</div><div class="kfig-note">${note}</div></div>`,
  )}</div>`;
}

// The highest and the lowest of the groups by `rate`; on a tie the one
// listed first.
function bestAndWorst(groups) {
  let best = groups[0];
  let worst = groups[0];
  for (const g of groups) {
    if (g.reply_rate > best.reply_rate) best = g;
    if (g.reply_rate < worst.reply_rate) worst = g;
  }
  return { best, worst };
}

export function insights(report) {
  const T = report.total;
  const bt = touches(T);
  const R = bt[0] + bt[1] + bt[2];
  const out = [];
  if (n(T.contacted) < 20)
    out.push(html`Sampel masih kecil (${n(T.contacted)} prospek) — anggap angka ini arah, belum kesimpulan.`);
  if (T.followup_share !== null && T.followup_share !== undefined && R >= 3 && bt[1] + bt[2] > 0)
    out.push(
      html`Follow-up menyumbang <b>${formatPercent(T.followup_share)}</b> balasan. Tanpa follow-up, reply rate diperkirakan hanya <b>${formatPercent(
        T.reply_rate_without_fu,
      )}</b>, bukan ${formatPercent(T.reply_rate)}.`,
    );
  const rated = (report.campaigns || []).filter(
    (c) => n(c.contacted) >= 5 && c.reply_rate !== null && c.reply_rate !== undefined,
  );
  if (rated.length >= 2) {
    const { best, worst } = bestAndWorst(rated);
    if (best.label !== worst.label)
      out.push(
        html`Kampanye terbaik: <b>${best.label}</b> (${formatPercent(best.reply_rate)}), terendah: <b>${worst.label}</b> (${formatPercent(
          worst.reply_rate,
        )}). Bandingkan subjek &amp; pembuka email keduanya.`,
      );
  }
  const band = (prefix) => (report.potensi || []).find((p) => String(p.label ?? '').startsWith(prefix));
  const high = band('Tinggi');
  const low = band('Rendah');
  if (high && low && n(high.contacted) >= 5 && n(low.contacted) >= 5)
    out.push(
      html`Domain potensi tinggi membalas ${formatPercent(high.reply_rate)}, potensi rendah ${formatPercent(low.reply_rate)}.`,
    );
  if (T.bounce_rate !== null && T.bounce_rate !== undefined && Number(T.bounce_rate) > 5 && n(T.contacted) >= 10)
    out.push(
      html`Bounce <b>${formatPercent(T.bounce_rate)}</b> — di atas 5% bisa merusak reputasi domain pengirim. Pakai email dari kartu domain / halaman kontak, jangan menebak alamat.`,
    );
  if (T.median_reply_secs !== null && T.median_reply_secs !== undefined && n(T.replied) >= 3)
    out.push(html`Separuh balasan datang dalam <b>${formatDuration(T.median_reply_secs)}</b> setelah email pertama.`);
  return out;
}

function replySources(T) {
  const bt = touches(T);
  const all = bt.reduce((a, b) => a + b, 0);
  let chart;
  if (all === 0) {
    chart = html`<p class="muted">Belum ada balasan pada periode ini.</p>`;
  } else {
    const parts = TOUCHES.map((t, i) => ({ ...t, count: bt[i], percent: Math.round((bt[i] * 100) / all) })).filter(
      (p) => p.count > 0,
    );
    chart = html`<div class="stack-bar">${parts.map(
      (p) =>
        html`<span class="stack-part ${p.cls}" style="width: ${(p.count * 100) / all}%" title="${`${p.label}: ${p.count} balasan (${p.percent}%)`}"></span>`,
    )}</div><div class="legend">${parts.map(
      (p) => html`<span class="legend-item"><span class="swatch ${p.cls}"></span>${`${p.label} ${p.count} (${p.percent}%)`}</span>`,
    )}</div>`;
  }
  return html`<section class="report-block" data-block="sources"><h2>Dari mana balasan datang</h2>${chart}<p class="hint">Dihitung dari email ke berapa yang terakhir dikirim sebelum balasan pertama. "Tidak diketahui" = status diubah manual tanpa email balasan tersimpan.</p></section>`;
}

// The width of a funnel bar in percent: at least 1.5 for any non-zero count
// so that a single deal stays visible.
export function funnelWidth(count, contacted) {
  const w = (count * 100) / Math.max(1, contacted);
  return count > 0 ? Math.max(1.5, w) : 0;
}

function funnel(T) {
  const contacted = n(T.contacted);
  const rows = [
    ['Dihubungi', contacted, false],
    ['Dibalas', n(T.replied), true],
    ['Deal / link didapat', n(T.deals), true],
  ];
  return html`<section class="report-block" data-block="funnel"><h2>Corong</h2>${rows.map(
    ([label, count, share]) =>
      html`<div class="funnel-row"><span class="funnel-label">${label}</span><span class="funnel-track"><span class="funnel-bar" style="width: ${funnelWidth(
        count,
        contacted,
      )}%"></span></span><span class="funnel-value">${count}${
        share && ` · ${formatPercent(Math.round((count * 1000) / contacted) / 10)}`
      }</span></div>`,
  )}</section>`;
}

function statsTable(groups, head) {
  return html`<table class="table report-table"><thead><tr><th>${head}</th><th>Dihubungi</th><th>Dibalas</th><th>Reply rate</th><th title="Balasan setelah email pertama / FU1 / FU2+">Balas dari 1 / FU1 / FU2+</th><th>Kontribusi FU</th><th>Median balas</th><th>Deal</th><th>Bounce</th><th>Menunggu</th></tr></thead><tbody>${groups.map(
    (g) => {
      const bt = touches(g);
      // The manual part may go to a line of its own; the counts stay together.
      const from = html`<span class="nowrap">${`${bt[0]} / ${bt[1]} / ${bt[2]}`}</span>${
        bt[3] > 0 && html` <span class="nowrap">${`(+${bt[3]} manual)`}</span>`
      }`;
      return html`<tr><td><b>${g.label}</b></td><td>${n(g.contacted)}</td><td>${n(g.replied)}</td><td><b>${formatPercent(
        g.reply_rate,
      )}</b></td><td class="from">${from}</td><td>${formatPercent(g.followup_share)}</td><td>${formatDuration(g.median_reply_secs)}</td><td>${n(
        g.deals,
      )} <span class="muted small">${formatPercent(g.deal_rate)}</span></td><td>${n(g.bounced)} <span class="muted small">${formatPercent(
        g.bounce_rate,
      )}</span></td><td>${n(g.waiting)}</td></tr>`;
    },
  )}</tbody></table>`;
}

function reportBody(report) {
  const T = report.total || {};
  if (n(T.contacted) === 0)
    return html`<div class="empty"><h2>Belum ada data</h2><p>Laporan dihitung dari prospek yang dilacak dan sudah dikirimi email pada periode ini.</p></div>`;
  const tips = insights(report);
  const potensi = Array.isArray(report.potensi) ? report.potensi : [];
  return html`${keyFigures(T)}${
    tips.length > 0 && html`<ul class="insights">${tips.map((t) => html`<li>${t}</li>`)}</ul>`
  }<div class="report-charts">${replySources(T)}${funnel(T)}</div><section class="report-block" data-block="campaigns"><h2>Per kampanye</h2>${statsTable(
    Array.isArray(report.campaigns) ? report.campaigns : [],
    'Kampanye',
  )}</section>${
    potensi.length > 0 &&
    html`<section class="report-block" data-block="potensi"><h2>Per potensi domain</h2><p class="hint">Potensi dari kartu domain (Tranco, umur, aktivitas, halaman kolaborasi). Buka prospek sekali agar domainnya dinilai.</p>${statsTable(
      potensi,
      'Potensi',
    )}</section>`
  }`;
}

function head(f, names) {
  return html`<div class="page-head"><h1>Laporan outreach</h1><span class="spacer"></span><select id="report-period" aria-label="Periode">${PERIODS.map(
    (p) => html`<option value="${p.id}"${p.id === f.period ? raw(' selected') : ''}>${p.label}</option>`,
  )}</select><select id="report-campaign" aria-label="Kampanye"><option value="">Semua kampanye</option>${names.map(
    (c) => html`<option value="${c}"${c === f.campaign ? raw(' selected') : ''}>${c}</option>`,
  )}</select><button type="button" class="btn" data-action="export-report">Ekspor Excel</button></div>`;
}

export async function renderReport(main) {
  const mine = ++ticket;
  for (;;) {
    const f = readFilter();
    let report;
    try {
      report = await callCommand('outreach_report', { since: sinceOf(periodOf(f.period)), campaign: f.campaign || null });
    } catch (e) {
      if (mine !== ticket || state.view !== 'report') return;
      setHtml(main, html`<div class="page" data-page="report">${head(f, f.campaign ? [f.campaign] : [])}</div>`);
      wire(main);
      showToast(e.message, true);
      return;
    }
    if (mine !== ticket || state.view !== 'report') return;
    const names = Array.isArray(report && report.campaign_names) ? report.campaign_names : [];
    // A campaign that no longer exists: back to all campaigns before drawing.
    if (f.campaign && !names.includes(f.campaign)) {
      storeFilter({ ...f, campaign: '' });
      continue;
    }
    setHtml(
      main,
      html`<div class="page report-page" data-page="report">${head(f, names)}<div class="page-body" id="page-body">${reportBody(
        report || {},
      )}</div><p class="report-foot">Butuh tim untuk mengerjakan outreach link building? <a data-ext href="${MAKER_URL}">Kenalan dengan Quenmark →</a></p></div>`,
    );
    wire(main);
    return;
  }
}

function wire(main) {
  const period = main.querySelector('#report-period');
  const campaign = main.querySelector('#report-campaign');
  const changed = () => {
    storeFilter({ period: period.value, campaign: campaign.value });
    renderView();
  };
  period.addEventListener('change', changed);
  campaign.addEventListener('change', changed);
}

async function exportReport() {
  const f = readFilter();
  const period = periodOf(f.period);
  let path;
  try {
    path = await saveDialog({
      defaultPath: exportFileName(f.campaign),
      title: 'Simpan laporan',
      filters: [{ name: 'Excel', extensions: ['xlsx'] }],
    });
  } catch (e) {
    showToast(e.message, true);
    return;
  }
  if (!path) return;
  try {
    const written = await callCommand('export_report', {
      path,
      since: sinceOf(period),
      campaign: f.campaign || null,
      periodLabel: period.label,
    });
    showToast('Laporan tersimpan.', false, 8000, {
      label: 'Tampilkan di folder',
      run: () => revealFile(written || path).catch((e) => showToast(errorMessage(e), true)),
    });
  } catch (e) {
    showToast(e.message, true);
  }
}

registerView('report', { render: renderReport });
registerAction('export-report', () => exportReport());
