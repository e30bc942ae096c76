// Browser checks of the web monitor in the Debian chromium, headless, driven by
// playwright-core (which downloads no browser).
//   node browser.mjs <base URL> <screenshot folder>
// Prints one "ok <check>" line per passed check; exits 1 at the first failure.
import { chromium } from 'playwright-core';

const [base, shots] = process.argv.slice(2);
const fail = (what) => { console.log('FAIL ' + what); process.exit(1); };

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  const alice = await browser.newContext({ httpCredentials: { username: 'alice', password: 'pw' },
                                           viewport: { width: 1100, height: 700 } });
  const page = await alice.newPage();
  const response = await page.goto(base + '/cgi-bin/farmview');
  if (response.status() !== 200) fail('main page status ' + response.status());
  // The banner and the logo are drawn at the sizes the page gives them.
  for (const [image, width] of [['quillsto.gif', 606], ['meridane.gif', 167]]) {
    const img = await page.$('img[src="/quillstone/images/' + image + '"]');
    const size = img && (await img.evaluate((i) => (i.complete ? i.naturalWidth + 'x' + i.naturalHeight : 'not loaded')));
    if (size !== width + 'x60') fail('image ' + image + ': ' + size);
  }
  for (const layer of ['jobs', 'servers', 'groups', 'archives', 'about']) {
    if (!(await page.$('span#' + layer + '.tabs'))) fail('tab layer ' + layer);
  }
  const labels = await page.$$eval('span#jobs a', (links) => links.map((a) => a.textContent));
  if (labels.join('|') !== 'Jobs|Servers|Server Groups|Archives|About') fail('tab labels ' + labels.join('|'));
  if (!(await page.$('iframe[name="Para"]')) || !(await page.$('iframe[name="Content"]'))) fail('frames');
  const content = page.frame({ name: 'Content' });
  await content.waitForLoadState();
  if (!content.url().includes('GETALLJOBS=1')) fail('content frame ' + content.url());
  console.log('ok frameset');
  await page.screenshot({ path: shots + '/frameset.png' });

  // A tab that is not highlighted shows its own layer and loads its page.
  await page.click('span#jobs a:text("Servers")');
  await page.waitForFunction(() => document.getElementById('servers').style.visibility === 'visible');
  if (await page.evaluate(() => document.getElementById('jobs').style.visibility) !== 'hidden') fail('jobs layer hidden');
  await page.waitForFunction(() => window.frames['Para'].location.href.endsWith('SEARCHPANE=servers'));
  await page.waitForFunction(() => window.frames['Content'].location.href.includes('GETALLSERVERS=1'));
  console.log('ok tab click');

  const about = await alice.newPage();
  await about.goto(base + '/cgi-bin/farmview?LANG=EN&SHOWABOUTINFO=1');
  const text = await about.inputValue('textarea[name="about"]');
  if (!text.includes('network render queue')) fail('about text');
  if (await about.evaluate(() => getComputedStyle(document.body).fontFamily.indexOf('Verdana') < 0)) fail('style sheet');
  await about.screenshot({ path: shots + '/about.png' });
  console.log('ok about');

  const anonymous = await browser.newContext();
  const open = await anonymous.newPage();
  await open.goto(base + '/open-bin/farmview');
  if (!(await open.textContent('h2')).includes('Login procedure could not be completed')) fail('login error');
  if (await open.$('span.tabs')) fail('tabs without login');
  await open.screenshot({ path: shots + '/login-error.png' });
  const refused = await anonymous.request.get(base + '/cgi-bin/farmview');
  if (refused.status() !== 401) fail('no credentials status ' + refused.status());
  console.log('ok login');
} finally {
  await browser.close();
}
