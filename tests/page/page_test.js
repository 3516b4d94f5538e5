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
  for (const name of ['complete', 'partial', 'hostile', 'empty', 'long', 'latin']) {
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

  for (const name of ['complete', 'partial', 'hostile', 'empty', 'long', 'latin']) {
    for (const width of [1280, 390, 360]) {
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

  // Every grid and list item holds its text inside its own box, so nothing scrolls sideways or
  // runs over the neighbouring column; the date stays on one line beside the brand.
  for (const width of [1280, 390, 360]) {
    test(`unbreakable Latin text stays in its column at ${width} px`, async () => {
      const page = await openPage(browser, pages.latin.file, { width, mobile: width < 500 });
      try {
        const seen = await page.evaluate(`(() => {
          document.querySelector('.source-note').open = true;
          const outside = [];
          for (const box of document.querySelectorAll('.masthead, .opening, .report-grid > *, .recording-list li')) {
            const outer = box.getBoundingClientRect();
            for (const e of [box, ...box.querySelectorAll('*')]) {
              const r = e.getBoundingClientRect();
              if (r.width === 0) continue;
              const spills = e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1;
              if (r.right > outer.right + 1 || r.left < outer.left - 1 || spills)
                outside.push(e.tagName + '.' + e.className + ' in ' + box.className);
            }
          }
          const date = document.querySelector('.date').getBoundingClientRect();
          const brand = document.querySelector('.brand').getBoundingClientRect();
          const lineHeight = parseFloat(getComputedStyle(document.querySelector('.date')).lineHeight);
          return {
            outside,
            overflow: document.documentElement.scrollWidth - window.innerWidth,
            dateLines: Math.round(date.height / lineHeight),
            dateBesideBrand: date.top < brand.bottom && date.left >= brand.right,
          };
        })()`);
        assert.deepEqual(seen.outside, []);
        assert.ok(seen.overflow <= 0, `page is ${seen.overflow} px wider than the window`);
        assert.equal(seen.dateLines, 1);
        if (width > 360) assert.ok(seen.dateBesideBrand, 'date beside the brand');
      } finally {
        await page.close();
      }
    });
  }

  test('a right-to-left override in a label leaves the times in order', async () => {
    const page = await openPage(browser, pages.latin.file);
    try {
      const reversed = await page.evaluate(`(() => {
        document.querySelector('.source-note').open = true;
        const order = (element) => {
          const text = element.firstChild;
          const range = document.createRange();
          const x = (i) => { range.setStart(text, i); range.setEnd(text, i + 1); return range.getBoundingClientRect().left; };
          return x(0) < x(text.length - 1);
        };
        const times = [...document.querySelectorAll('.source-time')].filter((t) => t.textContent.length > 1);
        const next = [...document.querySelectorAll('.recording-list li')].map((li) => li.children[1]);
        return [...times, ...next].filter((e) => !order(e)).map((e) => e.textContent);
      })()`);
      assert.deepEqual(reversed, []);
    } finally {
      await page.close();
    }
  });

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
