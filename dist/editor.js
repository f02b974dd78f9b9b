// The rich text editor: a contenteditable area with a small toolbar, a link
// bar, and paste handling that sanitises HTML and embeds small images.
import { showToast } from './state.js';
import { html, raw, setHtml } from './html.js';
import { sanitizeHtml } from './sanitize.js';

const MAX_PASTED_IMAGE = 1024 * 1024;

const TOOLBAR = [
  { cmd: 'bold', title: 'Tebal (Ctrl+B)', label: html`<b>B</b>` },
  { cmd: 'italic', title: 'Miring (Ctrl+I)', label: html`<i>I</i>` },
  { cmd: 'underline', title: 'Garis bawah (Ctrl+U)', label: html`<u>U</u>` },
  {
    cmd: 'link',
    title: 'Sisipkan link (Ctrl+K)',
    label: raw(
      '<svg viewBox="0 0 24 24" width="15" height="15" fill="none" stroke="currentColor" stroke-width="2" ' +
        'stroke-linecap="round" aria-hidden="true"><path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"/>' +
        '<path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/></svg>',
    ),
  },
  { cmd: 'insertUnorderedList', title: 'Daftar poin', label: '•≡' },
  { cmd: 'insertOrderedList', title: 'Daftar bernomor', label: '1≡' },
  { cmd: 'clear', title: 'Hapus format', label: 'T̸' },
];

// Markup of an editor; `extra` adds buttons: [{key, label, title}].
export function richEditorHtml(id, extra = []) {
  const buttons = TOOLBAR.map(
    (b) => html`<button type="button" class="rte-btn" data-rte="${b.cmd}" title="${b.title}">${b.label}</button>`,
  ).concat(
    extra.map(
      (b) =>
        html`<button type="button" class="rte-btn rte-extra" data-rte-extra="${b.key}" title="${b.title}">${b.label}</button>`,
    ),
  );
  return html`<div class="rte" id="${id}"><div class="rte-toolbar">${buttons}</div><div class="rte-linkbar" hidden><input type="text" class="rte-link-input" placeholder="https://contoh.com"><button type="button" class="btn small rte-link-insert">Sisipkan</button></div><div class="rte-area" contenteditable="true" spellcheck="true"></div></div>`;
}

