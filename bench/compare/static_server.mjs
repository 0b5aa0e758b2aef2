// A tiny static origin for the web UI's build output: serves ui/build on
// 127.0.0.1 with the same fallbacks as the host's UI origin (key, key.html,
// key/index.html, then /index.html) and the same content types.
//   node bench/compare/static_server.mjs [port] [dir]   (prints the URL)
import { createServer } from 'node:http';
import { readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const types = {
  html: 'text/html',
  js: 'text/javascript',
  css: 'text/css',
  json: 'application/json',
  svg: 'image/svg+xml',
  png: 'image/png',
  ico: 'image/vnd.microsoft.icon',
};

export function serve(dir = path.join(here, '../../ui/build'), port = 0) {
  const file = (key) => {
    const full = path.join(dir, key);
    if (!full.startsWith(dir + path.sep)) return null;
    try {
      return statSync(full).isFile() ? full : null;
    } catch {
      return null;
    }
  };
  const server = createServer((req, res) => {
    let key = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/\/$/, '').replace(/^\//, '');
    if (key === '') key = 'index.html';
    const found = file(key) ?? file(key + '.html') ?? file(key + '/index.html') ?? file('index.html');
    const ext = path.extname(found).slice(1);
    res.writeHead(200, { 'content-type': types[ext] ?? 'text/html' });
    res.end(readFileSync(found));
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const server = await serve(process.argv[3] ? path.resolve(process.argv[3]) : undefined, Number(process.argv[2] ?? 0));
  console.log(`http://127.0.0.1:${server.address().port}/`);
}
