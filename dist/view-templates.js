// The templates page.
import { registerView } from './registry.js';
import { pageRender } from './page.js';

registerView('templates', {
  render: pageRender('templates', 'Template', 'list_templates'),
});
