// The main frameset, the job list, the archive list and the about page at 1280 pixels in every
// language the web monitor ships, in the Debian chromium, headless, driven by playwright-core,
// with a screenshot of each: the frameset and the lists fit the window without a horizontal
// scroll bar (a job name and an owner without blanks break inside their cells), no two cells'
// texts touch, every action label stays on one line, and the about page is in the language.
//   node layout.mjs <base URL> <screenshot folder>
// Prints one "ok <check>" line per passed check; exits 1 at the first failure.
import { chromium } from 'playwright-core';

const [base, shots] = process.argv.slice(2);
const fail = (what) => { console.log('FAIL ' + what); process.exit(1); };

// What the page shows wrongly, or '' when nothing: run in the page.
const measure = (table) => {
  const faults = [];
  const root = document.documentElement;
  if (root.scrollWidth > root.clientWidth) faults.push('scrolls: ' + root.scrollWidth + ' > ' + root.clientWidth);
  const textBox = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    return range.getBoundingClientRect();
  };
  for (const row of document.querySelectorAll(table + ' > tbody > tr')) {
    const cells = [...row.children].filter((c) => c.textContent.trim() !== '');
    for (let i = 0; i + 1 < cells.length; ++i) {
      const left = textBox(cells[i]);
      const right = textBox(cells[i + 1]);
      if (left.right + 4 > right.left) {
        faults.push('"' + cells[i].textContent.trim() + '" runs into "' + cells[i + 1].textContent.trim() + '"');
      }
    }
    const last = cells[cells.length - 1];
    if (last && textBox(last).right > root.clientWidth) faults.push('cut: "' + last.textContent.trim() + '"');
  }
  for (const link of document.querySelectorAll('table.jNav a')) {
    if (link.getClientRects().length !== 1) faults.push('label on ' + link.getClientRects().length + ' lines: ' + link.textContent);
  }
  return faults.slice(0, 5).join('; ');
};

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  const carol = await browser.newContext({ httpCredentials: { username: 'carol', password: 'pw' },
                                           viewport: { width: 1280, height: 800 } });
  const page = await carol.newPage();
  for (const lang of ['EN', 'FR', 'ZH', 'JP', 'KO', 'DE']) {
    await page.goto(base + '/cgi-bin/farmview?LANG=' + lang);
    const frame = page.frame({ name: 'Content' });
    await frame.waitForLoadState();
    await page.screenshot({ path: shots + '/web-frameset-' + lang.toLowerCase() + '.png' });
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    if (wide > 0) fail('frameset in ' + lang + ' is ' + wide + ' pixels wider than the window');
    const inner = await frame.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    if (inner > 0) fail('job list in the frameset in ' + lang + ' is ' + inner + ' pixels wider than its frame');

    await page.goto(base + '/cgi-bin/farmview?LANG=' + lang + '&GETALLJOBS=1');
    if ((await page.$$('a.jobLink')).length < 1) fail('job list rows in ' + lang);
    await page.screenshot({ path: shots + '/web-jobs-' + lang.toLowerCase() + '.png' });
    const jobs = await page.evaluate(measure, 'table.jobInfo');
    if (jobs) fail('job list in ' + lang + ': ' + jobs);
    await page.goto(base + '/cgi-bin/farmview?LANG=' + lang + '&GETARCHIVEJOBS=1');
    if ((await page.$$('table.jNav a')).length < 2) fail('archive rows in ' + lang);
    await page.screenshot({ path: shots + '/web-archives-' + lang.toLowerCase() + '.png' });
    const archives = await page.evaluate(measure, 'table.jobInfo');
    if (archives) fail('archive list in ' + lang + ': ' + archives);

    await page.goto(base + '/cgi-bin/farmview?LANG=' + lang + '&SHOWABOUTINFO=1');
    await page.screenshot({ path: shots + '/web-about-' + lang.toLowerCase() + '.png' });
    const about = (await page.inputValue('textarea[name="about"]')) + (await page.textContent('table.jobFrm'));
    if (about.includes('&') || (lang !== 'EN') === about.includes('network render queue')) {
      fail('about page in ' + lang + ': ' + about.slice(0, 120));
    }
    console.log('ok ' + lang);
  }
} finally {
  await browser.close();
}
