'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { HtmlValidate } = require('html-validate');
const { launchChromium, openPage } = require('./chromium');
const { renderAll, HOSTILE } = require('./examples');

const agent = process.env.SONVELLA_AGENT;
const sourceDir = process.env.SONVELLA_SOURCE_DIR || path.resolve(__dirname, '../..');
const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'sonvella-page-'));
let pages;

before(() => {
  assert.ok(agent && fs.existsSync(agent), 'SONVELLA_AGENT must name the built SonvellaAgent');
  pages = renderAll(agent, sourceDir, folder);
});
after(() => fs.rmSync(folder, { recursive: true, force: true }));

describe('markup', () => {
  // Headlines may run to 240 characters by design, longer than the search-engine advice behind
  // long-title.
  const validator = new HtmlValidate({ extends: ['html-validate:recommended'], rules: { 'long-title': 'off' } });
  for (const name of ['complete', 'partial', 'hostile', 'empty', 'long']) {
    test(`${name} page is valid HTML`, async () => {
      const report = await validator.validateFile(pages[name].file);
      const messages = report.results.flatMap((r) => r.messages.map((m) => `${m.line}:${m.column} ${m.ruleId} ${m.message}`));
      assert.deepEqual(messages, []);
    });
  }
});

describe('headless Chromium', () => {
  let browser;
  before(async () => {
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
  });

  for (const name of ['complete', 'partial', 'hostile', 'empty', 'long']) {
    for (const width of [1280, 390]) {
      test(`${name} page at ${width} px loads offline without errors and fits`, async () => {
        const page = await openPage(browser, pages[name].file, { width, mobile: width < 500 });
        try {
          assert.deepEqual(page.requests, [], 'no network request');
          assert.deepEqual(page.errors, [], 'no console error');
          const layout = await page.evaluate(`({
            scripts: document.scripts.length,
            overflow: document.documentElement.scrollWidth - window.innerWidth,
            columns: getComputedStyle(document.querySelector('.report-grid')).gridTemplateColumns.split(' ').length,
          })`);
          assert.equal(layout.scripts, 0);
          assert.ok(layout.overflow <= 0, `page is ${layout.overflow} px wider than the window`);
          assert.equal(layout.columns, width > 700 ? 2 : 1);
        } finally {
          await page.close();
        }
      });
    }
  }

  test('hostile text shows as text and nowhere as markup', async () => {
    const page = await openPage(browser, pages.hostile.file);
    try {
      const seen = await page.evaluate(`({
        title: document.title,
        h1: document.querySelector('h1').textContent,
        intro: document.querySelector('.introduction').textContent,
        body: document.querySelector('.entry p').innerText,
        images: document.images.length,
        bold: document.querySelectorAll('b').length,
        handlers: [...document.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
        styles: document.querySelectorAll('style').length,
      })`);
      assert.equal(seen.title, `${HOSTILE}｜<b>声迹</b>`);
      assert.equal(seen.h1, HOSTILE);
      assert.equal(seen.intro, HOSTILE);
      assert.equal(seen.body, `${HOSTILE}\n第二行`);
      assert.deepEqual([seen.images, seen.bold, seen.handlers, seen.styles], [0, 0, 0, 1]);
    } finally {
      await page.close();
    }
  });

  test('every source is a link into the recording at its second', async () => {
    const page = await openPage(browser, pages.complete.file);
    try {
      const links = await page.evaluate(`[...document.querySelectorAll('a.source')].map((a) => a.getAttribute('href'))`);
      const expected = pages.complete.brief.sections.flatMap((s) => s.entries.flatMap((e) => e.sources))
        .map((s) => `sonvella://recording/${s.recordingID.toLowerCase()}?t=${s.startSeconds.toFixed(3)}`);
      assert.deepEqual(links, expected);
    } finally {
      await page.close();
    }
  });
});
