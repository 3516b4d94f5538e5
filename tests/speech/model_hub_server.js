// A stand-in for the model hub: serves the files of a folder over HTTPS on 127.0.0.1 and can
// misbehave on purpose. Prints the port it listens on as the first line of its output.
//
//   node model_hub_server.js ROOT CERT KEY PORT [MODE] [LOG]
//
// MODE: "normal" (default); "redirect-https" (every file is first redirected to /files/...);
// "redirect-http" (redirected to a plain http address); "status-206" / "status-304" (that
// status instead of 200); "slow" (sends each body over about two seconds).
'use strict';
const fs = require('fs');
const https = require('https');
const path = require('path');

const [root, cert, key, port, mode = 'normal', log] = process.argv.slice(2);

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  let name = decodeURIComponent(new URL(req.url, 'https://127.0.0.1').pathname);
  if (log) fs.appendFileSync(log, `${name}\n`);
  if (mode === 'redirect-https' && !name.startsWith('/files/')) {
    res.writeHead(302, { location: `https://127.0.0.1:${server.address().port}/files${name}` });
    res.end();
    return;
  }
  if (mode === 'redirect-http') {
    res.writeHead(302, { location: `http://127.0.0.1:${server.address().port}${name}` });
    res.end();
    return;
  }
  if (name.startsWith('/files/')) name = name.slice('/files'.length);
  const file = path.join(path.resolve(root), path.normalize(name));
  if (!file.startsWith(path.resolve(root) + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404);
    res.end();
    return;
  }
  const body = fs.readFileSync(file);
  if (mode === 'status-304') {
    res.writeHead(304);
    res.end();
    return;
  }
  res.writeHead(mode === 'status-206' ? 206 : 200, { 'content-length': body.length });
  if (mode === 'slow') {
    const pieces = 20;
    let sent = 0;
    const step = Math.ceil(body.length / pieces);
    const timer = setInterval(() => {
      res.write(body.subarray(sent, sent + step));
      sent += step;
      if (sent >= body.length) {
        clearInterval(timer);
        res.end();
      }
    }, 100);
    return;
  }
  res.end(body);
});

server.listen(Number(port), '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
