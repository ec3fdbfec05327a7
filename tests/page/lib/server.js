'use strict';
// A tiny static server for ui-dist on a free loopback port, sending the
// production content-security policy with every response.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { contentSecurityPolicy } = require('./csp');

const UI_DIST = path.resolve(__dirname, '..', '..', '..', 'ui-dist');
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

function startServer() {
  const csp = contentSecurityPolicy();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    const file = path.resolve(UI_DIST, name);
    const headers = { 'Content-Security-Policy': csp, 'Cache-Control': 'no-store' };
    if (path.dirname(file) !== UI_DIST || !TYPES[path.extname(file)] || !fs.existsSync(file)) {
      res.writeHead(404, headers);
      res.end('not found');
      return;
    }
    res.writeHead(200, { ...headers, 'Content-Type': TYPES[path.extname(file)] });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}/index.html`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

module.exports = { startServer, UI_DIST };
