// The panel of team mode at the top of the settings dialog: the member's
// team with its invite code, dashboard, upload and leave, or the forms to
// create or join one.  Redrawn after every action of team mode.
import { callCommand, showToast, ask, byId } from './state.js';
import { html, setHtml } from './html.js';
import { formatTime } from './formats.js';
import { openExternal } from './shell.js';
import { onClick } from './registry.js';

// The team shown (a Team or null).
let current = null;

// A command's team answer: a TeamView ({team}) or the team itself.
export function teamOf(answer) {
  if (answer && typeof answer === 'object' && Object.prototype.hasOwnProperty.call(answer, 'team'))
    return answer.team || null;
  if (answer && typeof answer === 'object' && typeof answer.name === 'string') return answer;
  return null;
}

// The stored team, read without a request; none when it cannot be read.
export async function loadCurrentTeam() {
  try {
    return teamOf(await callCommand('team_current', {}));
  } catch {
    return null;
  }
}

const SHARING_NOTE = html`<p class="hint team-share">Yang dibagikan ke Admin tim: domain &amp; email kontak prospek, kampanye, status, harga link, waktu kirim/follow-up/balasan, dan subjek. <b>Isi email tidak dibagikan.</b></p>`;

function withTeam(t) {
  const admin = t.role === 'admin';
  const summary = `${t.name} · ${admin ? 'Admin tim' : 'Anggota'} · ${t.members} anggota · Anda: ${t.member_name}`;
  const code = typeof t.invite_code === 'string' && t.invite_code !== '' ? t.invite_code : null;
  return html`<p class="team-summary">${summary}</p>${
    t.active === false &&
    html`<p class="notice error team-inactive">Tim ini tidak aktif: tidak ada data yang dikirim ke dasbor tim.${!admin && ' Hubungi Admin tim Anda.'}</p>`
  }${
    code &&
    html`<div class="team-line"><span>Kode undangan: <code class="team-code">${code}</code></span><button type="button" class="btn small ghost" data-team="copy-code">Salin</button></div><div class="team-line"><span>Dasbor web untuk memantau outreach seluruh anggota.</span><button type="button" class="btn small" data-team="dashboard">Buka dasbor tim</button></div>`
  }${SHARING_NOTE}<div class="team-line"><span id="team-sync-line">Sinkron otomatis tiap 10 menit.</span><button type="button" class="btn small" data-team="sync">Sinkron sekarang</button><button type="button" class="btn small danger-ghost" data-team="leave">Keluar dari tim</button></div>`;
}

function withoutTeam() {
  return html`<p class="hint">Mode Tim: Admin tim memantau outreach semua anggota dari dasbor web, dan anggota diperingatkan sebelum mem-pitch domain yang sudah dihubungi rekan setim.</p
    ><div class="team-forms"
    ><div class="team-form"><p><b>Buat tim baru</b> — Anda menjadi Admin tim</p
    ><label class="field"><span>Nama tim</span><input type="text" id="team-name" placeholder="mis. Tim SEO Quenmark"></label
    ><label class="field"><span>Nama Anda (tampil di dasbor tim)</span><input type="text" id="team-member-create"></label
    ><button type="button" class="btn primary small" data-team="create">Buat tim</button></div
    ><div class="team-form"><p><b>Atau gabung tim yang sudah ada</b> — pakai kode dari Admin tim</p
    ><label class="field"><span>Kode undangan</span><input type="text" id="team-code" placeholder="8 huruf dari Admin tim"></label
    ><label class="field"><span>Nama Anda (tampil di dasbor tim)</span><input type="text" id="team-member-join"></label
    ><button type="button" class="btn primary small" data-team="join">Gabung tim</button></div></div>${SHARING_NOTE}`;
}

// Draws the panel for `team` (a Team or null) into #team-panel.
export function renderTeamPanel(team) {
  current = team || null;
  const el = byId('team-panel');
  if (!el) return;
  setHtml(
    el,
    html`<h3>Tim</h3>${current ? withTeam(current) : withoutTeam()}<p class="error-line" id="team-error" role="alert"></p>`,
  );
}

function setError(text) {
  const line = byId('team-error');
  if (line) line.textContent = text;
}

// Runs one request of team mode with every team button disabled; a failure
// goes into the panel's error line.  Returns the value, or undefined.
async function busy(run) {
  const panel = byId('team-panel');
  const buttons = panel ? [...panel.querySelectorAll('[data-team]')] : [];
  buttons.forEach((b) => (b.disabled = true));
  try {
    return await run();
  } catch (e) {
    setError(e.message);
    return undefined;
  } finally {
    buttons.forEach((b) => (b.disabled = false));
  }
}

const value = (id) => (byId(id) ? byId(id).value.trim() : '');

async function createTeam() {
  const teamName = value('team-name');
  const memberName = value('team-member-create');
  if (!teamName || !memberName) return setError('Isi nama tim dan nama Anda.');
  const answer = await busy(() => callCommand('team_create', { teamName, memberName }));
  if (answer === undefined) return;
  renderTeamPanel(teamOf(answer));
  showToast('Tim dibuat. Bagikan kode undangan ke anggota tim.');
}

async function joinTeam() {
  const code = value('team-code');
  const memberName = value('team-member-join');
  if (!code || !memberName) return setError('Isi kode undangan dan nama Anda.');
  const answer = await busy(() => callCommand('team_join', { code, memberName }));
  if (answer === undefined) return;
  const team = teamOf(answer);
  renderTeamPanel(team);
  showToast(`Bergabung dengan tim ${team ? team.name : ''}.`);
}

async function leaveTeam() {
  if (!ask('Keluar dari tim? Data outreach Anda dihapus dari dasbor tim (data di komputer ini tetap).')) return;
  const answer = await busy(() => callCommand('team_leave', {}));
  if (answer === undefined) return;
  renderTeamPanel(teamOf(answer));
  showToast('Anda keluar dari tim.');
}

async function syncNow() {
  const sent = await busy(() => callCommand('team_sync_now', {}));
  if (sent === undefined) return;
  const line = byId('team-sync-line');
  if (line)
    line.textContent = sent === true ? `Tersinkron ${formatTime(Date.now() / 1000)}.` : 'Tim tidak aktif, tidak ada yang dikirim.';
}

async function openDashboard() {
  const url = await busy(() => callCommand('team_dashboard_url', {}));
  if (typeof url === 'string') openExternal(url);
}

async function copyCode() {
  const code = current && current.invite_code;
  if (!code) return;
  try {
    await navigator.clipboard.writeText(code);
    showToast('Kode undangan disalin.', false, 1500);
  } catch {
    showToast('Gagal menyalin.', true);
  }
}

const ACTIONS = {
  create: createTeam,
  join: joinTeam,
  leave: leaveTeam,
  sync: syncNow,
  dashboard: openDashboard,
  'copy-code': copyCode,
};

onClick('[data-team]', (el) => {
  if (el.disabled) return;
  setError('');
  const run = ACTIONS[el.getAttribute('data-team')];
  if (run) run();
});
