// Loaded with `node --import` (NODE_OPTIONS): every engine module whose path
// ends with QUILLARO_TEST_BROKEN_MODULE fails to load, as a module whose
// library is missing or damaged would. Imported on the main thread it
// registers itself; in the loader's thread it is the hook.
import { register } from 'node:module';
import { isMainThread } from 'node:worker_threads';

let broken;

export function initialize(data) {
  broken = data.broken;
}

export async function load(url, context, next) {
  if (broken && url.endsWith(broken)) throw new Error(`${broken} ist beschädigt`);
  return next(url, context);
}

if (isMainThread && process.env.QUILLARO_TEST_BROKEN_MODULE) {
  register(import.meta.url, { data: { broken: process.env.QUILLARO_TEST_BROKEN_MODULE } });
}
