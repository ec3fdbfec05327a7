'use strict';
// The page's content-security policy, read from the application configuration
// (the one source the program's generated context is built from) and joined
// the same way: "directive source source; directive ...", in file order.
const fs = require('node:fs');
const path = require('node:path');

const CONFIG_FILE = path.resolve(__dirname, '..', '..', '..', 'config', 'vorlind.json');

function contentSecurityPolicy() {
  const config = JSON.parse(fs.readFileSync(CONFIG_FILE, 'utf8'));
  const csp = config.app.security.csp;
  return Object.entries(csp).map(([directive, sources]) => [directive, ...sources].join(' ')).join('; ');
}

module.exports = { contentSecurityPolicy, CONFIG_FILE };
