// The outreach report page.
import { registerView } from './registry.js';
import { pageRender } from './page.js';

registerView('report', {
  render: pageRender('report', 'Laporan outreach', 'outreach_report', { since: null, campaign: null }),
});
