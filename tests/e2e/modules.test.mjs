// The page's module graph, read from the static imports of dist/*.js (no
// browser needed): no module may import, directly or through others, a
// module that imports it back.  The shell reaches views only through the
// registry, so a cycle means someone took the short way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const DIST = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'dist');

// The sibling modules a source imports or re-exports from: `import … from
// './x.js'`, `import './x.js'` and `export … from './x.js'`, also spread over
// several lines.
function localImports(source) {
  const found = [];
  const re = /^\s*(?:import|export)\b(?:[^;'"`]*?\bfrom)?\s*['"]\.\/([^'"]+)['"]/gm;
  for (const m of source.matchAll(re)) found.push(m[1]);
  return found;
}

// One cycle of the graph ({ module: [imports] }) as a path that starts and
// ends with the same module, or null when there is none.
function findCycle(graph) {
  const state = new Map(); // module -> 'open' while on the path, 'done' after
  const stack = [];
  const visit = (m) => {
    state.set(m, 'open');
    stack.push(m);
    for (const next of graph[m] || []) {
      if (state.get(next) === 'open') return [...stack.slice(stack.indexOf(next)), next];
      if (!state.has(next)) {
        const c = visit(next);
        if (c) return c;
      }
    }
    stack.pop();
    state.set(m, 'done');
    return null;
  };
  for (const m of Object.keys(graph).sort()) {
    if (state.has(m)) continue;
    const c = visit(m);
    if (c) return c;
  }
  return null;
}

test('the import reader and the cycle finder', () => {
  const sources = [
    ["import { a } from './a.js';", ['a.js']],
    ["import * as p from './platform.js';\nimport './view-x.js';", ['platform.js', 'view-x.js']],
    ["import {\n  one,\n  two,\n} from './shell.js';", ['shell.js']],
    ["export { escapeHtml } from './html.js';\nexport * from \"./b.js\";", ['html.js', 'b.js']],
    ["export function f() {\n  return 1;\n}\nimport x from 'playwright-core';", []],
    ["// import { a } from './commented.js' — in a comment, not at a line start\nconst s = \"import './no.js'\";", []],
  ];
  for (const [src, want] of sources) assert.deepEqual(localImports(src), want, src);

  const graphs = [
    [{ 'a.js': ['b.js'], 'b.js': ['c.js'], 'c.js': [] }, null],
    [{ 'a.js': ['b.js', 'c.js'], 'b.js': ['c.js'], 'c.js': [] }, null], // a diamond is no cycle
    [{ 'a.js': ['a.js'] }, ['a.js', 'a.js']],
    [{ 'shell.js': ['views.js'], 'views.js': ['state.js'], 'state.js': [], 'accounts.js': ['shell.js'], 'app.js': ['shell.js', 'accounts.js'], 'x.js': [] }, null],
    [{ 'app.js': ['shell.js'], 'shell.js': ['accounts.js'], 'accounts.js': ['editor.js', 'shell.js'], 'editor.js': [] }, ['accounts.js', 'shell.js', 'accounts.js']],
    [{ 'a.js': ['b.js'], 'b.js': ['c.js'], 'c.js': ['d.js'], 'd.js': ['b.js'] }, ['b.js', 'c.js', 'd.js', 'b.js']],
  ];
  for (const [graph, want] of graphs) assert.deepEqual(findCycle(graph), want, JSON.stringify(graph));
});

test('no import cycle among the page modules', () => {
  const graph = {};
  for (const f of fs.readdirSync(DIST).filter((f) => f.endsWith('.js')))
    graph[f] = localImports(fs.readFileSync(path.join(DIST, f), 'utf8'));
  // The reader sees the modules at all: the start module imports the shell.
  assert.ok(graph['app.js'].includes('shell.js'), JSON.stringify(graph['app.js']));
  const cycle = findCycle(graph);
  assert.equal(cycle, null, `import cycle: ${(cycle || []).join(' → ')}`);
});
