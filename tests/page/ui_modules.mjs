// The page's scripts (ui/js/*.js) are ES modules, as the page loads them, in plain .js files with
// no package.json to say so. Node from 20.19 sees that from their syntax; before (Debian 12 has
// 18.20) it takes them for CommonJS and their imports fail. Loaded with `node --import`, this makes
// every .js file below ui/ a module on any Node, and changes nothing else.
import { register } from 'node:module';
import { isMainThread } from 'node:worker_threads';

const ui = new URL('../../ui/', import.meta.url).href;

// The hooks themselves run on a thread of their own, where this file is loaded once more.
if (isMainThread) register(import.meta.url);

export async function load(url, context, nextLoad) {
  if (url.startsWith(ui) && url.endsWith('.js')) {
    return nextLoad(url, { ...context, format: 'module' });
  }
  return nextLoad(url, context);
}
