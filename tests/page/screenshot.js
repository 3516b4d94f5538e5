'use strict';
// node screenshot.js AGENT OUTPUT_FOLDER: renders the example briefs with AGENT (SonvellaAgent)
// into OUTPUT_FOLDER and saves each page as PNG at 1280 and 390 pixels wide and as an A4 PDF.
const path = require('node:path');
const { launchChromium, openPage, screenshot, printPdf } = require('./chromium');
const { renderAll } = require('./examples');

async function main() {
  const [agent, outputFolder] = process.argv.slice(2);
  if (!agent || !outputFolder) {
    console.error('usage: node screenshot.js AGENT OUTPUT_FOLDER');
    process.exit(2);
  }
  const pages = renderAll(path.resolve(agent), path.resolve(__dirname, '../..'), path.resolve(outputFolder));
  const browser = await launchChromium();
  try {
    for (const [name, { file }] of Object.entries(pages)) {
      console.log(file);
      for (const width of [1280, 390]) {
        const page = await openPage(browser, file, { width, mobile: width < 500 });
        try {
          const png = path.join(path.dirname(file), `${name}-${width}.png`);
          await screenshot(page, png, width);
          console.log(png);
          if (width === 1280) {
            const pdf = path.join(path.dirname(file), `${name}.pdf`);
            await printPdf(page, pdf);
            console.log(pdf);
          }
        } finally {
          await page.close();
        }
      }
    }
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error.message || error);
  process.exit(1);
});
