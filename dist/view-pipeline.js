// The outreach pipeline page.
import { registerView } from './registry.js';
import { renderView } from './shell.js';
import { pageRender } from './page.js';

registerView('pipeline', {
  render: pageRender('pipeline', 'Pipeline', 'list_outreach'),
  // New mail can be a prospect's answer, which moves its record.
  on: {
    synced: (n) => n > 0 && renderView(),
    'background-mail': () => renderView(),
  },
});
