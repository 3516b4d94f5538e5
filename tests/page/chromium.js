'use strict';
// Headless Chromium driven over the DevTools protocol: loads a page while recording every
// network request and console error, and captures screenshots and PDFs.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const CDP = require('chrome-remote-interface');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

async function waitForPort(userDataDir, child) {
  const portFile = path.join(userDataDir, 'DevToolsActivePort');
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`chromium exited with status ${child.exitCode}`);
    try {
      const port = Number(fs.readFileSync(portFile, 'utf8').split('\n')[0]);
      if (port > 0) return port;
    } catch {
      // not written yet
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('chromium did not open its DevTools port');
}

// Starts a private, offline-minded browser with a fresh profile; call close() when done.
async function launchChromium() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonvella-chromium-'));
  const args = [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-default-apps', '--mute-audio', '--hide-scrollbars',
    `--user-data-dir=${userDataDir}`, '--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0',
    'about:blank',
  ];
  // Its own process group, so that closing ends the helpers it starts as well.
  const child = spawn(CHROMIUM, args, { stdio: ['ignore', 'ignore', 'ignore'], detached: true });
  const port = await waitForPort(userDataDir, child);
  return {
    port,
    async close() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        process.kill(-child.pid, 'SIGTERM');
        await exited;
      }
      fs.rmSync(userDataDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}

// Opens a new tab, sets the viewport, loads the file and returns the tab's client together with
// what happened while loading: requests other than the page itself and console errors.
async function openPage(browser, file, { width = 1280, height = 900, mobile = false } = {}) {
  const target = await CDP.New({ port: browser.port });
  const client = await CDP({ port: browser.port, target });
  const { Network, Page, Runtime, Log, Emulation } = client;
  const url = pathToFileURL(file).href;
  const requests = [];
  const errors = [];
  Network.requestWillBeSent(({ request }) => {
    if (request.url !== url) requests.push(request.url);
  });
  Runtime.consoleAPICalled(({ type, args }) => {
    if (type === 'error' || type === 'assert') errors.push(args.map((a) => a.value ?? a.description).join(' '));
  });
  Runtime.exceptionThrown(({ exceptionDetails }) => errors.push(exceptionDetails.text));
  Log.entryAdded(({ entry }) => {
    if (entry.level === 'error') errors.push(`${entry.source}: ${entry.text}`);
  });
  await Promise.all([Network.enable(), Page.enable(), Runtime.enable(), Log.enable()]);
  await Emulation.setDeviceMetricsOverride({ width, height, deviceScaleFactor: 1, mobile });
  const loaded = Page.loadEventFired();
  await Page.navigate({ url });
  await loaded;
  // Let late work (fonts, layout-triggered loads) show up before anyone reads the lists.
  await new Promise((resolve) => setTimeout(resolve, 300));
  return {
    client,
    requests,
    errors,
    async evaluate(expression) {
      const { result, exceptionDetails } = await Runtime.evaluate({ expression, returnByValue: true });
      if (exceptionDetails) throw new Error(exceptionDetails.text);
      return result.value;
    },
    async close() {
      await client.close();
      await CDP.Close({ port: browser.port, id: target.id });
    },
  };
}

// Full-page PNG at the tab's viewport width.
async function screenshot(page, file, width) {
  const { Page } = page.client;
  const metrics = await Page.getLayoutMetrics();
  const height = Math.ceil(metrics.cssContentSize.height);
  const { data } = await Page.captureScreenshot({
    format: 'png', captureBeyondViewport: true, clip: { x: 0, y: 0, width, height, scale: 1 },
  });
  fs.writeFileSync(file, Buffer.from(data, 'base64'));
}

async function printPdf(page, file) {
  const { data } = await page.client.Page.printToPDF({
    printBackground: true, paperWidth: 8.27, paperHeight: 11.69,
    marginTop: 0.6, marginBottom: 0.6, marginLeft: 0.6, marginRight: 0.6,
  });
  fs.writeFileSync(file, Buffer.from(data, 'base64'));
}

module.exports = { launchChromium, openPage, screenshot, printPdf };
