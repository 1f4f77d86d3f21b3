// Reads a JSON array of [input, base or null] pairs from the file named on the command line
// and prints, one JSON line per pair, what the runtime's own URL class makes of it: the
// accessors, or {"failure": true}.
'use strict';
const fs = require('fs');

const pairs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const keys = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
              'pathname', 'search', 'hash'];
const lines = pairs.map(([input, base]) => {
  let url;
  try {
    url = base === null ? new URL(input) : new URL(input, base);
  } catch (e) {
    return JSON.stringify({failure: true});
  }
  const out = {};
  for (const key of keys) out[key] = url[key];
  return JSON.stringify(out);
});
process.stdout.write(lines.join('\n') + '\n');
