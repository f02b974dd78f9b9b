// The template editor: the list of templates beside the editor of the
// selected one, with the notice for templates the automatic follow-ups use.
import { state, callCommand, showToast, ask, byId } from './state.js';
import { html, setHtml } from './html.js';
import { registerView, onClick, registerAction } from './registry.js';
import { renderView, loadSequenceSettings } from './shell.js';

let drawing = 0;

function followupStep(id) {
  const s = state.seq;
  if (!s || !id) return 0;
  if (Number(s.fu1_template) === id) return 1;
  if (Number(s.fu2_template) === id) return 2;
  return 0;
}

function editor(t) {
  const step = followupStep(t.id);
  return html`<form class="tpl-editor" id="tpl-form" data-tpl-id="${t.id}" novalidate>${
    step > 0 &&
    html`<p class="notice">Template ini dipakai <b>Follow-up otomatis tahap ${step}</b>. Perubahan berlaku untuk follow-up berikutnya yang belum diedit manual. Subjek diabaikan (follow-up selalu "Re: subjek asli").</p>`
  }<label class="field"><span>Nama template</span><input type="text" id="tpl-name" value="${t.name}"></label><label class="field"><span>Subjek</span><input type="text" id="tpl-subject" value="${t.subject}"></label><p class="hint">Kosongkan untuk balasan/follow-up (subjek ikut percakapan).</p><label class="field"><span>Isi</span><textarea id="tpl-body" rows="14">${t.body}</textarea></label><p class="hint">Variabel: {nama} = nama kontak, {domain} = domain email penerima, {email} = alamat penerima. Semua tetap bisa diedit manual sebelum dikirim.</p><div class="tpl-actions">${
    t.id > 0 && html`<button type="button" class="btn danger-ghost" data-action="delete-template">Hapus</button>`
  }<span class="spacer"></span><button type="button" class="btn primary" data-action="save-template">Simpan template</button></div></form>`;
}

export async function renderTemplates(main) {
  const ticket = ++drawing;
  let list = [];
  try {
    const got = await callCommand('list_templates', {});
    list = Array.isArray(got) ? got : [];
  } catch {
    list = [];
  }
  if (!state.seq) await loadSequenceSettings();
  if (ticket !== drawing || state.view !== 'templates') return;
  state.templates = list;
  const selected = list.find((t) => t.id === state.selectedTemplate) || list[0] || null;
  state.selectedTemplate = selected ? selected.id : null;
  setHtml(
    main,
    html`<div class="page" data-page="templates"><div class="page-head"><h1>Template</h1><span class="spacer"></span><button type="button" class="btn primary" data-action="new-template">Template baru</button></div><div class="tpl-layout"><nav class="tpl-list">${list.map(
      (t) =>
        html`<button type="button" class="tpl-item${selected && t.id === selected.id ? ' active' : ''}" data-tpl="${t.id}">${t.name}</button>`,
    )}</nav><section class="tpl-main" id="tpl-main">${selected ? editor(selected) : html`<p class="muted">Belum ada template.</p>`}</section></div></div>`,
  );
}

async function saveTemplate() {
  const form = byId('tpl-form');
  if (!form) return;
  const template = {
    id: Number(form.getAttribute('data-tpl-id')) || 0,
    name: byId('tpl-name').value.trim(),
    subject: byId('tpl-subject').value,
    body: byId('tpl-body').value,
  };
  try {
    const id = await callCommand('save_template', { template });
    state.selectedTemplate = Number(id);
    showToast('Template disimpan.');
    renderView();
  } catch (e) {
    showToast(e.message, true);
  }
}

async function deleteTemplate() {
  const form = byId('tpl-form');
  const id = form ? Number(form.getAttribute('data-tpl-id')) : 0;
  if (!id || !ask('Hapus template ini?')) return;
  try {
    await callCommand('delete_template', { id });
    state.selectedTemplate = null;
    renderView();
  } catch (e) {
    showToast(e.message, true);
  }
}

registerView('templates', { render: renderTemplates });
onClick('[data-tpl]', (el) => {
  state.selectedTemplate = Number(el.getAttribute('data-tpl'));
  renderView();
});
// A new template: an empty editor in place of the shown one, no entry of
// the list highlighted.
registerAction('new-template', () => {
  const slot = byId('tpl-main');
  if (!slot) return;
  document.querySelectorAll('.tpl-list .tpl-item.active').forEach((b) => b.classList.remove('active'));
  setHtml(slot, editor({ id: 0, name: '', subject: '', body: '' }));
  byId('tpl-name').focus();
});
registerAction('save-template', () => saveTemplate());
registerAction('delete-template', () => deleteTemplate());
