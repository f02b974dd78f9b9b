// The drafts and scheduled mail page.
import { registerView } from './registry.js';
import { renderView } from './shell.js';
import { pageRender } from './page.js';

registerView('outbox', {
  render: pageRender('outbox', 'Draf & Terjadwal', 'list_drafts'),
  on: { 'scheduled-result': () => renderView() },
});
