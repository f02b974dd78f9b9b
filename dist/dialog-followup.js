// The actions on one automatic follow-up (edit, send now, stop), the
// follow-up editor, and the refresh of every place that shows follow-ups
// after one changed.  The editor is the one dialog that opens on top of
// another (the side sheet or compose): it is added to the dialog root, not
// put in its place.
import { state, shared, callCommand, showToast, ask, byId } from './state.js';
import { html, setHtml } from './html.js';
import { renderView, refreshCounts, loadSequenceSettings } from './shell.js';
import { registerPart, onClick, callPart } from './registry.js';

const STOP_QUESTION = 'Hentikan follow-up otomatis untuk prospek ini? Tahap berikutnya juga tidak akan dikirim.';
const STOPPED = 'Follow-up otomatis dihentikan untuk prospek ini.';
const PROPOSE_AHEAD_SECS = 300;

function editorBackdrop() {
  const dialog = document.querySelector('#modal-root [data-dialog="fu-editor"]');
  return dialog ? dialog.closest('.modal-backdrop') : null;
}

export function editorIsOpen() {
  return !!editorBackdrop();
}

function closeEditor() {
  const el = editorBackdrop();
  if (el) el.remove();
}

// Redraws what shows follow-ups: the follow-up page unless the editor is
// open over it, the pipeline unless a dialog is open over it, and the open
// message's outreach bar (in the side sheet or beside the list).
export function refreshOutreachViews() {
  const root = byId('modal-root');
  const dialogOpen = !!(root && root.firstElementChild);
  if (state.view === 'followup' && !editorIsOpen()) renderView();
  else if (state.view === 'pipeline' && !dialogOpen) renderView();
  const d = shared.openMessage;
  if (d && d.outreach && d.message && d.message.folder !== 'drafts') callPart('reader', 'reopen');
}

export async function followupAction(kind, id) {
  if (kind === 'edit') return openFollowupEditor(id);
  try {
    if (kind === 'now') {
      await callCommand('followup_send_now', { id });
      showToast('Follow-up masuk antrean kirim sekarang (setelah cek balasan, ±20 detik).');
    } else if (kind === 'stop') {
      if (!ask(STOP_QUESTION)) return;
      await callCommand('stop_followup', { id });
      showToast(STOPPED);
    } else {
      return;
    }
  } catch (e) {
    showToast(e.message, true);
  }
  refreshCounts();
  refreshOutreachViews();
}

// ---- time field ------------------------------------------------------------------

const pad = (n) => String(n).padStart(2, '0');

// Unix seconds as the value of a datetime-local field, in local time.
export function toLocalField(secs) {
  const d = new Date(Number(secs) * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The value of a datetime-local field as Unix seconds, or null.
export function fromLocalField(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?/.exec(String(value ?? ''));
  if (!m) return null;
  const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0));
  const t = d.getTime();
  return Number.isFinite(t) ? Math.floor(t / 1000) : null;
}

// ---- the editor -------------------------------------------------------------------

// What the editor sends: an empty subject or body means "the template",
// so an untouched text keeps following later template changes.
export function editorValues(f, subjectField, bodyField) {
  const row = f.row;
  const subjectText = String(subjectField ?? '').trim();
  const subject = !row.subject && subjectText === String(f.subject ?? '').trim() ? '' : subjectText;
  const bodyText = String(bodyField ?? '');
  const body = !f.custom && bodyText.trim() === String(f.own_text ?? '').trim() ? '' : bodyText;
  return { subject, body };
}