// Wires the editor made by richEditorHtml.  Returns its controller.
export function mountRichEditor(root, { html: startHtml = '', onChange = () => {}, onExtra = {} } = {}) {
  const area = root.querySelector('.rte-area');
  const linkbar = root.querySelector('.rte-linkbar');
  const linkInput = root.querySelector('.rte-link-input');
  let savedRange = null;

  setHtml(area, raw(sanitizeHtml(startHtml)));

  const rememberSelection = () => {
    const sel = window.getSelection();
    if (sel && sel.rangeCount && area.contains(sel.getRangeAt(0).commonAncestorContainer))
      savedRange = sel.getRangeAt(0).cloneRange();
  };
  const restoreSelection = () => {
    area.focus();
    const sel = window.getSelection();
    if (!sel) return;
    sel.removeAllRanges();
    if (savedRange && area.contains(savedRange.commonAncestorContainer)) {
      sel.addRange(savedRange);
    } else {
      const r = document.createRange();
      r.selectNodeContents(area);
      r.collapse(false);
      sel.addRange(r);
    }
  };
  // Markup values are passed on as their text.
  const exec = (cmd, value = null) => {
    restoreSelection();
    document.execCommand(cmd, false, value === null ? null : String(value));
    rememberSelection();
    onChange();
  };

  const showLinkBar = () => {
    rememberSelection();
    linkbar.hidden = false;
    linkInput.value = 'https://';
    linkInput.focus();
    linkInput.select();
  };
  const insertLink = () => {
    let url = linkInput.value.trim();
    linkbar.hidden = true;
    if (!url || url === 'https://') {
      restoreSelection();
      return;
    }
    if (!/^(https?|mailto):/i.test(url)) url = (url.includes('@') && !url.includes('/') ? 'mailto:' : 'https://') + url;
    restoreSelection();
    const sel = window.getSelection();
    if (!sel || !sel.rangeCount || sel.getRangeAt(0).collapsed) {
      const text = url.replace(/^mailto:/i, '');
      document.execCommand('insertHTML', false, String(html`<a href="${url}">${text}</a>&nbsp;`));
    } else {
      document.execCommand('createLink', false, url);
    }
    rememberSelection();
    onChange();
  };

  // Toolbar buttons must not take the selection away from the text.
  root.querySelector('.rte-toolbar').addEventListener('mousedown', (ev) => {
    if (ev.target.closest('button')) ev.preventDefault();
  });
  root.querySelector('.rte-toolbar').addEventListener('click', (ev) => {
    const btn = ev.target.closest('button');
    if (!btn) return;
    const extra = btn.getAttribute('data-rte-extra');
    if (extra) {
      rememberSelection();
      if (onExtra[extra]) onExtra[extra]();
      return;
    }
    const cmd = btn.getAttribute('data-rte');
    if (cmd === 'link') showLinkBar();
    else if (cmd === 'clear') {
      exec('removeFormat');
      exec('unlink');
    } else exec(cmd);
  });
  root.querySelector('.rte-link-insert').addEventListener('mousedown', (ev) => ev.preventDefault());
  root.querySelector('.rte-link-insert').addEventListener('click', insertLink);
  linkInput.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      insertLink();
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      linkbar.hidden = true;
      restoreSelection();
    }
  });

  area.addEventListener('keydown', (ev) => {
    if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && ev.key.toLowerCase() === 'k') {
      ev.preventDefault();
      showLinkBar();
    }
  });
  area.addEventListener('keyup', rememberSelection);
  area.addEventListener('mouseup', rememberSelection);
  area.addEventListener('input', () => {
    rememberSelection();
    onChange();
  });

  area.addEventListener('paste', (ev) => {
    const data = ev.clipboardData;
    if (!data) return;
    const image = Array.from(data.items || []).find((it) => it.kind === 'file' && it.type.startsWith('image/'));
    if (image) {
      ev.preventDefault();
      const file = image.getAsFile();
      if (!file) return;
      if (file.size > MAX_PASTED_IMAGE) {
        showToast('Gambar yang ditempel lebih dari 1 MB. Kirim sebagai lampiran saja.', true);
        return;
      }
      const reader = new FileReader();
      reader.onload = () => {
        const url = String(reader.result || '');
        if (!/^data:image\//i.test(url)) return;
        exec('insertHTML', html`<img src="${url}" style="max-width:100%">`);
      };
      reader.readAsDataURL(file);
      return;
    }
    const pasted = data.getData('text/html');
    if (pasted) {
      ev.preventDefault();
      exec('insertHTML', sanitizeHtml(pasted));
    }
    // Plain text pastes normally.
  });

  // A drop brings markup in just like a paste, so it passes the same
  // sanitiser: otherwise a page dragged from a browser would put its
  // scripts' neighbours, frames, forms and tracking images into the mail.
  // Moving text inside the editor is left to the browser (it is already
  // clean, and a move must also remove the source).  Files dropped here are
  // not inlined: the window's own drop handling attaches them.
  let draggingInside = false;
  area.addEventListener('dragstart', () => {
    draggingInside = true;
  });
  area.addEventListener('dragend', () => {
    draggingInside = false;
  });
  area.addEventListener('drop', (ev) => {
    const data = ev.dataTransfer;
    if (!data || draggingInside) return;
    const types = Array.from(data.types || []);
    if (types.includes('Files')) {
      ev.preventDefault();
      return;
    }
    const dropped = types.includes('text/html') ? data.getData('text/html') : '';
    if (!dropped) return;
    ev.preventDefault();
    const at = document.caretRangeFromPoint ? document.caretRangeFromPoint(ev.clientX, ev.clientY) : null;
    if (at && area.contains(at.commonAncestorContainer)) savedRange = at;
    exec('insertHTML', sanitizeHtml(dropped));
  });

  return {
    area,
    getHtml: () => area.innerHTML,
    setHtml: (h) => setHtml(area, raw(sanitizeHtml(h))),
    // Inserts markup (an `html` result or sanitised HTML) where the cursor
    // was last (at the end when unknown).
    insertHtml: (h) => exec('insertHTML', h),
    focus: () => area.focus(),
  };
}
