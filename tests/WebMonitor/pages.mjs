// Browser checks of the web monitor's pages in the Debian chromium, headless, driven by
// playwright-core, with screenshots of each page.
//   node pages.mjs <base URL> <screenshot folder> <job handle> <failing job handle>
// Prints one "ok <check>" line per passed check; exits 1 at the first failure.
import { chromium } from 'playwright-core';

const [base, shots, job, failing] = process.argv.slice(2);
const fail = (what) => { console.log('FAIL ' + what); process.exit(1); };
const url = (query) => base + '/cgi-bin/farmview?LANG=EN&' + query;

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  const carol = await browser.newContext({ httpCredentials: { username: 'carol', password: 'pw' },
                                           viewport: { width: 1200, height: 800 } });
  const page = await carol.newPage();

  await page.goto(url('GETALLJOBS=1'));
  if ((await page.$$('a.jobLink')).length < 2) fail('job list rows');
  if (!(await page.$('text=Settings'))) fail('owner sees Settings');
  const names = await page.$$eval('a.jobLink', (links) => links.map((a) => a.textContent));
  if (!names.includes('Sz\u00e8ne \u65e5\u672c')) fail('names as written: ' + names.join('|'));
  await page.screenshot({ path: shots + '/job-list.png', fullPage: true });
  console.log('ok job list');

  // The same list in Japanese and in French: the browser turns the character references of
  // the column headers into the language's own letters.
  const translated = await carol.newPage();
  // A question before an operation shows the language's letters too, not their references.
  for (const [lang, header, question, shot] of [
    ['JP', '\u30b8\u30e7\u30d6\u540d', '\u3088\u308d\u3057\u3044\u3067\u3059\u304b\uff1f', 'job-list-jp.png'],
    ['FR', 'Propri\u00e9taire', 'Voulez-vous vraiment', 'job-list-fr.png']]) {
    await translated.goto(base + '/cgi-bin/farmview?LANG=' + lang + '&GETALLJOBS=1');
    const headers = await translated.$$eval('tr.jobInfoTitle td', (cells) => cells.map((c) => c.textContent));
    if (!headers.includes(header)) fail('job list headers in ' + lang + ': ' + headers.join(' | '));
    await translated.screenshot({ path: shots + '/' + shot, fullPage: true });
    let asked = '';
    translated.once('dialog', async (dialog) => { asked = dialog.message(); await dialog.dismiss(); });
    await translated.click('a[onclick*="GP_popupConfirmMsg"]');
    if (!asked.includes(question) || asked.includes('&')) fail('question in ' + lang + ': ' + asked);
  }
  console.log('ok job list translated');

  // The search pane filters the list by owner.
  await page.goto(url('SEARCHPANE=jobs'));
  await page.fill('#predparam', 'nobody-matches');
  await page.selectOption('select[name="predicate"]', 'user');
  await page.screenshot({ path: shots + '/search-pane.png' });
  const search = await carol.newPage();
  await search.goto(url('GETALLJOBS=1&predicate=user&predparam=nobody-matches'));
  if (!(await search.textContent('h2')).includes('No jobs matched query')) fail('filter');
  await search.goto(url('GETALLJOBS=1&predicate=&predparam='));
  console.log('ok filter');

  await page.goto(url('GETJOBDETAILS=' + job));
  const description = await page.textContent('span[style^="white-space: pre-wrap"]');
  if (description !== '<b>bold</b> & <i>more</i>') fail('description shown as text: ' + description);
  if (await page.$('b')) fail('description became markup');
  await page.screenshot({ path: shots + '/job-details.png', fullPage: true });
  console.log('ok details escaping');

  await page.goto(url('GETJOBDETAILS=' + failing));
  const messages = await page.textContent('ul.jobMessages');
  if (!messages.includes('<script>x')) fail('task error shown as text: ' + messages);
  if ((await page.$$('ul.jobMessages')).length !== 1) fail('errors of the one task in its own row');
  await page.screenshot({ path: shots + '/task-table.png', fullPage: true });
  console.log('ok task table');

  // The job edit page: the owner applies a new priority and lands on the details page.
  await page.goto(url('EDITJOBATTRIBUTES=' + job));
  if ((await page.getAttribute('form', 'accept-charset')) !== 'UTF-8') fail('form charset');
  await page.screenshot({ path: shots + '/job-edit.png', fullPage: true });
  await page.selectOption('select[name="jobPriority"]', '12');
  await page.fill('input[name="jobNotifyAlertEmailTo"]', 'ops@example.org');
  // A round trip of the form (Add) keeps what was typed.
  await Promise.all([page.waitForNavigation(), page.click('input[name="addJobDepend"]')]);
  const kept = await page.inputValue('select[name="jobPriority"]');
  const keptTo = await page.inputValue('input[name="jobNotifyAlertEmailTo"]');
  if (kept !== '12' || keptTo !== 'ops@example.org') fail('values after Add: ' + kept + ' ' + keptTo);
  await Promise.all([page.waitForNavigation(), page.click('input[name="save"]')]);
  if (!(await page.$('table.taskInfo'))) fail('details after apply: ' + (await page.content()).slice(0, 400));
  if (await page.$('div.status')) fail('apply status ' + (await page.textContent('div.status')));
  console.log('ok job edit');

  // Another user gets the form read-only: the note, no Apply, no field to change.
  const bob = await browser.newContext({ httpCredentials: { username: 'bob', password: 'pw' },
                                         viewport: { width: 1200, height: 800 } });
  const bobs = await bob.newPage();
  const view = await bobs.goto(url('EDITJOBATTRIBUTES=' + job));
  if (view.status() !== 200) fail('read-only form status ' + view.status());
  if (!(await bobs.textContent('div.status')).includes('Job settings are read-only')) fail('read-only note');
  if (await bobs.$('input[name="save"]')) fail('Apply on the read-only form');
  if (!(await bobs.$eval('select[name="jobPriority"]', (s) => s.disabled))) fail('priority editable');
  await bobs.screenshot({ path: shots + '/job-edit-read-only.png', fullPage: true });
  console.log('ok job edit read-only');

  await page.goto(url('GETALLSERVERS=1'));
  if ((await page.$$('a.jobLink')).length < 1) fail('server rows');
  await page.screenshot({ path: shots + '/server-list.png', fullPage: true });
  const details = await page.getAttribute('a.jobLink', 'href');
  await page.goto(base + details);
  if (!(await page.$('table[summary="Weekly Schedule"]'))) fail('schedule grid');
  const labels = await page.$$eval('button[name^="hour"]', (b) => b.map((x) => x.textContent));
  if (labels.slice(0, 3).join(',') !== '12,1,2' || labels[12] !== '12') fail('hour labels ' + labels.join(','));
  if ((await page.$$('input[type="checkbox"][disabled]')).length !== 168) fail('read-only grid');
  await page.screenshot({ path: shots + '/server-details.png', fullPage: true });
  console.log('ok servers');

  await page.goto(url('GETSERVERGROUPS=1'));
  await page.screenshot({ path: shots + '/server-groups.png', fullPage: true });
  await page.goto(url('GETARCHIVEJOBS=1'));
  if (!(await page.$('tr.jobInfoTitle'))) fail('archives');
  await page.screenshot({ path: shots + '/archives.png', fullPage: true });
  console.log('ok groups and archives');
} finally {
  await browser.close();
}
