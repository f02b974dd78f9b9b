// The welcome screen: shown in place of every view until there is an account.
import { html, setHtml } from './html.js';
import { registerView } from './registry.js';

registerView('welcome', {
  render(main) {
    setHtml(
      main,
      html`<div class="welcome"><img class="emblem" src="/logo.svg" alt="" width="72" height="72"><h1>Selamat datang di Tarvelo</h1><p>Tambahkan akun email pertama lu buat mulai. Tarvelo pakai IMAP/SMTP dan App Password, jadi password asli akun lu gak disimpan di aplikasi.</p><button type="button" class="btn primary" data-action="add-account">Tambah akun email</button></div>`,
    );
  },
});
