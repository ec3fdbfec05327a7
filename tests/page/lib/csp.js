'use strict';
// The page's content-security policy, served by the test server exactly as the
// program serves it. Kept in one place: the test server reads it only from here.
const fs = require('node:fs');
const path = require('node:path');

const CSP_FILE = path.join(__dirname, '..', 'content-security-policy.txt');

function contentSecurityPolicy() {
  return fs.readFileSync(CSP_FILE, 'utf8').trim();
}

module.exports = { contentSecurityPolicy, CSP_FILE };