export async function openFollowupEditor(id) {
  let f;
  try {
    f = await callCommand('get_followup', { id });
  } catch (e) {
    showToast(e.message, true);
    return;
  }
  if (!f || !f.row) return;
  const seq = state.seq || (await loadSequenceSettings());
  const root = byId('modal-root');
  if (!root) return;
  closeEditor();

  const row = f.row;
  const contact = row.contact_name || row.contact_email || '';
  const proposed = Math.max(Number(row.due_at) || 0, Math.floor(Date.now() / 1000) + PROPOSE_AHEAD_SECS);
  const withQuote = !seq || seq.include_quote !== false;
  const hint =
    'Dikirim sebagai teks biasa, membalas di percakapan yang sama. Tanda tangan' +
    (withQuote ? ' dan kutipan email sebelumnya' : '') +
    ' ditambahkan otomatis. ' +
    (f.custom ? 'Teks ini sudah diedit khusus untuk prospek ini.' : 'Mengikuti template follow-up; edit di sini untuk prospek ini saja.');

  const holder = document.createElement('div');
  holder.className = 'modal-backdrop fu-editor-backdrop';
  setHtml(
    holder,
    html`<div class="modal fu-editor" role="dialog" aria-modal="true" data-dialog="fu-editor"><div class="modal-head"><h2>Follow-up ${row.step} · ${contact}</h2><button type="button" class="icon-btn" data-close title="Tutup">×</button></div><div class="modal-body">${
      row.status === 'failed' && html`<p class="notice error fue-reason">${row.reason || ''}</p>`
    }<div class="grid2"><label class="field"><span>Kepada</span><input name="to" value="${row.contact_email || ''}" readonly></label><label class="field"><span>Jadwal kirim</span><input name="due" type="datetime-local" value="${toLocalField(proposed)}"></label></div><label class="field"><span>Subjek</span><input name="subject" value="${row.subject || f.subject || ''}"></label><label class="field"><span>Isi</span><textarea name="body" rows="9">${f.own_text || ''}</textarea></label><p class="hint">${hint}</p><details class="fue-preview"><summary>Pratinjau lengkap</summary><pre class="mail-text">${f.body || ''}</pre></details><p class="error-line" id="fue-error"></p></div><div class="modal-foot"><button type="button" class="btn small danger-ghost" data-fue="stop">Hentikan follow-up</button>${
      f.custom && html`<button type="button" class="btn small ghost" data-fue="template">Kembali ke template</button>`
    }<span class="spacer"></span><button type="button" class="btn" data-close>Batal</button><button type="button" class="btn" data-fue="save-now">Simpan &amp; kirim sekarang</button><button type="button" class="btn primary" data-fue="save">Simpan</button></div></div>`,
  );
  root.appendChild(holder);
  wireEditor(holder, f);
}

function wireEditor(holder, f) {
  const id = f.row.id;
  const field = (name) => holder.querySelector(`[name="${name}"]`);
  const errorLine = holder.querySelector('#fue-error');
  let busy = false;

  const dueAt = () => fromLocalField(field('due').value) ?? f.row.due_at;
  const save = async (subject, body) => {
    errorLine.textContent = '';
    try {
      await callCommand('edit_followup', { id, subject, body, dueAt: dueAt() });
      return true;
    } catch (e) {
      errorLine.textContent = e.message;
      return false;
    }
  };
  // A body of white space alone would go out as an empty mail.
  const checkedValues = () => {
    const text = field('body').value;
    if (text !== '' && text.trim() === '') {
      errorLine.textContent = 'Isi follow-up kosong.';
      return null;
    }
    return editorValues(f, field('subject').value, text);
  };

  const actions = {
    async save() {
      const v = checkedValues();
      if (!v || !(await save(v.subject, v.body))) return;
      holder.remove();
      showToast('Follow-up disimpan.');
      refreshOutreachViews();
    },
    async 'save-now'() {
      const v = checkedValues();
      if (!v || !(await save(v.subject, v.body))) return;
      holder.remove();
      await followupAction('now', id);
    },
    async template() {
      if (!(await save('', ''))) return;
      holder.remove();
      showToast('Kembali memakai template.');
      refreshOutreachViews();
    },
    async stop() {
      if (!ask(STOP_QUESTION)) return;
      holder.remove();
      try {
        await callCommand('stop_followup', { id });
        showToast(STOPPED);
      } catch (e) {
        showToast(e.message, true);
      }
      refreshCounts();
      refreshOutreachViews();
    },
  };
  holder.querySelectorAll('[data-fue]').forEach((btn) =>
    btn.addEventListener('click', async () => {
      if (busy) return;
      busy = true;
      try {
        await actions[btn.getAttribute('data-fue')]();
      } finally {
        busy = false;
      }
    }),
  );
}

// The editor as a dialog: closing it (×, "Batal", Escape) removes only the
// editor and saves nothing; what is under it stays.
registerPart('fu-editor', { close: closeEditor });

// Other modules refresh the follow-up views through the registry.
registerPart('outreach', { refresh: refreshOutreachViews, editFollowup: openFollowupEditor });

const idOf = (el, attr) => Number(el.getAttribute(attr));
onClick('[data-fu-edit]', (el) => followupAction('edit', idOf(el, 'data-fu-edit')));
onClick('[data-fu-now]', (el) => followupAction('now', idOf(el, 'data-fu-now')));
onClick('[data-fu-stop]', (el) => followupAction('stop', idOf(el, 'data-fu-stop')));
