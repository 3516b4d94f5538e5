'use strict';
// node screenshot.js OUTPUT_FOLDER PAGE.html...: each page as PNG at 1280 and 390 pixels wide
// and as an A4 PDF, named after the page.
const path = require('node:path');
const { launchChromium, openPage, screenshot, printPdf } = require('./chromium');

async function main() {
  const [outputFolder, ...pages] = process.argv.slice(2);
  if (!outputFolder || pages.length === 0) {
    console.error('usage: node screenshot.js OUTPUT_FOLDER PAGE.html...');
    process.exit(2);
  }
  const browser = await launchChromium();
  try {
    for (const file of pages) {
      const name = path.basename(file, '.html');
      for (const width of [1280, 390]) {
        const page = await openPage(browser, path.resolve(file), { width, mobile: width < 500 });
        const png = path.join(outputFolder, `${name}-${width}.png`);
        await screenshot(page, png, width);
        if (width === 1280) await printPdf(page, path.join(outputFolder, `${name}.pdf`));
        await page.close();
        console.log(png);
      }
      console.log(path.join(outputFolder, `${name}.pdf`));
    }
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error.message || error);
  process.exit(1);
});
