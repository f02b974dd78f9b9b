// The follow-up page.
import { registerView } from './registry.js';
import { renderView } from './shell.js';
import { pageRender } from './page.js';

registerView('followup', {
  render: pageRender('followup', 'Follow-up', 'list_followups'),
  // A prospect's answer ends its follow-ups.
  on: {
    synced: (n) => n > 0 && renderView(),
    'background-mail': () => renderView(),
  },
});
