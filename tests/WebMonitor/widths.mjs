// The job details page with a 250-character description without a blank, and the groups page
// with an 80-character group name, at 1280 pixels in every language the web monitor ships, in
// the Debian chromium, headless, driven by playwright-core: neither page is wider than the
// window (the long word breaks inside its cell), and each label of the job's properties stays
// on one line. A screenshot of each page.
//   node widths.mjs <base URL> <screenshot folder> <job handle>
// Prints one "ok <check>" line per passed check; exits 1 at the first failure.
import { chromium } from 'playwright-core';

const [base, shots, job] = process.argv.slice(2);
const fail = (what) => { console.log('FAIL ' + what); process.exit(1); };

// How far the page is wider than the window (0 when it fits), run in the page.
const overflow = () => document.documentElement.scrollWidth - document.documentElement.clientWidth;

// The labels of the job's properties that take more than one line, run in the page.
const brokenLabels = () => {
  const broken = [];
  for (const cell of document.querySelectorAll('tr.jobInfo > td[width="20%"][align="right"]')) {
    const range = document.createRange();
    range.selectNodeContents(cell);
    const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
    if (tops.size > 1) broken.push(cell.textContent.trim() + ' on ' + tops.size + ' lines');
  }
  return broken.join('; ');
};

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  const carol = await browser.newContext({ httpCredentials: { username: 'carol', password: 'pw' },
                                           viewport: { width: 1280, height: 800 } });
  const page = await carol.newPage();
  for (const lang of ['EN', 'FR', 'ZH', 'JP', 'KO', 'DE']) {
    await page.goto(base + '/cgi-bin/farmview?LANG=' + lang + '&GETJOBDETAILS=' + job);
    if ((await page.$$('tr.jobInfo')).length < 5) fail('job details rows in ' + lang);
    await page.screenshot({ path: shots + '/web-details-long-description-' + lang.toLowerCase() + '.png' });
    const wide = await page.evaluate(overflow);
    if (wide > 0) fail('job details in ' + lang + ' are ' + wide + ' pixels wider than the window');
    const labels = await page.evaluate(brokenLabels);
    if (labels) fail('job details in ' + lang + ': ' + labels);

    await page.goto(base + '/cgi-bin/farmview?LANG=' + lang + '&GETSERVERGROUPS=1');
    if ((await page.$$('a.jobLink')).length < 1) fail('group rows in ' + lang);
    await page.screenshot({ path: shots + '/web-groups-long-name-' + lang.toLowerCase() + '.png' });
    const groups = await page.evaluate(overflow);
    if (groups > 0) fail('groups page in ' + lang + ' is ' + groups + ' pixels wider than the window');
    console.log('ok ' + lang);
  }
} finally {
  await browser.close();
}
